/*
 * Runs the connector's reconnect loop and ends it in two phases. stop only sets the flag and wakes
 * the waits; cleanup then waits for the loop, joins the threads and finishes the deliveries. The
 * loop leaves only through the stop flag, so cleanup relies on stop having run.
 */
#include "modules/WSUserConnector.h"

#include "config/IJsonConfig.h"
#include "modules/base/ServiceContainer.h"

namespace {

constexpr std::chrono::seconds kThreadWait(1);

}  // namespace

WSUserConnector::WSUserConnector(std::shared_ptr<AppEnvironment> environment)
    : WSRedialingConnector(std::move(environment), logger::get_logger("WSUserConnector")),
      log_(logger::get_logger("WSUserConnector")) {}

WSUserConnector::~WSUserConnector() {
  // An owner that skipped stop and cleanup would leave threads running on a destroyed object.
  if (threadsStarted()) {
    // The order matters: cleanup joins the loop, which ends only once stop has set the flag.
    stop();
    cleanup();
  }
}

std::uint16_t WSUserConnector::port() { return ServiceContainer::resolve<IJsonConfig>()->getApiPort(); }

void WSUserConnector::loadSettings() { setAnalyticsUrl(ServiceContainer::resolve<IJsonConfig>()->getAnalyticsUrl()); }

void WSUserConnector::onClose(ConnectionHandle connection) {
  WSConnector::onClose(connection);
  notifyClosed();
}

void WSUserConnector::initialize() { initEndpoint(); }

void WSUserConnector::start() { startThreads(); }

void WSUserConnector::runLoop() {
  log_->trace("websocket thread is running...");
  setStatus(NOT_CONNECTED);
  while (!stopRequested()) {
    loopStep();
    pauseBeforeRetry();
  }
  endPerpetual();
  disconnect();
  log_->trace("websocket thread stopped");
}

void WSUserConnector::stop() {
  log_->trace("stopping WSAgentInterface...");
  // Set before the wake-ups: a loop woken earlier would find the flag clear and go round again.
  setStopRequested(true);
  interruptWait();
  cancelRetryWait();
  log_->trace("stopped WSAgentInterface");
}

void WSUserConnector::cleanup() {
  log_->trace("cleaning up...");
  if (waitForLoopEnd(kThreadWait)) {
    log_->trace("all network threads stopped");
  } else {
    if (threadsStarted()) stopIoService();
    if (waitForLoopEnd(kThreadWait)) {
      log_->trace("all network threads stopped");
    } else {
      log_->error("network threads failed to stop");
    }
  }
  joinLoop();
  endIo(kThreadWait);
  // Last, because the joined threads can no longer add notifications.
  finishDeliveries();
}
