#include "modules/WSUserConnector.h"

#include "config/IJsonConfig.h"
#include "modules/base/ServiceContainer.h"

namespace {

constexpr std::chrono::seconds kThreadWait(1);

}  // namespace

WSUserConnector::WSUserConnector(std::shared_ptr<AppEnvironment> environment)
    : WSConnector(std::move(environment)), log_(logger::get_logger("WSUserConnector")) {}

WSUserConnector::~WSUserConnector() {
  // An owner that skipped stop and cleanup would leave threads running on a destroyed object.
  if (websocketThread_.joinable() || ioThread_.joinable()) {
    stop();
    cleanup();
  }
}

std::uint16_t WSUserConnector::port() { return ServiceContainer::resolve<IJsonConfig>()->getApiPort(); }

void WSUserConnector::loadSettings() { setAnalyticsUrl(ServiceContainer::resolve<IJsonConfig>()->getAnalyticsUrl()); }

void WSUserConnector::waitBeforeRetry() {
  // A cancel left from an earlier status change must not shorten this pause; the stop is seen either
  // by the test after the reset or by the cancel it makes after setting the flag.
  retryTimer_.reset();
  if (stopRequested()) return;
  retryTimer_.run(retryPause_);
}

void WSUserConnector::connect() {
  if (stopRequested()) return;
  WSConnector::connect();
}

void WSUserConnector::onClose(ConnectionHandle connection) {
  WSConnector::onClose(connection);
  notifyClosed();
}

void WSUserConnector::initialize() { initEndpoint(); }

void WSUserConnector::start() {
  startConnection();
  log_->trace("launching websocket thread");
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
  log_->trace("launching asio thread");
  startPerpetual();
  std::packaged_task<void()> io([this] { runAsioThread(); });
  ioDone_ = io.get_future();
  ioThread_ = std::thread(std::move(io));
  log_->trace("started");
}

void WSUserConnector::runWebsocketThread() {
  log_->trace("websocket thread is running...");
  setStatus(NOT_CONNECTED);
  while (!stopRequested()) {
    switch (getStatus()) {
      case NOT_CONNECTED:
      case FAILED_NOT_CONNECTED:
        attemptConnection();
        break;
      case CONNECTED:
        notifyConnected();
        break;
      default:
        break;
    }
    pauseBeforeRetry();
  }
  endPerpetual();
  disconnect();
  log_->trace("websocket thread stopped");
  {
    std::lock_guard<std::mutex> lock(runningMutex_);
    websocketRunning_ = false;
  }
  runningEnded_.notify_all();
}

bool WSUserConnector::waitForWebsocketThread(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(runningMutex_);
  return runningEnded_.wait_for(lock, limit, [this] { return !websocketRunning_; });
}

void WSUserConnector::stop() {
  log_->trace("stopping WSAgentInterface...");
  setStopRequested(true);
  interruptWait();
  retryTimer_.cancel();
  log_->trace("stopped WSAgentInterface");
}

void WSUserConnector::cleanup() {
  log_->trace("cleaning up...");
  const bool started = ioThread_.joinable();
  if (waitForWebsocketThread(kThreadWait)) {
    log_->trace("all network threads stopped");
  } else {
    if (started) stopIoService();
    if (waitForWebsocketThread(kThreadWait)) {
      log_->trace("all network threads stopped");
    } else {
      log_->error("network threads failed to stop");
    }
  }
  if (websocketThread_.joinable()) websocketThread_.join();
  if (started) {
    finishIoLoop(ioDone_, kThreadWait);
    ioThread_.join();
  }
  finishDeliveries();
}
