/*
 * Runs one websocket connection across two threads: the caller dials, waits and stops, while the
 * I/O thread runs the event loop. The open, fail and close handlers call the base first and then
 * wake the caller waiting in connectWithRetries. Messages go from the I/O thread straight to the
 * callback. init comes before connectWithRetries, and stop before join, because the loop is kept
 * alive until stop.
 */
#include "launcher/WSLauncherConnector.h"

#include "common/AppEnvironment.h"

WSLauncherConnector::WSLauncherConnector(const fileops::FilePath& applicationFolder, HandOffTiming timing)
    : WSConnector(AppEnvironment::create(applicationFolder)),
      log_(logger::get_logger("WSLauncherConnector")),
      timing_(timing.completed()) {}

WSLauncherConnector::~WSLauncherConnector() {
  // Destroying a joinable std::thread terminates the program, and the loop calls into this object,
  // so the thread ends before any member goes.
  if (ioThread_.joinable()) {
    stop();
    join();
  }
  std::lock_guard<std::mutex> lock(callbackMutex_);
  callback_ = nullptr;
}

void WSLauncherConnector::setMessageCallback(MessageCallback callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  callback_ = std::move(callback);
}

void WSLauncherConnector::init(std::uint16_t port, const std::string& analyticsUrl) {
  port_ = port;
  setAnalyticsUrl(analyticsUrl);
  initEndpoint();
  start();
}

void WSLauncherConnector::start() {
  startConnection();
  setStopRequested(false);
  // Comes before the thread starts: a loop with nothing to do could otherwise return before the
  // first dial.
  startPerpetual();
  std::packaged_task<void()> io([this] { runAsioThread(); });
  ioDone_ = io.get_future();
  try {
    ioThread_ = std::thread(std::move(io));
  } catch (...) {
    endPerpetual();
    throw;
  }
  log_->trace("started WSLauncherConnector");
}

bool WSLauncherConnector::connectWithRetries(std::chrono::milliseconds budget) {
  log_->trace("websocket is running...");
  setStatus(NOT_CONNECTED);
  const auto start = timing_.now();
  for (int attempt = 1; !stopRequested(); ++attempt) {
    const agentCommState state = getStatus();
    if (state == NOT_CONNECTED || state == FAILED_NOT_CONNECTED) {
      if (budget.count() == 0) {
        log_->debug("connecting web socket. Attempt ", attempt, " of ", kAttempts);
      } else {
        log_->debug("connecting web socket. Attempt ", attempt, " (the transfer client was just started: up to ",
                    budget.count(), " ms)");
      }
      attemptConnection();
      waitForOutcome(kOutcomeWait);
    }
    if (getStatus() == CONNECTED) return true;
    // With a budget of 0, the third failed attempt returns without another pause; with 10000 ms
    // and instant refusals, attempts continue until about the eleventh.
    if (attempt >= kAttempts && timing_.now() - start >= budget) return false;
    timing_.sleep(kAttemptPause);
  }
  return false;
}

void WSLauncherConnector::stop() {
  if (stopped_) return;
  stopped_ = true;
  log_->trace("stopping WSLauncherConnector...");
  endPerpetual();
  disconnect();
  log_->trace("websocket is stopped");
  setStopRequested(true);
  {
    // Taking the mutex, even briefly, means a waiter has either yet to test its condition or is
    // already asleep; otherwise the notification could fall between the two and leave it waiting
    // out its limit.
    std::lock_guard<std::mutex> lock(outcomeMutex_);
  }
  outcome_.notify_all();
  log_->trace("cleaning up...");
  // The I/O loop ends by itself once the closing handshake is done; a peer that does not answer it
  // cannot keep the thread running.
  if (ioThread_.joinable()) finishIoLoop(ioDone_, kCloseLimit);
  log_->trace("stopped WSLauncherConnector");
}

void WSLauncherConnector::join() {
  if (ioThread_.joinable()) ioThread_.join();
}

void WSLauncherConnector::waitBeforeRetry() { log_->trace("reconnecting to ", url()); }

void WSLauncherConnector::onOpen(ConnectionHandle connection) {
  WSConnector::onOpen(connection);
  outcomeArrived();
}

void WSLauncherConnector::onFail(ConnectionHandle connection) {
  WSConnector::onFail(connection);
  outcomeArrived();
}

void WSLauncherConnector::onClose(ConnectionHandle connection) {
  WSConnector::onClose(connection);
  outcomeArrived();
}

void WSLauncherConnector::onMessage(ConnectionHandle, const MessagePtr& message) {
  log_->trace("Received message");
  MessageCallback callback;
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    // Copied so that the lock is free during the call; the callback can then use
    // setMessageCallback without deadlocking.
    callback = callback_;
  }
  if (callback) callback(message);
}

void WSLauncherConnector::waitForOutcome(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(outcomeMutex_);
  outcome_.wait_for(lock, limit, [this] { return getStatus() != CONNECTING || stopRequested(); });
}

void WSLauncherConnector::outcomeArrived() {
  {
    std::lock_guard<std::mutex> lock(outcomeMutex_);
  }
  outcome_.notify_all();
}
