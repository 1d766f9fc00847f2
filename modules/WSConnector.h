#pragma once
// WSConnector: the client end of the local link. It dials the transfer client's secure websocket
// server on 127.0.0.1 at the port its subclass names, presents the certificate and key the transfer
// client generated (the encrypted cert.pem and key.pem of the application's openssl folder) and accepts
// the server only when it presents that same certificate (or one it signed). It keeps the link state,
// runs the websocket library's I/O loop and sends text frames on the current connection.
//
// The class is abstract. The subclass names the port and the pause before a retry, and owns the loop
// that decides when to connect: it calls startConnection, gives the endpoint its perpetual work, runs
// runAsioThread on a thread of its own, loops on attemptConnection and pauseBeforeRetry, and at the end
// calls disconnect, endPerpetual, joins its threads and finishDeliveries before the object goes.
//
// Deliveries: the connected notification, every incoming message and the closed notification are
// handed to the owner's callbacks on one delivery worker of the connector, in the order in which they
// happened. Handlers therefore never run concurrently with each other and see a connection's messages
// in arrival order, then its close, before anything of the next connection. A callback runs outside
// the callback's mutex and may replace or clear callbacks, send, or change the status.
//
// The port: the subclass's port() is read once, when the endpoint is prepared (the configured
// api-port); each attempt dials the port the transfer client of this user published in the
// application folder (LocalLinkPort), or the configured one without a publication. Every pause of the
// loop ends early, while the link is down, when the client publishes anew after the last attempt
// began: it has just begun to listen, so the link comes up then rather than a whole pause later.
// Before each dial, the kernel's socket table (LocalPorts) must not show the port listened on by
// other users only: a first start before the client published, or a stale port file, names the
// configured port, which another user's program may hold. Such a port is not dialled (one info line
// per port); the attempt fails at once and the pause waits for this user's client to publish.
//
// Certificate problems: when the files cannot be read, decrypted or used, the attempt logs
// "Exception thrown in onTLSInit: ...", reports one analytics event and fails; the next attempt (after
// the subclass's pause) reads the files again. The connector never deletes them: only the transfer
// client repairs its certificate, and a read that overlaps its rewrite must not destroy the new files.
//
// Threads and locks: every endpoint handler runs on the I/O thread; attemptConnection, connect,
// pauses and disconnect on the subclass's loop thread; send from any thread. The status mutex is taken
// before the pause timer's; each callback has its own mutex, held only to replace, clear or copy it.
// The connection handle has a small lock of its own.
//
// The websocket library stays inside WSConnector.cpp.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include <json/value.h>

#include "common/AsyncTimer.h"
#include "common/TaskPool.h"
#include "logging/Logger.h"
#include "logging/LoggerStream.h"

class AppEnvironment;
class IGAReporter;
struct x509_store_ctx_st;

// The link state of a connector.
enum agentCommState : std::int32_t {
  NOT_CONNECTED = 0,
  FAILED_NOT_CONNECTED = 1,
  CONNECTING = 2,
  FAILED_CONNECTING = 3,
  CONNECTED = 4,
  BEGINNING_SESSION = 5,
  SESSION_IN_PROGRESS = 6,
};

// "NOT_CONNECTED" ... "SESSION_IN_PROGRESS", "UNKNOWN" for any other value.
std::string agentCommStateName(std::int32_t state);

class WSConnector {
 public:
  // The library's weak handle of one connection.
  using ConnectionHandle = std::weak_ptr<void>;
  // One received message: websocket opcode (1 text, 2 binary) and payload.
  struct Message {
    int opcode = 1;
    std::string payload;
  };
  using MessagePtr = std::shared_ptr<const Message>;
  using Callback = std::function<void()>;
  using MessageCallback = std::function<void(const MessagePtr&)>;

  // The analytics event of a certificate that could not be used.
  static constexpr const char* kAnalyticsCategory = "Tessarin App";
  static constexpr const char* kCertificateAction = "ssl-local-websocket-auto-corrected";
  static constexpr const char* kCertificateLabel = "SSL Cert/Key unreadable";

  // Creates the endpoint, loggers and timer; starts nothing.
  explicit WSConnector(std::shared_ptr<AppEnvironment> environment);
  virtual ~WSConnector();
  WSConnector(const WSConnector&) = delete;
  WSConnector& operator=(const WSConnector&) = delete;

  // Once, before startConnection: loadSettings, the library's logs routed to "WSClientEndpoint" with
  // every channel off, the handlers, and the URL "ws://127.0.0.1:<port>" (TLS is spoken whatever the
  // scheme says).
  void initEndpoint();
  // Initialises the I/O service and checks the URL. Throws std::runtime_error "failed to initialize
  // boost.asio: ..." (also on a second call) or "failed to create connection object for <url>: ...".
  void startConnection();
  // Keeps the I/O loop running while it has nothing to do, and lets it end again.
  void startPerpetual();
  void endPerpetual();
  // Stops the I/O loop at once (its run returns on the I/O thread).
  void stopIoService();
  // One step of the reconnect loop (status NOT_CONNECTED or FAILED_NOT_CONNECTED): after a failure
  // waitBeforeRetry first; then CONNECTING and connect, unless the stop flag is set by then.
  void attemptConnection();
  // Starts one asynchronous connection; returns at once.
  virtual void connect();
  // Closes an open connection with 1001 and ends any pause in progress.
  void disconnect();
  // Closes the current connection with 1001 when it is open, without the debug line. The check and
  // the close run on the I/O thread (queued there; nothing happens once its loop has ended): the
  // library reads and changes a connection's state there without a lock of its own.
  void closeIfOpen();
  // The I/O thread's body: runs the loop until it returns, logging and re-entering after a handler
  // throws; returns at once when the stop flag is set.
  void runAsioThread();
  // The end of an I/O thread whose loop was told to end (endPerpetual, disconnect): waits until
  // `ioDone` (the thread's runAsioThread) is ready, at most `limit`, closing meanwhile a connection
  // that a stop overtook while it was opening, then stops the I/O service in any case. A peer that
  // does not answer the closing handshake cannot keep the thread running.
  void finishIoLoop(std::future<void>& ioDone, std::chrono::milliseconds limit);

  void setStatus(agentCommState state);
  // setStatus only while the status is `expected`, in one step under the status mutex (an owner's
  // late notification cannot move a connection that has already closed); true when it was.
  bool setStatusIf(agentCommState expected, agentCommState state);
  agentCommState getStatus() const;

  // Up to 3000 ms on the pause timer: 2 expired, 3 interrupted, 4 timer error; at once (3) when the
  // stop flag is set; 2 as soon as the client began listening (above).
  int pauseBeforeRetry();
  void interruptWait();

  // One text frame on the current connection; false (with an error line) when none is open or the
  // library refuses it. Nothing is kept for a later connection.
  virtual bool send(const std::string& text);
  // The value written compactly on one line ending in a line feed, then send.
  bool sendJson(const Json::Value& value);
  static std::string toJsonText(const Json::Value& value);

  void setConnectedCallback(Callback callback);
  void setClosedCallback(Callback callback);
  void setMessageCallback(MessageCallback callback);
  void clearConnectedCallback();
  void clearClosedCallback();
  void clearMessageCallback();
  // Queues the connected (closed) notification on the delivery worker; it calls the callback set when
  // its turn comes, so one cleared by an earlier delivery is not called.
  void notifyConnected();
  void notifyClosed();
  // Lets the delivery worker finish what is queued and joins it; later deliveries are dropped. Never
  // from a callback.
  void finishDeliveries();

  // Category "Tessarin App", the action and the label, no value; the reporter is made on first use.
  void reportAnalyticsEvent(const std::string& action, const std::string& label);

  // "0x" and the low 32 bits of the connection object's address in hex; "0x0" when it is gone.
  static std::string connectionText(const ConnectionHandle& connection);

  bool stopRequested() const { return stop_.load(); }
  void setStopRequested(bool stop) { stop_.store(stop); }
  const std::string& url() const { return url_; }

 protected:
  virtual std::uint16_t port() = 0;
  virtual void waitBeforeRetry() = 0;
  // Keeps the connection and sets CONNECTED.
  virtual void onOpen(ConnectionHandle connection);
  virtual void onFail(ConnectionHandle connection);
  virtual void onClose(ConnectionHandle connection);
  virtual void onMessage(ConnectionHandle connection, const MessagePtr& message);
  // Fills the analytics URL (setAnalyticsUrl); nothing in the base.
  virtual void loadSettings() {}
  // How a text that could not be sent shows in the failure line: its type, command and id
  // (linkFrameSummary), never its text.
  std::string sendFailureText(const std::string& text) const;
  // The analytics reporter for `url` (tests give a fake; the default posts to the URL).
  virtual std::shared_ptr<IGAReporter> makeAnalyticsReporter(const std::string& url);

  bool verifyCertificate(bool preverified, x509_store_ctx_st* context);

  // How often a pause looks whether the client began listening.
  static constexpr std::chrono::milliseconds kListenLook{20};
  // `timer`.run for `pause`, ended early (Expired) once clientBeganListening; Cancelled and Error as
  // the timer gives them. On the loop thread.
  AsyncTimer::State pauseUntilListening(AsyncTimer& timer, std::chrono::milliseconds pause);
  // While the link is down (NOT_CONNECTED, FAILED_NOT_CONNECTED): whether the client published its port
  // after the last attempt began.
  bool clientBeganListening() const;
  // The port (URL) of the next attempt.
  std::uint16_t currentPort() const;
  std::string currentUrl() const;

  void setAnalyticsUrl(const std::string& url) { analyticsUrl_ = url; }
  const std::shared_ptr<AppEnvironment>& environment() const { return environment_; }
  const LoggerPtr& log() const { return log_; }

 private:
  struct Endpoint;
  using DeliveryWorker = ts::ptl::task_pool<std::function<void()>>;

  // Queues `task` on the delivery worker (made on first use); dropped after finishDeliveries.
  void deliver(std::function<void()> task);

  LoggerPtr endpointLog_;
  LoggerStream endpointStream_;
  std::atomic<bool> stop_{false};
  std::string url_;
  std::uint16_t configuredPort_ = 0;
  // The publication mark when the last attempt began; the loop thread's.
  std::string attemptMark_;
  // The port last found another user's (its line is written once), 0 after a dial; the loop thread's.
  std::uint16_t otherUsersPort_ = 0;
  std::unique_ptr<Endpoint> endpoint_;
  std::shared_ptr<IGAReporter> analytics_;
  std::string analyticsUrl_;
  std::mutex closedMutex_;
  std::mutex connectedMutex_;
  std::mutex messageMutex_;
  Callback closedCallback_;
  Callback connectedCallback_;
  MessageCallback messageCallback_;
  std::atomic<std::int32_t> status_{NOT_CONNECTED};
  std::shared_ptr<AppEnvironment> environment_;
  LoggerPtr log_;
  mutable std::mutex statusMutex_;
  AsyncTimer pauseTimer_;
  std::mutex deliveriesMutex_;
  std::unique_ptr<DeliveryWorker> deliveries_;
  bool deliveriesFinished_ = false;
};
