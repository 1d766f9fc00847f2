/*
 * Connects user commands arriving through the notifier with the remote command channel and with
 * local services such as log clearing. start hooks up the handlers, and guarded wraps them so that
 * a failure ends in a log line and a report. Quitting takes two steps: onQuit sends a request and
 * returns, and onShutdownResponse later finishes the work and answers the original message.
 * initialize has to come before start, since it makes the registration that the shutdown answer
 * uses. stop removes the handlers, while gate_ covers callbacks that can still come after it.
 */
#include "modules/SystemCommandUserController.h"

#include "http/TransferConfigMask.h"

#include <json/json.h>

#include "common/AutoLaunchRegistration.h"
#include "common/WinTaskSchedulerRegistration.h"
#include "config/IJsonConfig.h"
#include "config/JsonValueHelper.h"
#include "modules/IMsgProvider.h"
#include "modules/IRemoteCmdChannel.h"
#include "modules/base/IUiFailureReport.h"
#include "modules/base/ServiceContainer.h"

namespace {

// The payload for a log line: a JSON text on one line with its secrets masked, anything else (a
// messaging peer's text) by its length and the place where it stops being JSON.
std::string describePayload(const std::string& payload) {
  Json::Value value;
  std::string failure;
  if (!JsonValueHelper::parseText(payload, value, false, failure)) return failure;
  return TransferConfigMask::mask(JsonValueHelper::compactText(value));
}

}  // namespace

SystemCommandUserController::SystemCommandUserController()
    : SystemCommandUserController([] { return createAutoLaunchRegistration(); }) {}

SystemCommandUserController::SystemCommandUserController(RegistrationFactory registrationFactory)
    : registrationFactory_(std::move(registrationFactory)),
      log_(logger::get_logger("SystemCommandUserController")) {}

SystemCommandUserController::~SystemCommandUserController() {
  // A controller destroyed while subscribed leaves first (unsubscribing waits for a running handler).
  if (started_) {
    // stop throws when a service is no longer registered; an exception leaving a destructor would
    // end the process, and the gate still has to be closed below.
    try {
      stop();
    } catch (const std::exception&) {
    }
  }
  // Answers still on their way find the gate closed; one that runs now is waited for.
  gate_->close();
}

void SystemCommandUserController::initialize() { autoLaunch_ = registrationFactory_(); }

void SystemCommandUserController::start() {
  if (started_) return;
  // Both services are looked up before anything is subscribed, so a missing one makes start throw
  // with nothing to undo.
  IEventNotifier* notifier = ServiceContainer::resolve<IEventNotifier>();
  IRemoteCmdChannel* channel = ServiceContainer::resolve<IRemoteCmdChannel>();
  auto subscribe = [&](UserCommandType type, const char* what, void (SystemCommandUserController::*handler)(
                                                                    const UserCommandMessage&)) {
    // The stored lambda outlives start, so it copies this, what and handler instead of referring
    // to locals; what is copied as a pointer and has to be a string literal or live as long.
    return notifier->subscribe(type, [this, what, handler](UserCommandMessage& message) {
      guarded(what, [&] { (this->*handler)(message); });
    });
  };
  quitSubscription_ = subscribe(QUIT, "Quit", &SystemCommandUserController::onQuit);
  debugModeSubscription_ = subscribe(DEBUG_MODE, "Debug Mode", &SystemCommandUserController::onDebugMode);
  clearLogsSubscription_ = subscribe(CLEAR_LOGS, "Clear Logs", &SystemCommandUserController::onClearLogs);
  saveLogsSubscription_ = subscribe(SAVE_LOGS, "Save Logs", &SystemCommandUserController::onSaveLogs);
  networkChangedSubscription_ =
      subscribe(NETWORK_IP_CHANGED, "Network ip changed", &SystemCommandUserController::onNetworkChanged);
  // The channel runs a handler on a thread of its own, which may outlast the unregistering: the gate
  // keeps it off a controller that has gone.
  channel->registerCommandHandler(CommandNames::MAINTENANCE_SHUTDOWN,
                                  [this, gate = gate_](std::shared_ptr<CommandRequest> request) {
                                    gate->run([&] {
                                      guarded("maintenance_shutdown", [&] { onMaintenanceShutdown(request); });
                                    });
                                  });
  started_ = true;
}

void SystemCommandUserController::stop() {
  if (!started_) return;
  started_ = false;
  IEventNotifier* notifier = ServiceContainer::resolve<IEventNotifier>();
  notifier->unsubscribe(quitSubscription_);
  notifier->unsubscribe(networkChangedSubscription_);
  notifier->unsubscribe(debugModeSubscription_);
  notifier->unsubscribe(clearLogsSubscription_);
  notifier->unsubscribe(saveLogsSubscription_);
  ServiceContainer::resolve<IRemoteCmdChannel>()->unregisterCommandHandler(CommandNames::MAINTENANCE_SHUTDOWN);
}

// Only exceptions derived from std::exception are caught. The gate is not consulted here: callers
// whose callback may outlive the controller enter it first.
void SystemCommandUserController::guarded(const char* what, const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    if (log_->is_enabled(logger::error)) log_->error("Failed to handle ", what, ": ", e.what());
    // The request came from the user interface, which is not waiting on this thread: it is told too.
    if (ServiceContainer::isRegistered<IUiFailureReport>())
      ServiceContainer::resolve<IUiFailureReport>()->report(std::string(what) + ": " + e.what());
  }
}

void SystemCommandUserController::onQuit(const UserCommandMessage& message) {
  auto request = std::make_shared<CommandRequest>();
  request->setCommandName(CommandNames::SHUTDOWN);
  // The answer comes through a callback that may run after this handler has returned, so it owns a
  // copy of the message. It also owns a share of the gate, which can therefore be asked without
  // touching the controller.
  ServiceContainer::resolve<IRemoteCmdChannel>()->sendRequest(
      request, [this, gate = gate_, quit = message](std::shared_ptr<CommandResponse> response) {
        gate->run([&] { guarded("the shutdown response", [&] { onShutdownResponse(response, quit); }); });
      });
}

void SystemCommandUserController::onShutdownResponse(std::shared_ptr<CommandResponse> response,
                                                     const UserCommandMessage& quitMessage) {
  UserCommandMessage reply = quitMessage;
  // The status is passed on whatever it is; the branches below add side effects or an error text.
  // For an answer that is neither OK nor TIMEOUT, only the status differs from the quit message.
  reply.setStatus(response->getStatus());
  if (response->getStatus() == CommandStatus::OK) {
    // autoLaunch_ is null before initialize or when the factory returned nothing; the quit then
    // goes on without it.
    if (autoLaunch_ && autoLaunch_->exists()) {
      if (log_->is_enabled(logger::info))
        log_->info("Disabling auto-launch mechanism because the App was quit from the menu");
      autoLaunch_->disable();
    }
    ServiceContainer::resolve<IMsgProvider>()->leaveAllSessions();
  } else if (response->getStatus() == CommandStatus::TIMEOUT) {
    // With an API port of 8123 the text reads "localhost port 8123. Please see"; the port is
    // looked up only in this case.
    reply.setValue("quitError",
                   "Tessarin App websocket connection is in a bad state - cannot communicate via localhost port " +
                       std::to_string(ServiceContainer::resolve<IJsonConfig>()->getApiPort()) +
                       ". Please see the Tessarin App Troubleshooting docs for more information");
  }
  // Sent last: a step above that throws leaves out the reply, and guarded logs and reports the
  // failure instead.
  ServiceContainer::resolve<IEventNotifier>()->sendResponse(reply);
}

void SystemCommandUserController::onDebugMode(const UserCommandMessage&) { debugModeService_.toggleDebugMode(); }

void SystemCommandUserController::onClearLogs(const UserCommandMessage&) { clearLogService_.run(); }

void SystemCommandUserController::onSaveLogs(const UserCommandMessage&) { compressLogService_.compressLogs(); }

void SystemCommandUserController::onNetworkChanged(const UserCommandMessage& message) {
  if (log_->is_enabled(logger::debug))
    log_->debug("SystemCommandUserController detects network changed: ", describePayload(message.getPayload()));
  auto request = std::make_shared<CommandRequest>();
  request->setCommandName(CommandNames::NETWORK_CHANGED);
  // This callback uses only its own copy of the logger, never the controller, so it needs no gate.
  ServiceContainer::resolve<IRemoteCmdChannel>()->sendRequest(
      request, [log = log_](std::shared_ptr<CommandResponse> response) {
        if (log->is_enabled(logger::debug)) log->debug("Remote command channel response: ", response->getStatus());
      });
}

void SystemCommandUserController::onMaintenanceShutdown(std::shared_ptr<CommandRequest> request) {
  auto response = std::make_shared<CommandResponse>(request);
  response->setStatus(CommandStatus::OK);
  // The answer goes out before the publish, so it does not depend on what the subscribers do. If
  // sending it throws, nothing is published.
  ServiceContainer::resolve<IRemoteCmdChannel>()->sendResponse(response);
  UserCommandMessage message(MAINTENANCE_SHUTDOWN);
  message.setStatus(response->getStatus());
  ServiceContainer::resolve<IEventNotifier>()->publish(message);
}
