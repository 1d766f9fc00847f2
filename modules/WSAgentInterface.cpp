/*
 * Ties the connector's notifications and frames to the session, transfer, status, command and
 * interactive handlers of the process. The constructor registers one handler per frame type,
 * initialize hooks the connector's callbacks to this object, and start opens the way for traffic.
 * A new connection makes onConnected post "begin_session"; the answer comes back through
 * onSessionEvent, which stores the id and advances the state. Handlers set by the user interface
 * are called under the same locks that guard their replacement.
 */
#include "modules/WSAgentInterface.h"

#include <stdexcept>

#include "common/AppEnvironment.h"
#include "common/Base64Codec.h"
#include "http/TransferConfigMask.h"
#include "modules/Command.h"
#include "modules/IRemoteCmdChannel.h"
#include "modules/ISessionEventHandler.h"
#include "modules/ISystemStatusEventHandler.h"
#include "modules/ITransferEventDelegator.h"
#include "modules/JsonConverter.h"
#include "modules/base/ServiceContainer.h"

WSAgentInterface::WSAgentInterface(const fileops::FilePath& basePath)
    : WSAgentInterface(AppEnvironment::create(basePath)) {}

WSAgentInterface::WSAgentInterface(std::shared_ptr<AppEnvironment> environment)
    : connector_(std::make_shared<WSUserConnector>(std::move(environment))),
      log_(logger::get_logger("WSAgentInterface")) {
  // Registered in the constructor, so the routes exist before initialize lets the connector
  // deliver a frame. The functions capture this object and must not be called after it is gone.
  registerHandler("session_event", [this](Json::Value& frame) { onSessionEvent(frame); });
  registerHandler("transfer_event", [this](Json::Value& frame) { onTransferEvent(frame); });
  registerHandler("transfer_progress_event", [this](Json::Value& frame) { onProgressEvent(frame); });
  registerHandler("system_status", [this](Json::Value& frame) { onSystemStatusFrame(frame); });
  // On a frame without "payload", JsonCpp yields a null value whose text is empty, so the command
  // handler gets empty text; an object or array there makes asString throw.
  registerHandler("rmtcmd", [this](Json::Value& frame) { onCommandRequest(frame["payload"].asString()); });
  registerHandler("rmtresp", [this](Json::Value& frame) { onCommandResponse(frame["payload"].asString()); });
  registerHandler("interactive_request", [this](Json::Value& frame) { onInteractiveRequest(frame); });
}

WSAgentInterface::~WSAgentInterface() {
  // The connector's threads and deliveries end before the handlers they call go.
  WSConnectorMessageDispatcher::stop();
  // connector() hands out shared ownership, so the connector may outlive this object; callbacks
  // that capture this must not stay in it.
  connector_->clearConnectedCallback();
  connector_->clearClosedCallback();
  connector_->clearMessageCallback();
  connector_->stop();
  connector_->cleanup();
}

void WSAgentInterface::initialize() {
  // Set before the connector is initialized, so that it has no chance to notify without a
  // receiver.
  connector_->setConnectedCallback([this] { onConnected(); });
  connector_->setClosedCallback([this] { onClosed(); });
  connector_->setMessageCallback([this](const WSConnector::MessagePtr& message) { onMessage(message); });
  connector_->initialize();
}

void WSAgentInterface::start() {
  // The dispatcher starts before the connector, so it is already started when a new connection
  // makes onConnected post its frame.
  WSConnectorMessageDispatcher::start();
  connector_->start();
}

void WSAgentInterface::stop() {
  WSConnectorMessageDispatcher::stop();
  connector_->clearConnectedCallback();
  connector_->clearClosedCallback();
  connector_->clearMessageCallback();
  connector_->stop();
}

void WSAgentInterface::cleanup() { connector_->cleanup(); }

bool WSAgentInterface::sendJson(const Json::Value& value) { return connector_->sendJson(value); }

// If one connection is notified twice, the first call finds CONNECTED and posts; the second finds
// BEGINNING_SESSION and returns without a second request.
void WSAgentInterface::onConnected() {
  // Only for a connection that is still open and has no session on its way: the connector's loop may
  // notify a connection twice, or after it has closed.
  if (!connector_->setStatusIf(CONNECTED, BEGINNING_SESSION)) return;
  log_->debug("trying to start session with TessarinClient");
  AgentCommand begin("begin_session");
  begin.setParam("session_name", SessionNames::USER);
  post(begin);
}

// Reports on every close notification, even if no session had begun on that connection; the id is
// then whatever the link last held.
void WSAgentInterface::onClosed() {
  log_->info("Session ended with TessarinClient");
  reportSessionEvent(SessionEvent(SessionEvent::ENDED, sessionId()));
}

void WSAgentInterface::onSessionEvent(const Json::Value& frame) {
  const std::shared_ptr<SessionEvent> event = JsonConverter<SessionEvent>().parse(frame);
  // Frames that do not parse or carry another state are dropped, so an "ended" sent by the client
  // is not passed on; that report comes from onClosed.
  if (!event || event->getState() != SessionEvent::BEGUN) return;
  log_->info("Session established with TessarinClient");
  // The id is stored before the state moves, so code that sees SESSION_IN_PROGRESS finds the new
  // id. The result of setStatusIf is not used: the event is reported even if the connection has
  // closed meanwhile and the state stays as it was.
  setSessionId(event->getSessionId());
  connector_->setStatusIf(BEGINNING_SESSION, SESSION_IN_PROGRESS);
  reportSessionEvent(*event);
}

void WSAgentInterface::reportSessionEvent(const SessionEvent& event) {
  // Held during the call, so setting or removing the handler waits for a running call to end;
  // after that the old handler is not called again through this link.
  std::lock_guard<std::mutex> lock(handlerLock_);
  if (sessionEventHandler_) sessionEventHandler_->handleSessionEvent(event);
}

void WSAgentInterface::onTransferEvent(const Json::Value& frame) {
  if (auto event = JsonConverter<AppTransferEvent>().parse(frame)) transferEventDelegator()->dispatchEvent(event);
}

void WSAgentInterface::onProgressEvent(const Json::Value& frame) {
  if (auto event = JsonConverter<AppTransferProgressEvent>().parse(frame))
    transferEventDelegator()->dispatchEvent(event);
}

void WSAgentInterface::onSystemStatusFrame(const Json::Value& frame) {
  if (auto event = JsonConverter<SystemStatusEvent>().parse(frame)) onSystemStatus(*event);
}

void WSAgentInterface::onSystemStatus(const SystemStatusEvent& event) {
  // The same lock as for session events, so the two user-interface handlers never run at the same
  // time.
  std::lock_guard<std::mutex> lock(handlerLock_);
  if (systemStatusHandler_) systemStatusHandler_->handleSystemStatusEvent(event);
}

void WSAgentInterface::onCommandRequest(const std::string& text) {
  // The level is tested first because masking the whole text is work wasted when trace is off; the
  // unmasked text goes only to the channel.
  if (log_->is_enabled(logger::trace)) log_->trace("handling rmtcmd ", TransferConfigMask::mask(text));
  ServiceContainer::resolve<IRemoteCmdChannel>()->onRecvRequest(std::make_shared<CommandRequest>(text));
}

void WSAgentInterface::onCommandResponse(const std::string& text) {
  if (log_->is_enabled(logger::trace)) log_->trace("handling rmtresp ", TransferConfigMask::mask(text));
  ServiceContainer::resolve<IRemoteCmdChannel>()->onRecvResponse(std::make_shared<CommandResponse>(text));
}

void WSAgentInterface::onInteractiveRequest(const Json::Value& frame) {
  // Every std::exception raised here, the callback's own included, ends in the debug line below
  // and does not reach the dispatcher.
  try {
    const Json::Value& payload = frame["payload"];
    // A missing or non-string payload is replaced by empty text, because asString would throw on
    // an object or array.
    const std::string decoded = Base64Codec().decodeToString(payload.isString() ? payload.asString() : "");
    // Thrown just to reach the catch below, so the callback never receives an empty message.
    if (decoded.empty()) throw std::runtime_error("cannot decode the message.");
    std::lock_guard<std::mutex> lock(callbackLock_);
    if (interactiveRequestCallback_) interactiveRequestCallback_(decoded);
  } catch (const std::exception& e) {
    if (log_->is_enabled(logger::debug)) log_->debug(e.what());
  }
}

ITransferEventDelegator* WSAgentInterface::transferEventDelegator() {
  // Looked up for each event and not cached; being virtual, it also lets a subclass supply another
  // delegator.
  return ServiceContainer::resolve<ITransferEventDelegator>();
}

void WSAgentInterface::setSessionEventHandler(ISessionEventHandler* handler) {
  std::lock_guard<std::mutex> lock(handlerLock_);
  sessionEventHandler_ = handler;
}

// Null stands for "no handler", which reportSessionEvent tests before it calls.
void WSAgentInterface::removeSessionEventHandler() { setSessionEventHandler(nullptr); }

void WSAgentInterface::setSystemStatusEventHandler(ISystemStatusEventHandler* handler) {
  std::lock_guard<std::mutex> lock(handlerLock_);
  systemStatusHandler_ = handler;
}

void WSAgentInterface::removeSystemStatusEventHandler() { setSystemStatusEventHandler(nullptr); }

void WSAgentInterface::setInteractiveRequestCallback(InteractiveRequestCallback callback) {
  std::lock_guard<std::mutex> lock(callbackLock_);
  interactiveRequestCallback_ = std::move(callback);
}

// nullptr becomes an empty std::function, which onInteractiveRequest tests; later requests are
// decoded and then dropped.
void WSAgentInterface::clearInteractiveRequestCallback() { setInteractiveRequestCallback(nullptr); }
