#include "watchdog/WSWatchdogConnector.h"

#include "common/AppEnvironment.h"

namespace {

constexpr std::chrono::seconds kThreadStopWait(3);
constexpr std::chrono::seconds kCloseWait(1);

}  // namespace

WSWatchdogConnector::WSWatchdogConnector(std::shared_ptr<AppEnvironment> environment)
    : WSConnector(std::move(environment)), log_(logger::get_logger("WSWatchdogConnector")) {}

WSWatchdogConnector::WSWatchdogConnector(const fileops::FilePath& executableFolder)
    : WSWatchdogConnector(AppEnvironment::create(executableFolder)) {}

WSWatchdogConnector::~WSWatchdogConnector() { stop(); }

void WSWatchdogConnector::configure(std::uint16_t port, const std::string& analyticsUrl) {
  port_ = port;
  setAnalyticsUrl(analyticsUrl);
  initEndpoint();
}

void WSWatchdogConnector::start() {
  if (stopped_.load()) return;
  startConnection();
  if (log_->is_enabled(logger::trace)) log_->trace("launching websocket thread");
  setStopRequested(false);
  {
    std::lock_guard<std::mutex> lock(runningMutex_);
    websocketRunning_ = true;
  }
  try {
    websocketThread_ = std::thread([this] { runWebsocketThread(); });
  } catch (...) {
    std::lock_guard<std::mutex> lock(runningMutex_);
    websocketRunning_ = false;
    throw;
  }
  if (log_->is_enabled(logger::trace)) log_->trace("launching asio thread");
  startPerpetual();
  std::packaged_task<void()> io([this] { runAsioThread(); });
  asioDone_ = io.get_future();
  asioThread_ = std::thread(std::move(io));
  if (log_->is_enabled(logger::trace)) log_->trace("started");
}

void WSWatchdogConnector::runWebsocketThread() {
  if (log_->is_enabled(logger::trace)) log_->trace("websocket thread is running...");
  setStatus(NOT_CONNECTED);
  while (!stopRequested()) {
    switch (getStatus()) {
      case NOT_CONNECTED:
      case FAILED_NOT_CONNECTED:
        attemptConnection();
        break;
      case CONNECTED:
        onConnected();
        break;
      default:
        break;
    }
    lookPause();
  }
  {
    std::lock_guard<std::mutex> lock(runningMutex_);
    websocketRunning_ = false;
  }
  runningEnded_.notify_all();
  if (log_->is_enabled(logger::trace)) log_->trace("websocket thread stopped");
}

void WSWatchdogConnector::onConnected() {
  if (!connectedOnce_.exchange(true) && log_->is_enabled(logger::info)) log_->info("Connected to the TessarinClient");
  notifyConnected();
}

void WSWatchdogConnector::lookPause() {
  if (stopRequested()) return;
  lookTimer_.run(retryPause_);
}

void WSWatchdogConnector::waitBeforeRetry() {
  // A cancel left from an earlier close must not shorten this pause; a stop is seen either by the
  // test after the reset or by the cancel it makes after setting the flag.
  retryTimer_.reset();
  if (stopRequested()) return;
  retryTimer_.run(retryPause_);
}

void WSWatchdogConnector::connect() {
  if (stopRequested()) return;
  WSConnector::connect();
}

void WSWatchdogConnector::onOpen(ConnectionHandle connection) {
  WSConnector::onOpen(connection);
  lookTimer_.cancel();
}

void WSWatchdogConnector::onClose(ConnectionHandle connection) {
  WSConnector::onClose(connection);
  retryTimer_.cancel();
  lookTimer_.cancel();
  notifyClosed();
}

bool WSWatchdogConnector::waitForWebsocketThread(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(runningMutex_);
  return runningEnded_.wait_for(lock, limit, [this] { return !websocketRunning_; });
}

void WSWatchdogConnector::stop() {
  if (stopped_.exchange(true)) {
    if (log_->is_enabled(logger::trace)) log_->trace("already stopped");
    return;
  }
  if (log_->is_enabled(logger::trace)) log_->trace("stopping...");
  setStopRequested(true);
  retryTimer_.cancel();
  lookTimer_.cancel();
  const bool started = asioThread_.joinable();
  if (started) {
    endPerpetual();
    disconnect();
  }
  if (waitForWebsocketThread(kThreadStopWait)) {
    if (log_->is_enabled(logger::trace)) log_->trace("all network threads stopped");
  } else {
    if (log_->is_enabled(logger::error)) log_->error("network threads failed to stop");
    stopIoService();
  }
  if (websocketThread_.joinable()) {
    websocketThread_.join();
    if (log_->is_enabled(logger::trace)) log_->trace("Joined _websocketThread");
  }
  if (started) {
    finishIoLoop(asioDone_, kCloseWait);
    asioThread_.join();
    if (log_->is_enabled(logger::trace)) log_->trace("Joined _asioThread");
  }
  finishDeliveries();
  if (log_->is_enabled(logger::trace)) log_->trace("stopped");
}
