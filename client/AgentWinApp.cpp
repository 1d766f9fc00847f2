/*
 * Runs the process controller in rounds: start up, sleep on a stop event, clean up, then either
 * return or go round again. Commands and shutdown requests from other threads never tear anything
 * down themselves; they set a flag or the event, and the thread in run() does the work. The event
 * exists only between startUp and cleanAll, so a shutdown request made outside that span is
 * carried over by its atomic flag.
 */
#include "client/AgentWinApp.h"

#include <exception>

#include "config/IJsonConfig.h"
#include "modules/EventSubscriberList.h"
#include "modules/base/ServiceContainer.h"

namespace client {

AgentWinApp::AgentWinApp(const std::string& programName, const fileops::FilePath& logsFolder,
                         const fileops::FilePath& transferLogsFolder, const fileops::FilePath& executableFolder,
                         std::unique_ptr<ProcessControllerServer> controller)
    : controller_(controller ? std::move(controller) : std::make_unique<ProcessControllerServer>(programName)),
      appLog_(logger::get_logger("AgentWinApp")),
      logsFolder_(logsFolder),
      transferLogsFolder_(transferLogsFolder) {
  controller_->setCurrentAppBasePath(executableFolder);
}

// Repeats the parts of cleanAll that may still be open. The subscription goes before the
// controller because its handler captures this object.
AgentWinApp::~AgentWinApp() {
  stopPruners();
  transferLogsPruner_.reset();
  logsPruner_.reset();
  unsubscribe();
  controller_.reset();
}

int AgentWinApp::run() {
  for (;;) {
    if (!startUp()) {
      cleanAll();
      return 1;
    }
    std::shared_ptr<platform::ManualResetEvent> event;
    {
      std::lock_guard<std::mutex> lock(eventMutex_);
      // The copy keeps the event alive during the wait, and the mutex is free again by then;
      // signalStop needs it to wake this thread.
      event = stopEvent_;
    }
    event->wait();
    const bool cleaned = cleanAll();
    if (!cleaned) return 1;
    // Several Restart commands before the wake-up make one restart; a Shutdown wins over them.
    if (!restartRequested_.exchange(false) || shutdownRequested_.load()) return 0;
    appLog_->debug("Handle Restart Command");
  }
}

// A false return leaves the event and subscription in place; run() then calls cleanAll to remove
// them.
bool AgentWinApp::startUp() {
  appLog_->debug("Trying to start service[startUp]");
  {
    std::lock_guard<std::mutex> lock(eventMutex_);
    // A shutdown asked for while no event existed (between two runs) ends the next wait at once.
    stopEvent_ = std::make_shared<platform::ManualResetEvent>(shutdownRequested_.load());
  }
  // The new id stays in a local until unsubscribe() has used the old one from the member. After a
  // normal cleanAll the member is 0 and that call does nothing.
  const EventHandlerId id =
      EventSubscriberList<SystemCommand>::instance().subscribe([this](const SystemCommand& c) { onSystemCommand(c); });
  unsubscribe();
  systemCommandSubscription_ = id;

  if (controller_->initialize() != 0) {
    appLog_->error("Failed to initialize Processcontroller [startUp]");
    return false;
  }
  if (controller_->start() != 0) {
    appLog_->error("Failed to start Processcontroller [startUp]");
    return false;
  }
  appLog_->trace("Processcontroller [startUp] Initialized");
  startPruners();
  return true;
}

void AgentWinApp::startPruners() {
  try {
    const auto period = static_cast<std::int32_t>(ServiceContainer::resolve<IJsonConfig>()->getLogPruneCheckSecs());
    // Each pruner is stored before it is started, so stopPruners still reaches the first one if
    // the second throws.
    logsPruner_ = std::make_shared<LogPruneService>(logsFolder_, period, kPrunerRetentionDays);
    logsPruner_->start();
    transferLogsPruner_ = std::make_shared<LogPruneService>(transferLogsFolder_, period, kPrunerRetentionDays);
    transferLogsPruner_->start();
  } catch (const std::exception& e) {
    appLog_->error("Failed to start log file pruners. Log files may accumulate forever. ", e.what());
  }
}

void AgentWinApp::stopPruners() {
  // Each stop has its own try, so a failure in one doesn't leave the other running. The pointers
  // are kept, so the destructor calls stop again after cleanAll; stop must allow that.
  for (const auto& pruner : {logsPruner_, transferLogsPruner_}) {
    if (!pruner) continue;
    try {
      pruner->stop();
    } catch (const std::exception& e) {
      appLog_->error("Failed to stop a log file pruner: ", e.what());
    }
  }
}

// The result reflects finalize alone: a nonzero code or an exception gives false, while pruner
// errors are only logged.
bool AgentWinApp::cleanAll() {
  appLog_->trace("Received a stop event");
  // First the subscription, so that no command reaches the event once it is released.
  unsubscribe();
  {
    std::lock_guard<std::mutex> lock(eventMutex_);
    stopEvent_.reset();
  }
  bool finalized = false;
  try {
    finalized = controller_->finalize() == 0;
  } catch (const std::exception& e) {
    appLog_->error("Error in cleaning up Processcontroller[cleanAll] :", e.what());
  } catch (...) {
    appLog_->error("Error in cleaning up Processcontroller[cleanAll]");
  }
  stopPruners();
  return finalized;
}

void AgentWinApp::onSystemCommand(const SystemCommand& command) {
  switch (command.type) {
    case SystemCommand::Restart:
      // Stored before the signal, because run() reads the flag as soon as it wakes.
      restartRequested_.store(true);
      signalStop();
      break;
    case SystemCommand::Shutdown:
      appLog_->debug("Handle Shutdown Command");
      signalStop();
      break;
    default:
      break;
  }
}

void AgentWinApp::requestShutdown() {
  // Setting the flag first closes the gap with startUp: either startUp sees it and creates the
  // event already set, or signalStop finds the new event and sets it.
  shutdownRequested_.store(true);
  signalStop();
}

void AgentWinApp::signalStop() {
  std::lock_guard<std::mutex> lock(eventMutex_);
  if (stopEvent_) stopEvent_->set();
}

void AgentWinApp::unsubscribe() {
  // Zero means not subscribed, which lets startUp, cleanAll and the destructor all call this
  // without checking.
  if (systemCommandSubscription_ == 0) return;
  EventSubscriberList<SystemCommand>::instance().unsubscribe(systemCommandSubscription_);
  systemCommandSubscription_ = 0;
}

}  // namespace client
