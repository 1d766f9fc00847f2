#pragma once
// AgentWinApp: the transfer client's application object. run() starts the process controller, sleeps
// on a manual-reset stop event until a system command ends the run, and finalizes the controller;
// after a Restart command it starts a fresh module set on the same controller (the transfer SDK
// library is not initialised again) and waits again.
//
// System commands arrive on the process-wide list EventSubscriberList<SystemCommand>, on the buses'
// delivery thread: Restart (0) asks for a restart and sets the event, Shutdown (3) sets it, Pause and
// Resume do nothing. requestShutdown does what Shutdown does, from any thread, also while no bus runs.
//
// Guarantees: the subscription is removed (and a delivery in progress has returned) before the stop
// event is released, so a late command never reaches a released event. A failed initialize or start
// is logged as one error line, the controller is finalized and run() answers 1; a failed finalize also
// answers 1. The stop event is read and replaced under a mutex of its own.
//
// Log pruning: once the controller has started, two LogPruneService threads delete the log files
// older than 7 days of the logs folder and of the transfer logs folder, at once and then every
// "log-prune-check-hrs" (read from the registered IJsonConfig); a failure to start them is logged
// ("Failed to start log file pruners. Log files may accumulate forever. ") and the run goes on.
// cleanAll stops and joins them after the controller's finalize, also when that threw.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "client/LogPruneService.h"
#include "client/ProcessControllerServer.h"
#include "common/FilePath.h"
#include "logging/Logger.h"
#include "modules/IEventHandler.h"
#include "modules/SystemCommand.h"
#include "platform/ManualResetEvent.h"

namespace client {

class AgentWinApp {
 public:
  AgentWinApp(const std::string& programName, const fileops::FilePath& logsFolder,
              const fileops::FilePath& transferLogsFolder, const fileops::FilePath& executableFolder,
              std::unique_ptr<ProcessControllerServer> controller = nullptr);
  virtual ~AgentWinApp();
  AgentWinApp(const AgentWinApp&) = delete;
  AgentWinApp& operator=(const AgentWinApp&) = delete;

  // The whole run, on the main thread: 0 when it ended on a Shutdown, 1 on a failure.
  int run();
  void onSystemCommand(const SystemCommand& command);
  void requestShutdown();
  // Only notes the request: no restart follows the current run, and a run still to start ends at once.
  void noteShutdownRequested() { shutdownRequested_.store(true); }

  ProcessControllerServer& controller() { return *controller_; }

  static constexpr std::uint16_t kPrunerRetentionDays = 7;

 protected:
  // Creates the event, subscribes, initializes and starts the controller; false on a failure.
  virtual bool startUp();
  // Unsubscribes, releases the event, finalizes the controller; false when that failed.
  virtual bool cleanAll();

 private:
  void signalStop();
  void unsubscribe();
  void startPruners();
  void stopPruners();

  std::unique_ptr<ProcessControllerServer> controller_;
  LoggerPtr appLog_;
  fileops::FilePath logsFolder_;
  fileops::FilePath transferLogsFolder_;
  std::mutex eventMutex_;  // guards stopEvent_
  std::shared_ptr<platform::ManualResetEvent> stopEvent_;
  std::atomic<bool> restartRequested_{false};
  std::atomic<bool> shutdownRequested_{false};
  EventHandlerId systemCommandSubscription_ = 0;
  std::shared_ptr<LogPruneService> logsPruner_;
  std::shared_ptr<LogPruneService> transferLogsPruner_;
};

}  // namespace client
