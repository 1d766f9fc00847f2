/*
 * Serves TLS websocket connections from the local machine and passes their events and messages to
 * the subclass. initialize wires the library's handlers and start makes two threads: the I/O
 * thread runs those handlers, while the websocket thread makes passes that sweep late connections
 * and retry the listen. A connection goes through onAccepted, the certificate callback and
 * validateConnection, and stays in the waiting table until it opens, fails, is evicted or runs out
 * of time. While the I/O loop runs, listening and closing are done on its thread. stop only asks
 * for the end; the websocket thread winds the connections down and cleanup joins both threads.
 */
#include "modules/WSListener.h"

#include <malloc.h>
#include <openssl/ssl.h>

#include <cinttypes>
#include <cstdio>
#include <future>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/system_error.hpp>
#include <websocketpp/config/asio.hpp>
#include <websocketpp/server.hpp>

#include "modules/SystemReadyEvent.h"
#include "modules/WSShortTlsCloseConfig.h"

namespace {

using Server = websocketpp::server<WSShortTlsCloseConfig<websocketpp::config::asio_tls>>;
using TlsContext = boost::asio::ssl::context;

// Given to the library as its user agent, which a websocketpp server sends in the Server header.
constexpr const char* kServerName = "WebSocket++/0.8.1";
constexpr std::uint16_t kGoingAway = 1001;

// Forward-secret suites only (TLS 1.2; TLS 1.3 keeps its own defaults).
constexpr const char* kCipherList =
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES128-SHA";

// Whether binding `address` (with the listener's address reuse) fails because the address is in use.
bool bindRefusedAsInUse(const boost::asio::ip::tcp::endpoint& address) {
  // The probe closes its socket on return, so it does not hold the address beyond this call. A
  // socket that cannot even be opened answers false, which leaves the library's own error to the
  // caller.
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor probe(context);
  boost::system::error_code ec;
  probe.open(address.protocol(), ec);
  if (ec) return false;
  // With the option the listener itself uses, a port left only in TIME_WAIT on Linux binds here as
  // it does there and is not mistaken for one in use.
  probe.set_option(boost::asio::socket_base::reuse_address(true), ec);
  probe.bind(address, ec);
  return ec == boost::asio::error::address_in_use;
}

}  // namespace

// A connection's TLS context and what its certificate callback needs to know of the connection.
struct WSListener::TlsSetup {
  TlsSetup(WSListener* owner, ConnectionHandle handle) : context(TlsContext::tls), listener(owner), connection(std::move(handle)) {}
  TlsContext context;
  WSListener* listener;
  // A weak handle: the connection owns its TLS context, so an owning pointer here would keep both
  // alive for ever.
  ConnectionHandle connection;
};

struct WSListener::Endpoint {
  Server server;
  // Written by the I/O thread when it begins, a little after start has set asioRunning. In between
  // it equals no running thread's id, so callers queue their task and the loop picks it up with
  // its first run.
  std::atomic<std::thread::id> asioThreadId{};
  std::atomic<bool> asioRunning{false};

  // Runs `task` on the asio thread and waits for it; inline when called there or when that thread
  // does not run.
  template <typename Task> void onIoThread(Task task) {
    if (!asioRunning.load() || std::this_thread::get_id() == asioThreadId.load()) {
      task();
      return;
    }
    // packaged_task can only be moved; the shared pointer makes the posted handler copyable. It
    // also catches what the task throws, so the exception comes out of get in the caller and not
    // in the I/O loop.
    auto job = std::make_shared<std::packaged_task<void()>>(std::move(task));
    std::future<void> done = job->get_future();
    boost::asio::post(server.get_io_service(), [job] { (*job)(); });
    // Waiting here lets callers pass lambdas that capture their locals by reference. A caller must
    // not hold a lock that a handler on the I/O thread takes, or each waits for the other.
    done.get();
  }
};

WSListener::WSListener(const std::string& loggerName, WSConnectionValidator::Resolver resolver)
    : endpointLog_(logger::get_logger("WSServerEndpoint")),
      endpointStream_(endpointLog_),
      endpoint_(std::make_unique<Endpoint>()),
      validator_(resolver),
      resolver_(std::move(resolver)),
      log_(logger::get_logger(loggerName)) {
  // The validator received the resolver as it was passed, so this default serves only the
  // listener's own lookups.
  if (!resolver_) resolver_ = [](const std::string& host) { return WSConnectionValidator::resolveHost(host, true); };
}

// The subclass part of the object is already destroyed here, so the threads should have been
// joined before, through cleanup; then nothing is left to join.
WSListener::~WSListener() { joinThreads(); }

void WSListener::initialize() {
  log_->trace("initializing...");
  port_ = firstPort();
  log_->trace("initializing boost.asio...");
  Server& server = endpoint_->server;
  websocketpp::lib::error_code ec;
  server.init_asio(ec);
  if (ec) {
    log_->error("failed to initialize boost.asio: ", ec.message());
    throw std::runtime_error("initialization error");
  }
  // The channels are off, but both logs still get the logger's stream, so a channel switched on
  // for diagnosis writes there and not to the standard streams.
  server.clear_access_channels(websocketpp::log::alevel::all);
  server.clear_error_channels(websocketpp::log::elevel::all);
  server.get_alog().set_ostream(&endpointStream_);
  server.get_elog().set_ostream(&endpointStream_);
  server.set_reuse_addr(true);
  server.set_user_agent(kServerName);

  // Runs right after the TCP accept and before the TLS handshake, so a peer that connects and then
  // stays silent is counted as well.
  server.set_tcp_pre_init_handler([this](ConnectionHandle connection) { onAccepted(connection); });
  server.set_open_handler([this](ConnectionHandle connection) {
    // Out of the table before the subclass hears of it: from here on the upgrade time limit and
    // the cap on waiting connections no longer apply.
    leaveWaiting(connection);
    // Zero keeps the library's own timeout for the closing handshake.
    if (closeHandshakeTime_.count() > 0) {
      websocketpp::lib::error_code conError;
      const Server::connection_ptr con = endpoint_->server.get_con_from_hdl(connection, conError);
      if (!conError) con->set_close_handshake_timeout(static_cast<long>(closeHandshakeTime_.count()));
    }
    onOpen(connection);
  });
  server.set_validate_handler([this](ConnectionHandle connection) { return validateConnection(connection); });
  server.set_fail_handler([this](ConnectionHandle connection) {
    leaveWaiting(connection);
    onFail(connection);
  });
  server.set_close_handler([this](ConnectionHandle connection) { onClose(connection); });
  server.set_message_handler([this](ConnectionHandle connection, Server::message_ptr message) {
    forwardMessage(connection, Message{static_cast<int>(message->get_opcode()), message->get_payload()});
  });
  server.set_tcp_post_init_handler([this](ConnectionHandle connection) {
    // Without it every close waits out the delayed acknowledgement of the peer.
    websocketpp::lib::error_code conError;
    const Server::connection_ptr con = endpoint_->server.get_con_from_hdl(connection, conError);
    if (conError) return;
    // The library gets here once the TLS handshake is done, which counts as progress when
    // onAccepted looks for a connection to evict.
    onWaitingStep(connection);
    boost::system::error_code optionError;
    con->get_raw_socket().set_option(boost::asio::ip::tcp::no_delay(true), optionError);
  });
  server.set_tls_init_handler([this](ConnectionHandle connection) -> std::shared_ptr<TlsContext> {
    if (log_->is_enabled(logger::trace))
      log_->trace("SSL_WS: onTLSInit called for handle: ", connectionText(connection));
    // The context holds its setup, so the certificate callback knows its connection.
    const auto setup = std::make_shared<TlsSetup>(this, connection);
    // An aliasing pointer: it points at the context but owns the whole setup. The raw setup
    // pointer handed to the certificate callback thus stays valid for as long as the library keeps
    // the context.
    std::shared_ptr<TlsContext> context(setup, &setup->context);
    SSL_CTX* native = context->native_handle();
    SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_ALL | SSL_OP_NO_TLSv1);
    // This sets the floor: the options above name only TLS 1.0, and this call refuses 1.1 too.
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    if (SSL_CTX_set_cipher_list(native, kCipherList) != 1) log_->error("SSL_WS: Error setting cipher list");
    // Certificate, key and trust come from the subclass when this connection's handshake needs them.
    SSL_CTX_set_cert_cb(native, &WSListener::onHandshake, setup.get());
    return context;
  });

  systemReadySubscription_ = SystemReadyEvent::subscribe([this](const SystemReadyEvent&) { onSystemReady(); });
  validator_.init();
  log_->trace("initialized");
}

void WSListener::start() {
  log_->trace("starting...");
  log_->trace("launching websocket thread");
  stopRequested_ = false;
  websocketThread_ = std::thread([this] { websocketThread(); });
  log_->trace("launching asio thread");
  // Without this work the loop would return at once while nothing is listening yet, and the I/O
  // thread would end.
  endpoint_->server.start_perpetual();
  // Set before the thread exists, so a task given from now on is queued for the loop and not run
  // beside it.
  endpoint_->asioRunning = true;
  try {
    asioThread_ = std::thread([this] { asioThread(); });
  } catch (...) {
    // With no thread to run them, queued tasks would never finish and onIoThread would block its
    // caller for ever.
    endpoint_->asioRunning = false;
    throw;
  }
  log_->trace("started");
}

void WSListener::stop() {
  log_->trace("stopping...");
  stopRequested_.exchange(true);
  // Cuts the pause between passes short, so the websocket thread sees the flag now. This method
  // returns while connections may still be open.
  wakePass();
  log_->trace("stopped");
}

void WSListener::cleanup() {
  log_->trace("cleaning up...");
  joinThreads();
  // Zero stands for no subscription, which makes a second cleanup harmless.
  if (systemReadySubscription_ != 0) {
    SystemReadyEvent::unsubscribe(systemReadySubscription_);
    systemReadySubscription_ = 0;
  }
  log_->trace("cleanup done");
}

void WSListener::joinThreads() {
  stopRequested_.exchange(true);
  // The I/O loop ends only after the websocket thread has closed the sessions and lifted the
  // perpetual work, so this join in effect waits for both. Without an earlier stop, the flag is
  // noticed only when the current pause runs out. Neither thread may call this, since it would
  // join itself.
  if (asioThread_.joinable()) asioThread_.join();
  if (websocketThread_.joinable()) websocketThread_.join();
}

void WSListener::websocketThread() {
  log_->trace("websocket thread is running...");
  quietListen_ = false;
  for (;;) {
    if (stopRequested_.load()) {
      log_->trace("shutting down websocket thread...");
      // Listening ends first, so that no new connection arrives while the sessions are being
      // closed.
      if (listening_.load()) stopListening();
      log_->trace("closing client connections...");
      cleanupSessions();
      endpoint_->server.stop_perpetual();
      // The loop ends when its last connection has gone; a peer that never drops its end would hold
      // it (and cleanup) for ever.
      const auto giveUp = std::chrono::steady_clock::now() + shutdownGrace_;
      while (endpoint_->asioRunning.load() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (endpoint_->asioRunning.load()) {
        log_->warning("connections still open after the closing handshake: stopping the I/O loop");
        endpoint_->server.stop();
      }
      log_->trace("websocket thread is shut down");
      return;
    }
    const auto passStart = std::chrono::steady_clock::now();
    sweepWaiting();
    sweepConnections();
    // The listen is tried again on each pass until it succeeds, but not before the system is
    // ready. A listener that searches its own ports is left out and has to start listening by
    // itself.
    if (!searchesOwnPorts() && systemReady_.load() && !listening_.load()) {
      const bool ok = listenOnAvailablePort();
      // After a failed pass the next ones leave out the start and failure lines, so a port that
      // stays taken does not fill the log on every pass.
      quietListen_ = !ok;
      // The search ends at 0 when no port is left, so the next pass begins again with the first
      // one.
      if (!ok && port_ == 0) port_ = firstPort();
    }
    const auto elapsed = std::chrono::steady_clock::now() - passStart;
    // The interval counts from start to start: with 1000 ms and a pass that took 300 ms, the pause
    // is 700 ms. A pass longer than the interval is followed by the next without a pause.
    if (elapsed < passInterval_) waitForNextPass(passInterval_ - elapsed);
  }
}

void WSListener::waitForNextPass(std::chrono::steady_clock::duration pause) {
  std::unique_lock<std::mutex> lock(passMutex_);
  // The flag remembers a wake that came while the pass was still working; a bare notification
  // would be lost then. Several wakes before this point lead to one early pass.
  passWake_.wait_for(lock, pause, [this] { return passWoken_; });
  passWoken_ = false;
}

void WSListener::wakePass() {
  {
    std::lock_guard<std::mutex> lock(passMutex_);
    passWoken_ = true;
  }
  passWake_.notify_all();
}

void WSListener::asioThread() {
  endpoint_->asioThreadId = std::this_thread::get_id();
  log_->trace("asio thread is running...");
  for (;;) {
    try {
      // An exception from a handler leaves run but does not stop the I/O context, so calling run
      // again carries on with the remaining handlers. Only a normal return, when the work is gone
      // or the loop was stopped, ends the thread.
      endpoint_->server.run();
      break;
    } catch (const boost::system::system_error& e) {
      log_->error("asio: error in WS handler: ", e.code().message());
    } catch (const std::system_error& e) {
      log_->error("asio: error in WS handler: ", e.code().message());
    } catch (const std::exception& e) {
      log_->error("asio: error in WS handler: ", e.what());
    } catch (...) {
      log_->error("asio: error in WS handler: unknown exception");
    }
  }
  // Cleared only after the loop: the shutdown in websocketThread waits for it, and from here on
  // onIoThread runs tasks inline.
  endpoint_->asioRunning = false;
  log_->trace("asio thread stopped");
}

bool WSListener::listenOnAvailablePort() {
  if (port_ == 0) return false;
  if (listen()) return true;
  // On success port_ stays at the port now listened on; when the ports run out it is left at 0.
  for (port_ = nextPort(); port_ != 0; port_ = nextPort())
    if (listen()) return true;
  return false;
}

bool WSListener::listen() {
  // One copy for the whole attempt, so the bind and the log lines name the same port.
  const std::uint16_t port = port_;
  if (!quietListen_) log_->trace("start listening at wss://*:", port);
  std::error_code listenError;
  try {
    listenError = listenAt(serviceHost(), port);
  } catch (const std::exception& e) {
    // Logs the 1st, 61st and 121st exception in a row. The count goes from 0 to 1 at the first,
    // reaches 60 after the 60th, and the next one logs and starts again at 1. Each port tried
    // counts by itself, and a successful listen resets the count.
    if (listenExceptionCount_ % 60 == 0) {
      log_->error("Failed to listen on ", port, ": ", e.what());
      if (listenExceptionCount_ > 0) listenExceptionCount_ = 0;
    }
    ++listenExceptionCount_;
    return false;
  }
  lastListenError_ = listenError;
  if (listenError) {
    if (!quietListen_) log_->error("Failed to start listening at wss://*:", port, ": ", listenError.message());
    return false;
  }
  const std::error_code acceptError = acceptConnections();
  lastListenError_ = acceptError;
  if (acceptError) {
    log_->error("Failed to start accepting at wss://*:", port, ": ", acceptError.message());
    return false;
  }
  listenExceptionCount_ = 0;
  log_->trace("accepting connections at wss://*:", port);
  return true;
}

std::error_code WSListener::listenAt(const std::string& host, std::uint16_t port) {
  const std::vector<std::string> addresses = resolver_(host);
  // Thrown rather than returned, so listen treats it as an exception and logs it at that lower
  // rate.
  if (addresses.empty())
    throw std::system_error(std::make_error_code(std::errc::host_unreachable), "resolve: no address");
  // Only the first address is bound, so the order of the resolver's answer decides where a name
  // with several addresses listens.
  return listenOnAddress(addresses.front(), port);
}

std::error_code WSListener::listenOnAddress(const std::string& address, std::uint16_t port) {
  boost::system::error_code parseError;
  // Takes numeric addresses only; names have to be resolved before, as listenAt does.
  const boost::asio::ip::address parsed = boost::asio::ip::make_address(address, parseError);
  if (parseError) throw std::invalid_argument("not a numeric address: " + address);
  const boost::asio::ip::tcp::endpoint bindAddress(parsed, port);
  websocketpp::lib::error_code ec;
  endpoint_->onIoThread([&] { endpoint_->server.listen(bindAddress, ec); });
  // The library reports every bind failure as a transport error; a bind of our own tells whether the
  // address is held by another socket.
  if (ec && bindRefusedAsInUse(bindAddress)) return std::make_error_code(std::errc::address_in_use);
  return ec;
}

std::error_code WSListener::acceptConnections() {
  websocketpp::lib::error_code ec;
  endpoint_->onIoThread([&] {
    endpoint_->server.start_accept(ec);
    if (ec) {
      websocketpp::lib::error_code ignored;
      // Undoes the listen within the same task. Left listening, the library would refuse the next
      // attempt's listen because its endpoint is not idle.
      endpoint_->server.stop_listening(ignored);
    }
  });
  if (!ec) listening_ = true;
  return ec;
}

std::vector<std::string> WSListener::resolveName(const std::string& host) { return resolver_(host); }

void WSListener::runOnIoThread(const std::function<void()>& task) { endpoint_->onIoThread(task); }

void WSListener::stopListening() {
  websocketpp::lib::error_code ec;
  endpoint_->onIoThread([&] { endpoint_->server.stop_listening(ec); });
  // Cleared even when the library reports an error. Connections already open are not touched here;
  // websocketThread has cleanupSessions deal with them.
  listening_ = false;
  if (log_->is_enabled(logger::debug)) {
    std::string line = "stop listening at wss://" + serviceHost() + ":" + std::to_string(port_.load());
    if (ec) line += " " + ec.message();
    log_->debug(line);
  }
}

void WSListener::shutdown(ConnectionHandle connection) {
  websocketpp::lib::error_code ec;
  bool open = false;
  endpoint_->onIoThread([&] {
    // A websocket that is gone or already closing (the peer closed it first, or a close is on its way)
    // has nothing left to close.
    const Server::connection_ptr con = endpoint_->server.get_con_from_hdl(connection, ec);
    if (ec || con->get_state() != websocketpp::session::state::open) {
      // A connection that has vanished is no failure: clearing the code sends it to the debug line
      // below and not to the error line.
      ec.clear();
      return;
    }
    open = true;
    endpoint_->server.close(connection, kGoingAway, "shutting down", ec);
  });
  if (ec)
    log_->error("Exception thrown while shutting down websocket: close: ", ec.message());
  else if (!open && log_->is_enabled(logger::debug))
    log_->debug("shutting down a websocket that is no longer open: nothing to close");
}

void WSListener::queueClose(const Handle& connection, std::uint16_t code, const std::string& reason) {
  // Without a running loop no connection is open.
  if (!endpoint_->asioRunning.load()) return;
  // Everything is captured by value because the caller does not wait. The close happens after this
  // method returns, and a failure shows only in the log.
  boost::asio::post(endpoint_->server.get_io_service(), [this, connection, code, reason] {
    websocketpp::lib::error_code ec;
    // A websocket that is gone or already closing (the page closed it first: the usual end of a
    // session) has nothing left to close.
    const Server::connection_ptr con = endpoint_->server.get_con_from_hdl(connection, ec);
    if (ec || con->get_state() != websocketpp::session::state::open) return;
    endpoint_->server.close(connection, code, reason, ec);
    if (ec) log_->error("Exception thrown while shutting down websocket: ", ec.message());
  });
}

void WSListener::close(ConnectionHandle connection, std::uint16_t code, const std::string& reason) {
  websocketpp::lib::error_code ec;
  // Unlike shutdown, this does not look at the state first: a connection that is gone or no longer
  // open makes the library report an error, which the caller gets as an exception.
  endpoint_->onIoThread([&] { endpoint_->server.close(connection, code, reason, ec); });
  if (ec) throw std::system_error(ec, "close");
}

bool WSListener::sendText(ConnectionHandle connection, const std::string& text) {
  websocketpp::lib::error_code ec;
  endpoint_->onIoThread(
      [&] { endpoint_->server.send(connection, text, websocketpp::frame::opcode::text, ec); });
  if (ec) {
    if (log_->is_enabled(logger::debug))
      log_->debug("failed to send to ", connectionText(connection), ": ", ec.message());
    return false;
  }
  // True means that the library took the frame for sending, not that the peer has received it.
  return true;
}

std::error_code WSListener::queueText(const Handle& connection, const std::string& text) {
  websocketpp::lib::error_code ec;
  // Runs on the caller's thread, without the wait for the I/O thread that sendText has. Success
  // again means only that the frame was taken.
  endpoint_->server.send(connection, text, websocketpp::frame::opcode::text, ec);
  return ec;
}

std::string WSListener::peerAddress(ConnectionHandle connection) {
  websocketpp::lib::error_code ec;
  const Server::connection_ptr con = endpoint_->server.get_con_from_hdl(connection, ec);
  if (ec) return "";
  boost::system::error_code socketError;
  const auto remote = con->get_raw_socket().remote_endpoint(socketError);
  if (socketError) return "";
  const boost::asio::ip::address address = remote.address();
  if (address.is_v4()) return address.to_v4().to_string();
  const boost::asio::ip::address_v6 v6 = address.to_v6();
  // Rebuilt without its scope, because Asio may write the scope as an interface name. The number
  // is appended instead: fe80::1 with scope 2 gives "fe80::1%2".
  boost::asio::ip::address_v6 bare(v6.to_bytes());
  std::string text = bare.to_string();
  if (v6.scope_id() != 0) text += "%" + std::to_string(v6.scope_id());
  return text;
}

bool WSListener::validateConnection(ConnectionHandle connection) {
  if (log_->is_enabled(logger::trace)) log_->trace("validating the connection: ", connectionText(connection));
  const std::string address = peerAddress(connection);
  // An unknown address is refused. A false from this method makes the library reject the upgrade,
  // and the connection leaves the waiting table through the fail handler.
  if (address.empty()) {
    log_->error("remote_endpoint: the peer's address of ", connectionText(connection), " cannot be read");
    return false;
  }
  bool local = false;
  try {
    local = validator_.isLocal(address);
  } catch (const std::exception& e) {
    log_->error("Connection refused from address \"", address, "\": ", e.what());
    return false;
  }
  if (!local) {
    log_->error("Connection refused from invalid address \"", address, "\" because it is not localhost");
    return false;
  }
  if (log_->is_enabled(logger::debug)) log_->debug("Successfully validated the client IP: ", address);

  websocketpp::lib::error_code ec;
  const Server::connection_ptr con = endpoint_->server.get_con_from_hdl(connection, ec);
  if (ec) return false;
  UpgradeRequest request;
  // A header the peer did not send comes back as an empty string, so admitUpgrade sees a missing
  // and an empty one alike.
  request.host = con->get_request_header("Host");
  request.origin = con->get_request_header("Origin");
  if (!admitUpgrade(connection, request)) {
    con->set_status(websocketpp::http::status_code::forbidden);
    return false;
  }
  return true;
}

// The hook for a subclass's own rule on Host and Origin. The base adds no condition to the address
// check that has already passed.
bool WSListener::admitUpgrade(ConnectionHandle, const UpgradeRequest&) { return true; }

// OpenSSL calls this when the handshake needs a certificate; 1 lets it go on and 0 ends it. The
// subclass is asked anew for each connection, so it can present a renewed certificate without a
// restart of the listener.
int WSListener::onHandshake(SSL* connection, void* setup) {
  auto* tls = static_cast<TlsSetup*>(setup);
  WSListener* self = tls->listener;
  self->onWaitingStep(tls->connection);
  // Once per handshake: a second call (a repeated client hello) finds the certificate in place.
  if (SSL_get_certificate(connection) != nullptr) return 1;
  try {
    return self->configureTlsContext(connection) ? 1 : 0;
  } catch (const std::exception& e) {
    self->log_->error("SSL_WS: Exception thrown in onTLSInit: ", e.what());
    self->onTlsSetupFailed();
    return 0;
  }
}

void WSListener::onFail(ConnectionHandle connection) {
  if (log_->is_enabled(logger::trace)) log_->trace("connection failed: ", connectionText(connection));
}

void WSListener::forwardMessage(ConnectionHandle connection, const Message& message) {
  // A frame that cannot be read or handled must not end the service of its connection.
  try {
    // An exception that got past this point would unwind the library's read handler before it asks
    // for the next frame.
    onMessage(connection, message);
  } catch (const std::exception& e) {
    log_->error("Exception thrown while handling a message from ", connectionText(connection), ": ", e.what());
  } catch (...) {
    log_->error("Exception thrown while handling a message from ", connectionText(connection), ": unknown error");
  }
}

void WSListener::setUpgradeLimits(std::size_t maxWaiting, std::chrono::milliseconds timeLimit) {
  std::lock_guard<std::mutex> lock(waitingMutex_);
  // Connections already waiting are not trimmed. If the limit drops from 10 to 4 while 8 wait,
  // each newcomer replaces one and the table stays at 8 until some open, fail or run out of time.
  maxWaiting_ = maxWaiting;
  upgradeTimeLimit_ = timeLimit;
}

void WSListener::setClock(Clock clock) {
  {
    std::lock_guard<std::mutex> lock(clockMutex_);
    clock_ = clock;
  }
  repeats_.setClock(std::move(clock));
}

std::chrono::steady_clock::time_point WSListener::now() const {
  // Also taken while waitingMutex_ is held, so the order is waitingMutex_ first. An installed
  // clock runs under this lock and must not call back into now or setClock.
  std::lock_guard<std::mutex> lock(clockMutex_);
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::size_t WSListener::waitingConnections() const {
  std::lock_guard<std::mutex> lock(waitingMutex_);
  return waiting_.size();
}

void WSListener::warnCounted(const std::string& kind, const std::string& line, const std::string& detail) {
  // The decision rests on kind and detail, not on the line, so a line may carry changing numbers
  // without counting as something new.
  const logger::RepeatedLines::Verdict verdict = repeats_.admit(kind, detail);
  if (verdict.write) log_->warning(line, logger::RepeatedLines::leftOutText(verdict.leftOut));
}

void WSListener::onAccepted(ConnectionHandle connection) {
  ConnectionHandle closing = connection;  // with a limit of 0 the newcomer itself goes
  std::size_t limit = 0;
  {
    std::lock_guard<std::mutex> lock(waitingMutex_);
    const auto at = now();
    ++acceptedSinceTrim_;
    lastAccept_ = at;
    limit = maxWaiting_;
    if (waiting_.size() < maxWaiting_) {
      waiting_.emplace(connection, Waiting{at, ++steps_});
      return;
    }
    if (maxWaiting_ > 0) {
      // The one whose last step is the oldest makes room.
      auto victim = waiting_.begin();
      for (auto entry = waiting_.begin(); entry != waiting_.end(); ++entry)
        if (entry->second.lastStep < victim->second.lastStep) victim = entry;
      // Copied before the erase, which invalidates the iterator.
      closing = victim->first;
      waiting_.erase(victim);
      waiting_.emplace(connection, Waiting{at, ++steps_});
    }
  }
  // Closed at once: a connection in its TLS handshake fails, one not yet in it fails when it starts.
  websocketpp::lib::error_code ec;
  // This handler already runs on the I/O thread, so the socket can be closed directly;
  // sweepWaiting runs on the other thread and has to post the same work.
  const Server::connection_ptr con = endpoint_->server.get_con_from_hdl(closing, ec);
  if (!ec) {
    boost::system::error_code ignored;
    con->get_raw_socket().close(ignored);
  }
  warnCounted("waiting connections", "Closed the connection waiting the longest for its websocket upgrade: " +
                                         std::to_string(limit) + " connections were waiting");
}

void WSListener::onWaitingStep(const ConnectionHandle& connection) {
  std::lock_guard<std::mutex> lock(waitingMutex_);
  const auto found = waiting_.find(connection);
  // A step protects from eviction but leaves the accept time alone, so slow progress does not
  // extend the time limit. A connection no longer in the table is ignored.
  if (found != waiting_.end()) found->second.lastStep = ++steps_;
}

void WSListener::leaveWaiting(const ConnectionHandle& connection) {
  std::lock_guard<std::mutex> lock(waitingMutex_);
  waiting_.erase(connection);
}

void WSListener::sweepWaiting() {
  std::vector<ConnectionHandle> late;
  bool trim = false;
  std::chrono::milliseconds limit{};
  {
    std::lock_guard<std::mutex> lock(waitingMutex_);
    const auto at = now();
    limit = upgradeTimeLimit_;
    for (auto entry = waiting_.begin(); entry != waiting_.end();) {
      // The age counts from the accept: with a limit of 5000 ms an entry is kept at 4999 and taken
      // out at 5000. Since this runs once per pass, a connection can outlive its limit by about a
      // pass.
      if (at - entry->second.accepted < upgradeTimeLimit_) {
        ++entry;
        continue;
      }
      late.push_back(entry->first);
      entry = waiting_.erase(entry);
    }
    // After 64 or more accepts, once no connection waits and none has arrived for a second, the
    // memory their TLS setups left free can go back to the system. Waiting for quiet avoids
    // trimming in the middle of a burst.
    if (waiting_.empty() && acceptedSinceTrim_ >= 64 && at - lastAccept_ >= std::chrono::seconds(1)) {
      acceptedSinceTrim_ = 0;
      trim = true;
    }
  }
  if (!late.empty() && endpoint_->asioRunning.load()) {
    boost::asio::post(endpoint_->server.get_io_service(), [this, late] {
      for (const ConnectionHandle& connection : late) {
        websocketpp::lib::error_code ec;
        // Looked up again on the I/O thread, because the connection may have gone since the sweep
        // took it out of the table.
        const Server::connection_ptr con = endpoint_->server.get_con_from_hdl(connection, ec);
        if (ec) continue;
        boost::system::error_code ignored;
        con->get_raw_socket().close(ignored);
      }
    });
    warnCounted("late upgrades", "Closed " + std::to_string(late.size()) +
                                     " connection(s) that did not complete their websocket upgrade within " +
                                     std::to_string(limit.count()) + " ms");
  }
  // Asked on every pass, so the number of lines left out is written even when the same warning
  // does not come again.
  for (const auto& [cause, count] : repeats_.takeEnded())
    log_->warning(count, " more lines of \"", cause, "\" left out since the last one written");
  // Done after the lock is released, since walking the heap can take time and onAccepted needs the
  // same mutex.
  if (trim) ::malloc_trim(0);
}

void WSListener::onSystemReady() {
  // Set before the wake below, so the pass it triggers already finds the system ready.
  systemReady_.exchange(true);
  onSystemReadyEvent();
  // The peers wait for the listen: it comes now, not a pass later.
  wakePass();
}

std::string WSListener::connectionText(const ConnectionHandle& connection) {
  // Locking keeps the object alive while its address is read. An object at 0x7f12a0003c40 gives
  // "0xa0003c40"; two connections can share a text, so it serves for log lines and not as a key.
  const std::shared_ptr<void> object = connection.lock();
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%" PRIx32,
                static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(object.get()) & 0xFFFFFFFFu));
  return buffer;
}
