#include "modules/WSConnector.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/system_error.hpp>
#include <json/writer.h>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

#include "common/AppEnvironment.h"
#include "http/GAReporterImpl.h"
#include "modules/LinkFrameSummary.h"
#include "modules/LocalCertificateFiles.h"
#include "modules/LocalLinkPort.h"
#include "platform/LocalPorts.h"
#include "modules/WSShortTlsCloseConfig.h"

namespace {

using Client = websocketpp::client<WSShortTlsCloseConfig<websocketpp::config::asio_tls_client>>;
using TlsContext = boost::asio::ssl::context;

constexpr std::uint16_t kGoingAway = 1001;
constexpr std::chrono::milliseconds kRetryPause{3000};
constexpr std::chrono::milliseconds kClosePoll{20};

// Applies to TLS 1.2 and below; OpenSSL sets the TLS 1.3 suites through a separate call, so this
// list does not limit them.
constexpr const char* kCipherList =
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES256-SHA:AES256-GCM-SHA384:AES256-SHA256:"
    "AES256-SHA:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES128-SHA:AES128-GCM-SHA256:"
    "AES128-SHA256:AES128-SHA";

}  // namespace

std::string agentCommStateName(std::int32_t state) {
  switch (state) {
    case NOT_CONNECTED:
      return "NOT_CONNECTED";
    case FAILED_NOT_CONNECTED:
      return "FAILED_NOT_CONNECTED";
    case CONNECTING:
      return "CONNECTING";
    case FAILED_CONNECTING:
      return "FAILED_CONNECTING";
    case CONNECTED:
      return "CONNECTED";
    case BEGINNING_SESSION:
      return "BEGINNING_SESSION";
    case SESSION_IN_PROGRESS:
      return "SESSION_IN_PROGRESS";
    default:
      return "UNKNOWN";
  }
}

// Holds the websocketpp client and the handle of the open connection. Handlers replace the handle
// on the I/O thread while send and closeIfOpen may read it elsewhere, hence the mutex and the
// copies. The handle is a weak pointer: keeping it does not keep the connection alive.
struct WSConnector::Endpoint {
  Client client;
  std::mutex handleMutex;
  ConnectionHandle handle;

  ConnectionHandle current() {
    std::lock_guard<std::mutex> lock(handleMutex);
    return handle;
  }
  void keep(ConnectionHandle connection) {
    std::lock_guard<std::mutex> lock(handleMutex);
    handle = std::move(connection);
  }

  static std::shared_ptr<TlsContext> onTLSInit(WSConnector& self, ConnectionHandle connection);
};

WSConnector::WSConnector(std::shared_ptr<AppEnvironment> environment)
    : endpointLog_(logger::get_logger("WSClientEndpoint")),
      endpointStream_(endpointLog_),
      endpoint_(std::make_unique<Endpoint>()),
      environment_(std::move(environment)),
      log_(logger::get_logger("WSConnector")) {}

// Wakes a pause and ends the worker, but does not stop the I/O loop. The handlers capture this, so
// the loop must have ended before the connector goes.
WSConnector::~WSConnector() {
  interruptWait();
  finishDeliveries();
}

void WSConnector::initEndpoint() {
  loadSettings();
  Client& client = endpoint_->client;
  client.clear_access_channels(websocketpp::log::alevel::all);
  client.clear_error_channels(websocketpp::log::elevel::all);
  client.get_alog().set_ostream(&endpointStream_);
  client.get_elog().set_ostream(&endpointStream_);

  client.set_open_handler([this](ConnectionHandle connection) { onOpen(connection); });
  client.set_fail_handler([this](ConnectionHandle connection) { onFail(connection); });
  client.set_close_handler([this](ConnectionHandle connection) { onClose(connection); });
  client.set_message_handler([this](ConnectionHandle connection, Client::message_ptr message) {
    auto received = std::make_shared<Message>();
    received->opcode = static_cast<int>(message->get_opcode());
    received->payload = message->get_payload();
    onMessage(connection, received);
  });
  client.set_tls_init_handler(
      [this](ConnectionHandle connection) { return Endpoint::onTLSInit(*this, connection); });
  client.set_socket_init_handler([](ConnectionHandle, boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& socket) {
    // Without it every small frame waits for the peer's delayed acknowledgement.
    boost::system::error_code ignored;
    socket.lowest_layer().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  });

  // The configured port is the fallback that currentPort hands to link_port. url_ serves
  // startConnection's check; connect builds its address from the port found at that moment.
  configuredPort_ = port();
  url_ = "ws://127.0.0.1:" + std::to_string(configuredPort_);
}

std::uint16_t WSConnector::currentPort() const {
  return environment_ ? link_port::read(*environment_, configuredPort_) : configuredPort_;
}

std::string WSConnector::currentUrl() const { return "ws://127.0.0.1:" + std::to_string(currentPort()); }

// Compares the present mark with the one connect took before its last attempt: with "A" taken, "A"
// is no news and "B" is. In the other states the answer is false, so a pause there is not cut
// short by a publication.
bool WSConnector::clientBeganListening() const {
  const std::int32_t status = getStatus();
  if (!environment_ || (status != NOT_CONNECTED && status != FAILED_NOT_CONNECTED)) return false;
  const std::string mark = link_port::mark(*environment_);
  return !mark.empty() && mark != attemptMark_;
}

// Waits in slices of at most kListenLook and looks for a publication before each one; the last
// slice is cut to the time left. News and a finished pause both answer Expired, since the caller
// goes on to the next attempt either way. Cancelled and Error are handed back at once.
AsyncTimer::State WSConnector::pauseUntilListening(AsyncTimer& timer, std::chrono::milliseconds pause) {
  const auto end = std::chrono::steady_clock::now() + pause;
  for (;;) {
    if (clientBeganListening()) return AsyncTimer::Expired;
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= left.zero()) return AsyncTimer::Expired;
    const AsyncTimer::State state = timer.run(std::min<std::chrono::steady_clock::duration>(left, kListenLook));
    if (state == AsyncTimer::Cancelled || state == AsyncTimer::Error) return state;
  }
}

// Needs url_ from initEndpoint, and must come before startPerpetual and runAsioThread, which work
// on the io_service set up here.
void WSConnector::startConnection() {
  log_->debug("Start connection to TessarinClient");
  log_->trace("initializing boost.asio...");
  Client& client = endpoint_->client;
  websocketpp::lib::error_code ec;
  client.init_asio(ec);
  if (ec) {
    const std::string text = "failed to initialize boost.asio: " + ec.message();
    log_->error(text);
    throw std::runtime_error(text);
  }
  // A connection object that is let go at once: checks the URL before any thread runs.
  client.get_connection(url_, ec);
  if (ec) {
    const std::string text = "failed to create connection object for " + url_ + ": " + ec.message();
    log_->error(text);
    throw std::runtime_error(text);
  }
}

// Keeps run() from returning while there is no connection, as between two attempts.
void WSConnector::startPerpetual() { endpoint_->client.start_perpetual(); }

// Lets run() return by itself once the work still open, such as a closing connection, is done.
void WSConnector::endPerpetual() { endpoint_->client.stop_perpetual(); }

// Makes run() return without waiting for open work, so a closing handshake may be cut off;
// finishIoLoop therefore calls it last.
void WSConnector::stopIoService() { endpoint_->client.stop(); }

// Pauses after a failed attempt but not on the first one or after a close, which leave
// NOT_CONNECTED.
void WSConnector::attemptConnection() {
  if (getStatus() == NOT_CONNECTED) log_->trace("connecting to ", currentUrl());
  if (getStatus() == FAILED_NOT_CONNECTED) waitBeforeRetry();
  // A stop that ended the pause: no connection is started that nobody would close.
  if (stop_.load()) return;
  // Set before connect(), because the handlers may report the outcome from the I/O thread at once;
  // set afterwards, it could overwrite CONNECTED or a failure.
  setStatus(CONNECTING);
  connect();
}

void WSConnector::connect() {
  Client& client = endpoint_->client;
  websocketpp::lib::error_code ec;
  // Taken before the port is read: a publication from now on is news for the next pause.
  if (environment_) attemptMark_ = link_port::mark(*environment_);
  const std::uint16_t port = currentPort();
  if (platform::listenedOnlyByOtherUsers(port)) {
    // Another user's listener (a stale or missing port file: this user's client has not published
    // yet): nothing is sent to it. The pause ends as soon as this user's client publishes.
    if (otherUsersPort_ != port)
      log_->info("Port ", port, " on 127.0.0.1 is another user's: waiting for this user's TessarinClient to publish its port");
    // Remembered so that repeated attempts on the same port log the message once; the reset to 0
    // below lets it be logged again if the situation returns.
    otherUsersPort_ = port;
    // The failed state sends the next attempt through the pause instead of straight back here.
    setStatus(FAILED_NOT_CONNECTED);
    return;
  }
  otherUsersPort_ = 0;
  const Client::connection_ptr connection = client.get_connection("ws://127.0.0.1:" + std::to_string(port), ec);
  if (ec) {
    log_->error("failed to create connection object: ", ec.message());
    return;
  }
  // Only starts the attempt; onOpen or onFail reports the result later.
  client.connect(connection);
}

// Does not wait for the close: the state changes when onClose runs.
void WSConnector::disconnect() {
  log_->debug("disconnecting...");
  closeIfOpen();
  interruptWait();
}

// Posted to the I/O loop, so the state check and the close run there and not beside a handler. The
// handle is the one known at the call; if it is empty or its connection is gone, the lookup sets
// ec and nothing happens. A connection that has not opened yet is not known here, as onOpen is
// what stores the handle.
void WSConnector::closeIfOpen() {
  const ConnectionHandle handle = endpoint_->current();
  endpoint_->client.get_io_service().post([this, handle] {
    websocketpp::lib::error_code ec;
    const Client::connection_ptr connection = endpoint_->client.get_con_from_hdl(handle, ec);
    if (!ec && connection->get_state() == websocketpp::session::state::open) {
      log_->trace("closing connection...");
      connection->close(kGoingAway, "", ec);
      if (ec) log_->error("Error closing connection: ", ec.message());
    }
  });
}

// An exception from a handler leaves run() with the loop still usable, so it is entered again and
// one bad handler does not end the link. A normal return means that the loop has no work left or
// was stopped, and ends the thread.
void WSConnector::runAsioThread() {
  log_->trace("asio thread is running...");
  while (!stop_.load()) {
    try {
      endpoint_->client.run();
      break;
    } catch (const websocketpp::exception& e) {
      log_->error("asio: websocketpp library error in WS handler: ", e.code().message());
    } catch (const std::exception& e) {
      log_->error("asio: error in WS handler: ", e.what());
    }
  }
  log_->trace("asio thread stopped");
}

// Asks for the close again at each poll, because a connection still opening at the first request
// can become open later. Call endPerpetual first, or run() has no reason to return and the whole
// limit passes. After the limit the loop is stopped with whatever is still open.
void WSConnector::finishIoLoop(std::future<void>& ioDone, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (ioDone.valid() && ioDone.wait_for(kClosePoll) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    closeIfOpen();
  }
  stopIoService();
}

// Setting the present state again neither logs nor interrupts a pause. The mutex keeps the logged
// order equal to the order of the changes.
void WSConnector::setStatus(agentCommState state) {
  std::lock_guard<std::mutex> lock(statusMutex_);
  if (status_.load() == state) return;
  log_->trace("agentCommState = ", agentCommStateName(state));
  status_.store(state);
  interruptWait();
}

// Check and change happen under one lock. A step from CONNECTED to BEGINNING_SESSION is refused if
// onClose has just set NOT_CONNECTED, where a plain setStatus would hide the close. True with
// equal states just confirms the state.
bool WSConnector::setStatusIf(agentCommState expected, agentCommState state) {
  std::lock_guard<std::mutex> lock(statusMutex_);
  if (status_.load() != expected) return false;
  if (expected != state) {
    log_->trace("agentCommState = ", agentCommStateName(state));
    status_.store(state);
    interruptWait();
  }
  return true;
}

agentCommState WSConnector::getStatus() const {
  std::lock_guard<std::mutex> lock(statusMutex_);
  return static_cast<agentCommState>(status_.load());
}

// The stop is looked at first, so that no pause begins after it.
int WSConnector::pauseBeforeRetry() {
  if (stop_.load()) return AsyncTimer::Cancelled;
  return pauseUntilListening(pauseTimer_, kRetryPause);
}

void WSConnector::interruptWait() { pauseTimer_.cancel(); }

// True means that websocketpp took the frame for sending, not that the peer received it. Without
// an open connection the call sets ec and answers false.
bool WSConnector::send(const std::string& text) {
  websocketpp::lib::error_code ec;
  endpoint_->client.send(endpoint_->current(), text, websocketpp::frame::opcode::text, ec);
  if (ec) {
    log_->error("WS connection send failed for ", sendFailureText(text), ", error message: ", ec.message());
    return false;
  }
  return true;
}

std::string WSConnector::sendFailureText(const std::string& text) const { return linkFrameSummary(text); }

bool WSConnector::sendJson(const Json::Value& value) { return send(toJsonText(value)); }

// Gives one line ended by a line feed, with comments in the value left out.
std::string WSConnector::toJsonText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["commentStyle"] = "None";
  return Json::writeString(builder, value) + "\n";
}

// Replacing or clearing a callback does not wait for a call in progress: the worker may already
// hold a copy of the old one.
void WSConnector::setConnectedCallback(Callback callback) {
  std::lock_guard<std::mutex> lock(connectedMutex_);
  connectedCallback_ = std::move(callback);
}

void WSConnector::setClosedCallback(Callback callback) {
  std::lock_guard<std::mutex> lock(closedMutex_);
  closedCallback_ = std::move(callback);
}

void WSConnector::setMessageCallback(MessageCallback callback) {
  std::lock_guard<std::mutex> lock(messageMutex_);
  messageCallback_ = std::move(callback);
}

void WSConnector::clearConnectedCallback() { setConnectedCallback(nullptr); }
void WSConnector::clearClosedCallback() { setClosedCallback(nullptr); }
void WSConnector::clearMessageCallback() { setMessageCallback(nullptr); }

// The notification reads its callback when its turn comes on the worker, not when it is queued: a
// message handled before it (a quit frame) may have cleared the callback, and then nothing is called.
void WSConnector::notifyConnected() {
  deliver([this] {
    Callback callback;
    {
      // The lock covers just the copy, so the callback runs without it and may set or clear
      // callbacks itself.
      std::lock_guard<std::mutex> lock(connectedMutex_);
      callback = connectedCallback_;
    }
    if (callback) callback();
  });
}

void WSConnector::notifyClosed() {
  deliver([this] {
    Callback callback;
    {
      std::lock_guard<std::mutex> lock(closedMutex_);
      callback = closedCallback_;
    }
    if (callback) callback();
  });
}

// One worker thread means that tasks run one after another in the order they were queued, and a
// slow callback does not hold up the I/O thread. The worker is made with the first task; after
// finishDeliveries tasks are dropped. A std::exception is logged so that the tasks behind it still
// run.
void WSConnector::deliver(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(deliveriesMutex_);
  if (deliveriesFinished_) return;
  if (!deliveries_) deliveries_ = std::make_unique<DeliveryWorker>(1);
  deliveries_->submit([this, task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      log_->error("Exception thrown by a link callback: ", e.what());
    }
  });
}

void WSConnector::finishDeliveries() {
  std::unique_ptr<DeliveryWorker> worker;
  {
    std::lock_guard<std::mutex> lock(deliveriesMutex_);
    deliveriesFinished_ = true;
    // Moved out so that the join below happens without the lock: a callback still running may call
    // deliver, which takes the same mutex, and the two would wait for each other. A second call
    // finds no worker and returns.
    worker = std::move(deliveries_);
  }
  if (!worker) return;
  worker->stop();
  // From a callback (its owner let the connector go there) the worker finishes on its own: the
  // pool's destructor leaves its own thread running.
  if (!worker->is_worker()) worker->join();
}

std::shared_ptr<IGAReporter> WSConnector::makeAnalyticsReporter(const std::string& url) {
  return std::make_shared<GAReporterImpl>(url);
}

void WSConnector::reportAnalyticsEvent(const std::string& action, const std::string& label) {
  if (!analytics_) analytics_ = makeAnalyticsReporter(analyticsUrl_);
  analytics_->reportEvent(kAnalyticsCategory, action, label, -1);
}

// The low 32 bits of the object's address, to match log lines of one connection: 0x7f12a0b0c0d0
// gives 0xa0b0c0d0, and an expired handle gives 0x0.
std::string WSConnector::connectionText(const ConnectionHandle& connection) {
  const std::shared_ptr<void> object = connection.lock();
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%" PRIx32,
                static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(object.get()) & 0xFFFFFFFFu));
  return buffer;
}

void WSConnector::onOpen(ConnectionHandle connection) {
  if (log_->is_enabled(logger::trace)) log_->trace("connection opened: ", connectionText(connection));
  // Kept before the state changes, so a thread that sees CONNECTED can already send.
  endpoint_->keep(connection);
  setStatus(CONNECTED);
}

void WSConnector::onFail(ConnectionHandle connection) {
  websocketpp::lib::error_code ec;
  const Client::connection_ptr failed = endpoint_->client.get_con_from_hdl(connection, ec);
  if (!ec && log_->is_enabled(logger::trace)) {
    const websocketpp::lib::error_code reason = failed->get_ec();
    log_->trace("connection failed: ", connectionText(connection), " message: ", reason.message(),
                " value: ", reason.value());
  }
  setStatus(FAILED_NOT_CONNECTED);
}

void WSConnector::onClose(ConnectionHandle connection) {
  if (log_->is_enabled(logger::trace)) log_->trace("connection closed: ", connectionText(connection));
  // The next attempt may start as soon as this is set. Its onOpen still cannot run before the old
  // handle is cleared below, because both handlers run on the I/O thread; the clearing thus does
  // not wipe a new handle.
  setStatus(NOT_CONNECTED);
  endpoint_->keep(ConnectionHandle());
}

void WSConnector::onMessage(ConnectionHandle, const MessagePtr& message) {
  std::lock_guard<std::mutex> lock(messageMutex_);
  if (!messageCallback_) return;
  // The callback is copied when the message is queued, unlike in the notifications, so clearing it
  // later does not hold back messages already waiting.
  deliver([callback = messageCallback_, message] { callback(message); });
}

// Runs for each connection and reads the files anew, so a certificate written or repaired since
// the last attempt is picked up without a restart.
std::shared_ptr<TlsContext> WSConnector::Endpoint::onTLSInit(WSConnector& self, ConnectionHandle connection) {
  const LoggerPtr& log = self.log_;
  if (log->is_enabled(logger::trace)) log->trace("onTLSInit called for handle: ", connectionText(connection));
  auto context = std::make_shared<TlsContext>(TlsContext::tls);
  SSL_CTX_set_options(context->native_handle(), SSL_OP_NO_COMPRESSION);
  // Set first: a context left without the trusted certificate then refuses every server.
  context->set_verify_mode(boost::asio::ssl::verify_peer);
  try {
    // Missing or undecryptable files read as empty texts, which the first use below refuses.
    const LocalCertificatePair files = LocalCertificateFiles(self.environment_).read();
    if (!files.written) {
      // A first start: the transfer client writes the files before it listens, so this attempt finds
      // nobody to link to; the next one reads them again. Nothing to report.
      if (log->is_enabled(logger::debug)) log->debug("the link's certificate is not written yet; waiting for TessarinClient");
      return context;
    }
    const boost::asio::const_buffer certificate = boost::asio::buffer(files.certificatePem);
    context->use_certificate(certificate, TlsContext::pem);
    context->use_private_key(boost::asio::buffer(files.keyPem), TlsContext::pem);
    // Holds a reference to the connector, which must outlive the connections made with this
    // context.
    context->set_verify_callback([&self](bool preverified, boost::asio::ssl::verify_context& verification) {
      return self.verifyCertificate(preverified, verification.native_handle());
    });
    // Options add up, so the compression switch set above stays in force.
    context->set_options(TlsContext::default_workarounds | TlsContext::no_tlsv1);
    SSL_CTX_set_options(context->native_handle(), SSL_OP_ALL);
    if (SSL_CTX_set_cipher_list(context->native_handle(), kCipherList) != 1) log->error("Error setting cipher list");
    // The link's own certificate is also the one trusted authority: the server must present it or
    // one that it signed. Being the last step, it is skipped when anything above throws, and the
    // context then trusts nobody.
    context->add_certificate_authority(certificate);
  } catch (const std::exception& e) {
    // The files belong to the transfer client, which repairs them; this attempt fails in verification
    // and the next one reads them again.
    log->error("Exception thrown in onTLSInit: ", e.what());
    self.reportAnalyticsEvent(kCertificateAction, kCertificateLabel);
  }
  return context;
}

// OpenSSL calls this for the certificates of the chain as it checks them. The switch only logs;
// the answer is OpenSSL's own verdict passed on, and returning true instead would accept servers
// that failed the check.
bool WSConnector::verifyCertificate(bool preverified, x509_store_ctx_st* context) {
  char subject[256] = {0};
  X509* certificate = X509_STORE_CTX_get_current_cert(context);
  if (certificate != nullptr) X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof subject);
  log_->trace("Verifying subject name: ", subject);
  const int error = X509_STORE_CTX_get_error(context);
  switch (error) {
    case X509_V_OK:
      break;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      log_->error("SSL Error: X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT");
      break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
      log_->error("SSL Error: Certificate not yet valid!!");
      break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      log_->error("SSL Error: Certificate expired..");
      break;
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      log_->error("SSL Error: Self signed certificate in chain!!!\n");
      break;
    default:
      log_->error("SSL Error: verification failed with error: ", error);
      break;
  }
  return preverified;
}
