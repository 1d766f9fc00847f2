/*
 * Runs the watchdog's session over the link its connector provides. A connected notification leads
 * to a begin-session command, whose answer supplies the session id and moves the state on.
 * Incoming frames go by type to the handlers registered in the constructor, which pass quit,
 * transfer and command frames to a callback, handler or channel, each guarded by its own mutex.
 * configure must come before start, because it installs the callbacks through which the connector
 * reaches this object; stop removes them.
 */
#include "watchdog/WSWatchdogMessageDispatcher.h"

#include <exception>

#include "common/AppEnvironment.h"
#include "config/JsonValueHelper.h"
#include "http/TransferConfigMask.h"
#include "logging/LogText.h"
#include "modules/Command.h"
#include "modules/IRemoteCmdChannel.h"
#include "modules/JsonConverter.h"
#include "portal/TransferEventMapper.h"

namespace {

// The frame as compact JSON text with its secrets masked, for an error line.
std::string maskedFrame(const Json::Value& frame) {
  return TransferConfigMask::mask(JsonValueHelper::compactLine(frame));
}

}  // namespace

WSWatchdogMessageDispatcher::WSWatchdogMessageDispatcher(const fileops::FilePath& executableFolder)
    : WSWatchdogMessageDispatcher(AppEnvironment::create(executableFolder)) {}

WSWatchdogMessageDispatcher::WSWatchdogMessageDispatcher(std::shared_ptr<AppEnvironment> environment)
    : connector_(std::make_shared<WSWatchdogConnector>(std::move(environment))),
      log_(logger::get_logger("WSWatchdogMessageDispatcher")) {
  registerHandler("session_event", [this](Json::Value& frame) { onSessionEstablished(frame); });
  registerHandler("system_status", [this](Json::Value& frame) { onSystemStatus(frame); });
  registerHandler("transfer_event", [this](Json::Value& frame) { onTransferEvent(frame); });
  registerHandler("rmtcmd", [this](Json::Value& frame) { handleCommandRequest(frame); });
  registerHandler("rmtresp", [this](Json::Value& frame) { handleCommandResponse(frame); });
}

WSWatchdogMessageDispatcher::~WSWatchdogMessageDispatcher() { stop(); }

void WSWatchdogMessageDispatcher::configure(std::uint16_t port, const std::string& analyticsUrl) {
  // These callbacks hold a plain this pointer, so they must be gone before the object is; stop
  // clears them, and the destructor calls stop.
  connector_->setConnectedCallback([this] { startSession(); });
  connector_->setMessageCallback([this](const WSConnector::MessagePtr& message) { onMessage(message); });
  connector_->configure(port, analyticsUrl);
}

void WSWatchdogMessageDispatcher::start() {
  // The sending worker starts first, so that it is ready when the first connection posts its
  // begin-session command.
  WSConnectorMessageDispatcher::start();
  connector_->start();
}

void WSWatchdogMessageDispatcher::stop() {
  // The sending worker ends while the connector still runs, so frames already queued can still go
  // out. The callbacks are removed before the connector stops, so closing the link on purpose is
  // not reported as a lost link.
  WSConnectorMessageDispatcher::stop();
  connector_->clearClosedCallback();
  connector_->clearConnectedCallback();
  connector_->clearMessageCallback();
  connector_->stop();
}

bool WSWatchdogMessageDispatcher::sendJson(const Json::Value& value) { return connector_->sendJson(value); }

void WSWatchdogMessageDispatcher::startSession() {
  // Once per connection: the loop may report a connection again before this moved its state on, and a
  // report can arrive after its connection has closed.
  if (!connector_->setStatusIf(CONNECTED, BEGINNING_SESSION)) return;
  if (log_->is_enabled(logger::debug)) log_->debug("trying to start session with TessarinClient");
  AgentCommand begin(AgentCommandNames::BEGIN_SESSION);
  begin.setParam("session_name", SessionNames::WATCHDOG);
  // By now the state is BEGINNING_SESSION, the one from which onSessionEstablished moves it on
  // when the answer arrives.
  post(begin);
}

void WSWatchdogMessageDispatcher::onSessionEstablished(const Json::Value& frame) {
  const std::shared_ptr<SessionEvent> event = JsonConverter<SessionEvent>().parse(frame);
  if (!event || event->getState() != SessionEvent::BEGUN) return;
  if (log_->is_enabled(logger::info)) log_->info("Session established with TessarinClient");
  setSessionId(event->getSessionId());
  // Takes effect only while the state is still BEGINNING_SESSION, so an answer handled after its
  // link went down does not overwrite the later state.
  connector_->setStatusIf(BEGINNING_SESSION, SESSION_IN_PROGRESS);
}

void WSWatchdogMessageDispatcher::onSystemStatus(const Json::Value& frame) {
  const std::shared_ptr<SystemStatusEvent> event = JsonConverter<SystemStatusEvent>().parse(frame);
  if (!event || event->getStatus() != SystemStatusEvent::SHUT_DOWN) return;
  if (log_->is_enabled(logger::debug)) log_->debug("Got quit event");
  // The client closes the link next: that close is part of the quit, never a lost link.
  clearLinkClosedCallback();
  std::lock_guard<std::mutex> lock(quitMutex_);
  if (quitCallback_) quitCallback_();
}

void WSWatchdogMessageDispatcher::onTransferEvent(const Json::Value& frame) {
  std::shared_ptr<AppTransferEvent> event = JsonConverter<AppTransferEvent>().parse(frame);
  if (!event) return;
  std::lock_guard<std::mutex> lock(handlerMutex_);
  if (transferEventHandler_) transferEventHandler_->handleEvent(std::move(event));
}

void WSWatchdogMessageDispatcher::handleCommandRequest(const Json::Value& frame) {
  handOverCommand(frame, AgentCommandNames::REMOTE_COMMAND, "request",
                  [](IRemoteCmdChannel& channel, std::string text) {
                    channel.onRecvRequest(std::make_shared<CommandRequest>(text));
                  });
}

void WSWatchdogMessageDispatcher::handleCommandResponse(const Json::Value& frame) {
  handOverCommand(frame, AgentCommandNames::REMOTE_RESPONSE, "response",
                  [](IRemoteCmdChannel& channel, std::string text) {
                    channel.onRecvResponse(std::make_shared<CommandResponse>(text));
                  });
}

// Shared path of both command directions: type names the command in the trace line, what names it
// in the error line, and entry wraps the payload in the right envelope and calls the channel.
// Without a channel the command is dropped silently. The try block spans every step, so a
// std::exception from reading the payload, building the envelope or the channel itself ends in one
// error line and does not reach the frame routing.
void WSWatchdogMessageDispatcher::handOverCommand(const Json::Value& frame, const char* type, const char* what,
                                                  const CommandEntry& entry) {
  try {
    const std::string payload = frame["payload"].asString();
    std::lock_guard<std::mutex> lock(channelMutex_);
    if (!commandChannel_) return;
    if (log_->is_enabled(logger::trace)) log_->trace("handling ", type, ", msg:", logger::escaped(TransferConfigMask::mask(payload)));
    entry(*commandChannel_, payload);
  } catch (const std::exception& e) {
    if (log_->is_enabled(logger::error))
      log_->error("Failed to handle command ", what, ": ", maskedFrame(frame), ". Error: ", e.what());
  }
}

void WSWatchdogMessageDispatcher::setLinkClosedCallback(Callback callback) {
  // Kept in the connector rather than here, so no mutex of this class guards it.
  connector_->setClosedCallback(std::move(callback));
}

void WSWatchdogMessageDispatcher::clearLinkClosedCallback() { connector_->clearClosedCallback(); }

void WSWatchdogMessageDispatcher::setQuitCallback(Callback callback) {
  std::lock_guard<std::mutex> lock(quitMutex_);
  quitCallback_ = std::move(callback);
}

void WSWatchdogMessageDispatcher::clearQuitCallback() { setQuitCallback(nullptr); }

void WSWatchdogMessageDispatcher::setTransferEventHandler(std::shared_ptr<TransferEventMapper> handler) {
  std::lock_guard<std::mutex> lock(handlerMutex_);
  transferEventHandler_ = std::move(handler);
}

void WSWatchdogMessageDispatcher::clearTransferEventHandler() { setTransferEventHandler(nullptr); }

void WSWatchdogMessageDispatcher::setCommandChannel(std::shared_ptr<IRemoteCmdChannel> channel) {
  std::lock_guard<std::mutex> lock(channelMutex_);
  // If this object was the old channel's last owner, the channel is destroyed here with
  // channelMutex_ held, so its destructor must not call back into setCommandChannel or
  // clearCommandChannel.
  commandChannel_ = std::move(channel);
}

void WSWatchdogMessageDispatcher::clearCommandChannel() { setCommandChannel(nullptr); }
