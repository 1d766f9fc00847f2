#pragma once
// WSListener: the process module that runs a secure websocket server on a port of this machine for
// the other processes of the system (and, in the user process, for the browser page). It chooses and
// binds the port, runs the two threads that drive the endpoint, builds each incoming connection's TLS
// context, admits only peers whose address is in the local host set (WSConnectionValidator), and
// takes everything down in order when the process stops. What travels over the connections is the
// subclass's business: it receives open, close and message events and supplies the ports, the bind
// host and the certificate.
//
// Lifecycle: initialize, start, stop, cleanup, once each, from the controller's thread (never from one
// of the listener's threads: cleanup joins them). start only a completely built object: its threads
// call the subclass's handlers at once, so a constructor that starts it must be the most derived one's. No port is tried before the SystemReadyEvent has
// arrived. The websocket thread then tries firstPort, nextPort, ... every pass (50 ms; the event
// and a stop begin the next pass at once) until one listens, and keeps it; a failed pass logs its per-port lines, later failed passes stay quiet until
// one succeeds. stop only asks; cleanup waits for the shutdown sequence (stop listening,
// cleanupSessions, release of the I/O loop) and logs "cleanup done".
//
// Threads: the websocket thread (listening control, shutdown sequence) and the asio thread, on which
// every connection handler runs (onTLSInit, validation, onOpen, onMessage, onClose, onFail). The
// acceptor is opened and closed only on the asio thread; send, close and shutdown called from any
// other thread are handed to it and waited for (queueText excepted: it queues the message on the
// caller's thread). An exception thrown by onMessage is caught, logged in
// one line, and the connection keeps being served; one escaping another handler is logged by the
// asio thread, which enters its loop again.
//
// TLS: every connection gets a new context (TLS 1.2 at least, compression off, forward-secret suites
// only). The websocket library makes a connection's context when it prepares to accept that
// connection, right after it accepted the one before; so the identity is not taken then but during the
// connection's own handshake, when its certificate is needed: configureTlsContext fills that
// connection's TLS state with certificate, key and whatever it trusts, from what holds at that moment.
// A handshake whose set-up answers false or throws fails. The server identifies itself as
// "WebSocket++/0.8.1".
//
// Upgrades: a websocket opening request from a local peer is then shown to admitUpgrade (its Host
// and Origin headers); one that the subclass does not admit is answered with HTTP 403 and never
// opens.
//
// Floods: a connection is "waiting" from its accept until it opens as a websocket or fails. At most
// maxWaiting (default 256: more than a browser opens at once to one host; a few MB of TLS state) wait
// at once. When one more is accepted, one that waits makes room for it: the one whose last step is the
// oldest (its accept, its TLS client hello, the end of its TLS handshake, in the order they came). So a
// newcomer always gets in, and a page that goes through its steps is taken only after as many newer
// steps of others as the limit, however fast a peer re-opens what is closed. One that is still
// waiting after the upgrade time limit
// (default 5 s, on the listener's clock) is closed by the next pass of the websocket thread. Both
// are logged through the listener's repeated-line counter (one line per cause and minute, with the
// number left out; warnCounted), as are the subclass's refusals. Once a burst of at least 64
// accepted connections is over (none waiting, none accepted for a second), the pass hands the freed
// heap back to the system (malloc_trim). Each pass also calls sweepConnections, the subclass's own
// share of the limits. The listening socket's backlog is the system's largest (SOMAXCONN): connections
// are taken from it in the order they came, so a fresh one waits behind the flood that came before it,
// never behind what comes after.
//
// The websocket library stays inside WSListener.cpp: connections are weak handles, messages plain
// text, the TLS context the OpenSSL one.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/Logger.h"
#include "logging/LoggerStream.h"
#include "logging/RepeatedLines.h"
#include "modules/ITextMessageEndpoint.h"
#include "modules/WSConnectionValidator.h"
#include "modules/base/IProcessModule.h"

struct ssl_st;

class WSListener : public IProcessModule, public ITextMessageEndpoint {
 public:
  // The library's weak handle of one connection.
  using ConnectionHandle = std::weak_ptr<void>;
  // What admitUpgrade sees of a websocket opening request: its headers (empty when absent).
  struct UpgradeRequest {
    std::string host;
    std::string origin;
  };
  // The flood limits' defaults (see above).
  static constexpr std::size_t kDefaultMaxWaiting = 256;
  static constexpr std::chrono::milliseconds kDefaultUpgradeTimeLimit{5000};
  // One received message: payload and websocket opcode (1 text, 2 binary).
  struct Message {
    int opcode;
    std::string payload;
  };

  // `loggerName` is the subclass's class name. `resolver` answers the addresses of the local host set
  // and of the bind host (empty: the system resolver).
  explicit WSListener(const std::string& loggerName, WSConnectionValidator::Resolver resolver = {});
  ~WSListener() override;
  WSListener(const WSListener&) = delete;
  WSListener& operator=(const WSListener&) = delete;

  std::string getModuleName() override { return "WSListener"; }
  // Throws std::runtime_error "initialization error" when the I/O transport cannot be set up.
  void initialize() override;
  // Starts both threads (std::system_error when a thread cannot be created).
  void start() override;
  // Asks the threads to stop; never blocks.
  void stop() override;
  // Joins the threads, then drops the SystemReadyEvent subscription.
  void cleanup() override;

  // Closes the connection with 1001 "shutting down" when it is open (one that is gone or already
  // closing is left as it is, with a debug line); failures are logged, never thrown.
  virtual void shutdown(ConnectionHandle connection);
  // Queues one text message from any thread without waiting for the asio thread (the library's send
  // only queues and posts the write); the library's error, empty when queued. Connection objects send
  // through it while holding their own send lock, which the asio thread may wait for.
  std::error_code queueText(const Handle& connection, const std::string& text) override;
  // Starts the closing handshake of the connection with `code` and `reason` on the asio thread and
  // returns at once, from any thread, also while holding a lock that the asio thread may wait for. A
  // failure is logged there ("Exception thrown while shutting down websocket: " and its text).
  // Virtual: test doubles record the closes.
  virtual void queueClose(const Handle& connection, std::uint16_t code, const std::string& reason);
  // Tries firstPort, then nextPort until 0; true when one listens.
  virtual bool listenOnAvailablePort();
  // Listens on (serviceHost, the current port) and starts accepting; true on success.
  virtual bool listen();
  // The steps of a listen, for subclasses that search their ports themselves; each runs on the asio
  // thread and waits for it. listenAt resolves `host` and listens (not yet accepting) on its first
  // address at `port`: a failed resolution throws (the resolver's exception), a failed listen is the
  // answer (address_in_use when another socket holds the address). listenOnAddress does the same on
  // `address`, a numeric address that is never resolved (std::invalid_argument when it is no
  // address): a caller that checked a name's addresses binds what it checked, not what a second
  // resolution answers. acceptConnections starts accepting on the listening endpoint; on failure the
  // endpoint stops listening.
  std::error_code listenAt(const std::string& host, std::uint16_t port);
  std::error_code listenOnAddress(const std::string& address, std::uint16_t port);
  std::error_code acceptConnections();
  // Closes the acceptor (on the asio thread).
  virtual void stopListening();

  // The SystemReadyEvent handler: allows listening from the next pass on.
  void onSystemReady();

  // "0x" and the low 32 bits of the connection object's address in hex; "0x0" when it is gone.
  static std::string connectionText(const ConnectionHandle& connection);

  // The port being tried or held (0: none).
  std::uint16_t port() const { return port_.load(); }
  bool isListening() const { return listening_.load(); }

 protected:
  virtual void onMessage(ConnectionHandle connection, const Message& message) = 0;
  virtual void onOpen(ConnectionHandle connection) = 0;
  virtual void onClose(ConnectionHandle connection) = 0;
  // Installs certificate chain, key and the trust of peer certificates into the TLS state of the
  // connection being handshaken (asio thread, once per handshake, before the server's certificate is
  // chosen); true when it is ready. May throw: the listener logs it and calls onTlsSetupFailed.
  virtual bool configureTlsContext(ssl_st* connection) = 0;
  virtual std::uint16_t firstPort() = 0;
  virtual std::uint16_t nextPort() = 0;
  virtual std::string serviceHost() = 0;
  // Closes every open connection (normally through shutdown); on the websocket thread during the
  // shutdown sequence.
  virtual void cleanupSessions() {}
  virtual void onTlsSetupFailed() = 0;
  // Whether the opening request of a local peer may become a websocket (asio thread, before onOpen);
  // false answers it with HTTP 403. Admits every request unless overridden.
  virtual bool admitUpgrade(ConnectionHandle connection, const UpgradeRequest& request);
  // True: the websocket thread never searches ports; the subclass does (see above).
  virtual bool searchesOwnPorts() const { return false; }
  // Called on the delivering thread once the SystemReadyEvent has set the system-ready flag.
  virtual void onSystemReadyEvent() {}
  // Once per pass of the websocket thread, after the waiting connections' sweep (see above).
  virtual void sweepConnections() {}

  bool systemReady() const { return systemReady_.load(); }
  void setPort(std::uint16_t port) { port_ = port; }
  // Runs `task` on the asio thread and waits for it; inline on that thread or when it does not run.
  void runOnIoThread(const std::function<void()>& task);
  // The addresses of a name by the listener's resolver (throws as the resolver does).
  std::vector<std::string> resolveName(const std::string& host);

  // Sends one text message; false (and a debug line) when the connection is gone or the send failed.
  bool sendText(ConnectionHandle connection, const std::string& text);
  // Starts the closing handshake; throws std::system_error on failure.
  void close(ConnectionHandle connection, std::uint16_t code, const std::string& reason);
  // The peer's address as validation saw it ("" when it cannot be read).
  std::string peerAddress(ConnectionHandle connection);
  // Why the last listen failed (empty after a success); read on the websocket thread.
  std::error_code lastListenError() const { return lastListenError_; }

  // The time between two passes of the websocket thread (tests shorten it).
  void setPassInterval(std::chrono::milliseconds interval) { passInterval_ = interval; }
  // How long the shutdown sequence lets the I/O loop finish its connections before it stops the loop
  // (default 6 s: beyond the library's 5 s closing-handshake time-out).
  void setShutdownGrace(std::chrono::milliseconds grace) { shutdownGrace_ = grace; }

  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // The flood limits (see above); set before start. The clock also drives the repeated-line counter.
  void setUpgradeLimits(std::size_t maxWaiting, std::chrono::milliseconds timeLimit);
  void setClock(Clock clock);
  // How long a closing handshake that this side started waits for the peer's answer before the
  // connection is dropped (0: the library's 5 s); set before start.
  void setCloseHandshakeTime(std::chrono::milliseconds time) { closeHandshakeTime_ = time; }
  // The connections accepted that have neither opened nor failed yet.
  std::size_t waitingConnections() const;
  // The listener's clock (setClock; the steady clock by default); any thread.
  std::chrono::steady_clock::time_point now() const;
  // Writes `line` as a warning unless the counter holds lines of its cause back (see RepeatedLines;
  // `detail` is written into log lines as it is: escape what a peer chose).
  void warnCounted(const std::string& kind, const std::string& line, const std::string& detail = "");

  const LoggerPtr& log() const { return log_; }

 private:
  struct Endpoint;

  void websocketThread();
  // The pause between two passes, ended early by wakePass (the system-ready event, a stop).
  void waitForNextPass(std::chrono::steady_clock::duration pause);
  void wakePass();
  void asioThread();
  void joinThreads();
  bool validateConnection(ConnectionHandle connection);
  void onFail(ConnectionHandle connection);
  // The cipher library's certificate callback of every connection's context (arg: that connection's
  // TlsSetup, which the context holds).
  struct TlsSetup;
  static int onHandshake(ssl_st* connection, void* setup);
  void forwardMessage(ConnectionHandle connection, const Message& message);
  // Accept, open and fail of a connection as the waiting set sees them (asio thread).
  void onAccepted(ConnectionHandle connection);
  void leaveWaiting(const ConnectionHandle& connection);
  // One pass's share of the flood limits (websocket thread): late connections closed, ended windows of
  // the repeated-line counter written, the heap trimmed after a burst.
  void sweepWaiting();

  LoggerPtr endpointLog_;
  LoggerStream endpointStream_;
  int listenExceptionCount_ = 0;
  std::atomic<std::uint16_t> port_{0};
  std::unique_ptr<Endpoint> endpoint_;
  WSConnectionValidator validator_;
  WSConnectionValidator::Resolver resolver_;
  std::thread websocketThread_;
  std::thread asioThread_;
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> systemReady_{false};
  std::atomic<bool> listening_{false};
  std::uint64_t systemReadySubscription_ = 0;
  LoggerPtr log_;
  bool quietListen_ = false;
  std::error_code lastListenError_;
  std::chrono::milliseconds passInterval_{50};
  std::mutex passMutex_;
  std::condition_variable passWake_;
  bool passWoken_ = false;  // guarded by passMutex_
  std::chrono::milliseconds shutdownGrace_{6000};

  std::size_t maxWaiting_ = kDefaultMaxWaiting;
  std::chrono::milliseconds upgradeTimeLimit_ = kDefaultUpgradeTimeLimit;
  Clock clock_;
  mutable std::mutex clockMutex_;  // clock_; taken inside waitingMutex_, never around it
  struct Waiting {
    std::chrono::steady_clock::time_point accepted;
    std::uint64_t lastStep = 0;  // the order of its last step among all connections' steps
  };
  // A step of a waiting connection: its client hello or the end of its TLS handshake (asio thread).
  void onWaitingStep(const ConnectionHandle& connection);
  std::uint64_t steps_ = 0;  // guarded by waitingMutex_
  std::map<ConnectionHandle, Waiting, std::owner_less<ConnectionHandle>> waiting_;
  std::chrono::milliseconds closeHandshakeTime_{0};
  std::size_t acceptedSinceTrim_ = 0;  // guarded by waitingMutex_, as is lastAccept_
  std::chrono::steady_clock::time_point lastAccept_{};
  mutable std::mutex waitingMutex_;
  logger::RepeatedLines repeats_;
};
