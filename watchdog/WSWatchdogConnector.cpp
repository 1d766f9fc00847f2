/*
 * Keeps one link to the local client up from a connection thread that alternates a connection step
 * with a pause. The open and close handlers end that pause early by cancelling its timer, and stop
 * wakes the thread in the same way. configure comes before start, and a stop is final: start does
 * nothing afterwards.
 */
#include "watchdog/WSWatchdogConnector.h"

#include "common/AppEnvironment.h"

namespace {

constexpr std::chrono::seconds kThreadStopWait(3);
constexpr std::chrono::seconds kCloseWait(1);

}  // namespace

WSWatchdogConnector::WSWatchdogConnector(std::shared_ptr<AppEnvironment> environment)
    : WSRedialingConnector(std::move(environment), logger::get_logger("WSWatchdogConnector")),
      log_(logger::get_logger("WSWatchdogConnector")) {}

WSWatchdogConnector::WSWatchdogConnector(const fileops::FilePath& executableFolder)
    : WSWatchdogConnector(AppEnvironment::create(executableFolder)) {}

WSWatchdogConnector::~WSWatchdogConnector() { stop(); }

void WSWatchdogConnector::configure(std::uint16_t port, const std::string& analyticsUrl) {
  port_ = port;
  setAnalyticsUrl(analyticsUrl);
  initEndpoint();
}

void WSWatchdogConnector::start() {
  if (!stopped_.load()) startThreads();
}

void WSWatchdogConnector::runLoop() {
  if (log_->is_enabled(logger::trace)) log_->trace("websocket thread is running...");
  setStatus(NOT_CONNECTED);
  while (!stopRequested()) {
    loopStep();
    lookPause();
  }
  if (log_->is_enabled(logger::trace)) log_->trace("websocket thread stopped");
}

void WSWatchdogConnector::onConnected() {
  // exchange returns the earlier value, so only the first connection is logged, while the
  // notification goes out each time.
  if (!connectedOnce_.exchange(true) && log_->is_enabled(logger::info)) log_->info("Connected to the TessarinClient");
  notifyConnected();
}

void WSWatchdogConnector::lookPause() {
  if (stopRequested()) return;
  pauseUntilListening(lookTimer_, retryPause());
}

void WSWatchdogConnector::onOpen(ConnectionHandle connection) {
  WSConnector::onOpen(connection);
  lookTimer_.cancel();
}

void WSWatchdogConnector::onClose(ConnectionHandle connection) {
  WSConnector::onClose(connection);
  // The loop may be sitting in either pause, so both are cancelled and the redial need not wait.
  cancelRetryWait();
  lookTimer_.cancel();
  notifyClosed();
}

void WSWatchdogConnector::stop() {
  if (stopped_.exchange(true)) {
    if (log_->is_enabled(logger::trace)) log_->trace("already stopped");
    return;
  }
  if (log_->is_enabled(logger::trace)) log_->trace("stopping...");
  // Set before the timers are cancelled, so that a loop woken by a cancel sees the flag and leaves
  // instead of dialling again.
  setStopRequested(true);
  cancelRetryWait();
  lookTimer_.cancel();
  if (threadsStarted()) {
    endPerpetual();
    disconnect();
  }
  if (waitForLoopEnd(kThreadStopWait)) {
    if (log_->is_enabled(logger::trace)) log_->trace("all network threads stopped");
  } else {
    if (log_->is_enabled(logger::error)) log_->error("network threads failed to stop");
    stopIoService();
  }
  if (joinLoop() && log_->is_enabled(logger::trace)) log_->trace("Joined _websocketThread");
  if (endIo(kCloseWait) && log_->is_enabled(logger::trace)) log_->trace("Joined _asioThread");
  // Comes after the I/O has been ended, so that what the closing link still queued is delivered
  // too.
  finishDeliveries();
  if (log_->is_enabled(logger::trace)) log_->trace("stopped");
}
