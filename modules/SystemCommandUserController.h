#pragma once
// SystemCommandUserController: the user process's module that turns the desktop user interface's
// system requests into actions and local-link commands, and the transfer client's maintenance shutdown
// into a message for the user interface.
//
//   "Quit" (user command)               sends "shutdown" to the transfer client. Answered "ok": the
//                                       auto-launch task is switched off (when it exists) and the web
//                                       page's messaging sessions leave. Answered "timeout": the reply
//                                       carries "quitError" naming the local-link port, and nothing
//                                       else changes (a client that did not answer may be busy and
//                                       still running, so auto-launch stays). Any other answer only
//                                       travels back. The reply is the "Quit" message (same id) with the
//                                       answer's status, handed to IEventNotifier::sendResponse.
//   "Debug Mode", "Clear Logs",         the debug-mode switch, log clearing, log archive.
//   "Save Logs"
//   "Network ip changed"                sends "network_changed"; its answer is only logged.
//   "maintenance_shutdown" (command)    answers "ok" at once, then publishes the user command
//                                       "Maintenance shutdown" with status "ok".
//
// start subscribes the five user commands and registers the command handler; stop (or the destructor,
// while the notifier and the channel are still registered) removes them, after
// which nothing reaches the controller from the notifier or the channel and it sends nothing. Answers
// to requests sent before the stop still arrive (the channel keeps a callback up to its time-out): they
// hold the controller through a gate that the destructor closes, so an answer after the controller has
// gone is dropped, and the destructor waits for one that is running.
//
// The notifier, the channel, the configuration and the messaging provider are looked up in the
// ServiceContainer each time they are used; a missing one throws std::out_of_range
// "invalid map<K, T> key" (from a phase: the phase fails; from a handler: the handler ends, logged).
// A handler that fails (a debug-mode switch whose configuration cannot be written, ...) logs "Failed to
// handle <command>: <what>" and, when an IUiFailureReport is registered, reports "<command>: <what>"
// to it, so that the user interface that asked hears of it.
// No lock of its own: the fields are written by initialize and start before any handler runs.

#include <functional>
#include <memory>
#include <string>

#include "config/DebugModeService.h"
#include "logging/Logger.h"
#include "logging/files/ClearLogService.h"
#include "logging/files/CompressLogService.h"
#include "modules/Command.h"
#include "modules/DeliveryGate.h"
#include "modules/base/IEventNotifier.h"
#include "modules/base/IProcessModule.h"

class AutoLaunchRegistration;

class SystemCommandUserController : public IProcessModule {
 public:
  using RegistrationFactory = std::function<std::shared_ptr<AutoLaunchRegistration>()>;

  // The auto-launch registration of the registered application folder (createAutoLaunchRegistration).
  SystemCommandUserController();
  explicit SystemCommandUserController(RegistrationFactory registrationFactory);
  ~SystemCommandUserController() override;

  std::string getModuleName() override { return "SystemCommandUserController"; }
  void initialize() override;
  void start() override;
  void stop() override;
  void cleanup() override {}

  void onQuit(const UserCommandMessage& message);
  void onDebugMode(const UserCommandMessage& message);
  void onClearLogs(const UserCommandMessage& message);
  void onSaveLogs(const UserCommandMessage& message);
  // The "Network ip changed" command; its payload is the messaging message that reported it.
  void onNetworkChanged(const UserCommandMessage& message);
  void onMaintenanceShutdown(std::shared_ptr<CommandRequest> request);
  void onShutdownResponse(std::shared_ptr<CommandResponse> response, const UserCommandMessage& quitMessage);

 private:
  // Runs `handler` with its exceptions logged, unless the controller has gone.
  void guarded(const char* what, const std::function<void()>& handler);

  RegistrationFactory registrationFactory_;
  std::shared_ptr<AutoLaunchRegistration> autoLaunch_;
  LoggerPtr log_;
  SubscriptionId quitSubscription_;
  SubscriptionId debugModeSubscription_;
  SubscriptionId clearLogsSubscription_;
  SubscriptionId saveLogsSubscription_;
  SubscriptionId networkChangedSubscription_;
  bool started_ = false;
  DebugModeService debugModeService_;
  ClearLogService clearLogService_;
  CompressLogService compressLogService_;
  // Shared with every callback and handler the controller hands out; closed by the destructor.
  std::shared_ptr<modules::DeliveryGate> gate_ = std::make_shared<modules::DeliveryGate>();
};
