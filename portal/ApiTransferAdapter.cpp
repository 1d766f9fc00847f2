/*
 * Takes the web page's requests by message context and publishes the answers through session
 * messaging. Depending on the context, a request goes to the user interface handler, the transfer
 * generator, the command formatter, the metadata controller on a background worker, or the event
 * notifier. start creates the worker pool before it subscribes, and stop unsubscribes before it
 * ends the pool, so requests do not arrive without workers in between. Callbacks hold a bare
 * pointer to the adapter, which must therefore outlive them.
 */
#include "portal/ApiTransferAdapter.h"

#include <exception>
#include <stdexcept>

#include "config/JsonValueHelper.h"
#include "logging/LogText.h"
#include "messaging/ISessionMessaging.h"
#include "messaging/MessageKeys.h"
#include "modules/base/ServiceContainer.h"
#include "modules/base/UserCommandKeys.h"
#include "portal/ApiCommandFormatter.h"
#include "portal/ApiEventHandler.h"
#include "portal/MetadataController.h"
#include "portal/PageEngineProperties.h"

using MessagingService::SessionMessage;

namespace {

constexpr const char* kCancelTransfer = "cancel_transfer";
constexpr const char* kSetBandwidth = "set_bandwidth";
// Code and text of the warning sent to the page when a property's value is refused; the property's
// name is passed beside them.
constexpr const char* kInvalidProperty = "PropertyException-INVALID_PROPERTY_VALUE";
constexpr const char* kInvalidPropertyMessage = "Property value is not allowed";

}  // namespace

ApiTransferAdapter::ApiTransferAdapter()
    : log_(logger::get_logger("ApiTransferAdapter")), commandFormatter_(std::make_shared<ApiCommandFormatter>()) {}

// Ends a pool that stop has not already taken, before the members its work uses are destroyed. The
// subscriptions are not taken out here, so a started adapter needs stop before its destruction.
ApiTransferAdapter::~ApiTransferAdapter() {
  std::shared_ptr<task_pool> pool;
  {
    std::lock_guard<std::mutex> lock(poolMutex_);
    pool.swap(pool_);
  }
  if (pool) {
    pool->clear();
    pool->stop();
    // A worker cannot join itself, so the wait is left out when the last owner lets go on a pool
    // thread.
    if (!pool->is_worker()) pool->join();
  }
}

ISessionMessaging& ApiTransferAdapter::messaging() const { return *ServiceContainer::resolve<ISessionMessaging>(); }

// Names a message in log lines by context and id, leaving out its content. Both are escaped
// because they come with the message.
std::string ApiTransferAdapter::describe(const SessionMessage& message) const {
  return logger::escaped(message.context) + " " + logger::escaped(message.messageid);
}

// The handler is not owned. forwardToUi holds the same lock during its call, so once this returns
// the previous handler is no longer in use and its owner may destroy it.
void ApiTransferAdapter::setApiEventHandler(ApiEventHandler* handler) {
  std::lock_guard<std::mutex> lock(uiMutex_);
  uiHandler_ = handler;
}

void ApiTransferAdapter::removeApiEventHandler() { setApiEventHandler(nullptr); }

void ApiTransferAdapter::sendResponse(const SessionMessage& message) {
  if (log_->is_enabled(logger::debug)) log_->debug("PUBLISH response message for: ", describe(message));
  messaging().publish(message);
}

void ApiTransferAdapter::sendAck(const SessionMessage& request) {
  sendResponse(formatter_.createResponseMsg(request, formatter_.formatGenericContent(MessageKeys::STATUS_SUCCESS, "")));
}

// The one table of served contexts: subscribeAll subscribes what it lists, so a new kind of
// request needs an entry here.
std::vector<std::pair<std::string, ApiTransferAdapter::Handler>> ApiTransferAdapter::contextHandlers() {
  const Handler ui = [this](const SessionMessage& m) { forwardToUi(m); };
  const Handler transfer = [this](const SessionMessage& m) { onTransferRequest(m); };
  return {
      {"fileselect", ui},
      {"folderselect", ui},
      {"upload", transfer},
      {"download", transfer},
      {"setbandwidth", [this](const SessionMessage& m) { onSetBandwidth(m); }},
      {"canceltransfer", [this](const SessionMessage& m) { onCancelTransfer(m); }},
      {"openfileselect", ui},
      {"openfolderselect", ui},
      {"opendragbubble", ui},
      {"openfileselectbubble", ui},
      {"getfilesize", [this](const SessionMessage& m) { onGetFileSize(m); }},
      {"openfolder", ui},
      {"filemetadata", [this](const SessionMessage& m) { onFileMetadata(m); }},
      {"triggerappupgrade", [this](const SessionMessage& m) { onTriggerAppUpgrade(m); }},
  };
}

void ApiTransferAdapter::subscribeAll() {
  ISessionMessaging& provider = messaging();
  // Each start gets its own gate. The handlers share ownership of it, so a late delivery still
  // finds the gate after unsubscribeAll has dropped requestGate_.
  requestGate_ = std::make_shared<modules::DeliveryGate>();
  for (auto& entry : contextHandlers()) {
    if (log_->is_enabled(logger::debug)) log_->debug("SUBSCRIBE ", entry.first, " in sub channel");
    provider.subscribe(entry.first, [this, gate = requestGate_, handler = std::move(entry.second)](
                                        const SessionMessage& message) {
      gate->run([&] {
        // Caught here so that one failing request is logged and does not throw into the messaging
        // provider's delivery.
        try {
          handler(message);
        } catch (const std::exception& e) {
          log_->error("Handling the request ", describe(message), " failed: ", e.what());
        }
      });
    });
    // Noted only after subscribe has returned, so when one throws, the list holds just the
    // contexts that were really subscribed.
    subscribed_.push_back(entry.first);
  }
}

void ApiTransferAdapter::unsubscribeAll() {
  if (log_->is_enabled(logger::debug)) log_->debug("unsubscribing all contexts in sub channel ");
  ISessionMessaging& provider = messaging();
  // The subscriptions go first and the gate is closed after them, for deliveries the provider had
  // already begun.
  for (const std::string& context : subscribed_) provider.unsubscribe(context);
  subscribed_.clear();
  if (requestGate_) requestGate_->close();
  requestGate_.reset();
}

void ApiTransferAdapter::unsubscribeSessionTimeout() {
  // A negative id means there is no subscription to take out, as when stop is called without
  // start.
  if (timeoutSubscription_.id < 0) return;
  ServiceContainer::resolve<IEventNotifier>()->unsubscribe(timeoutSubscription_);
  timeoutSubscription_ = SubscriptionId();
}

void ApiTransferAdapter::start() {
  {
    // The pool comes first because a request may arrive as soon as its context is subscribed, and
    // runInBackground drops work when there is no pool. An existing pool is kept.
    std::lock_guard<std::mutex> lock(poolMutex_);
    if (!pool_) pool_ = std::make_shared<task_pool>(kBackgroundWorkers);
  }
  subscribeAll();
  timeoutSubscription_ = ServiceContainer::resolve<IEventNotifier>()->subscribe(
      SESSION_TIMEOUT, [this](UserCommandMessage& command) { onSessionTimeout(command); });
}

void ApiTransferAdapter::stop() {
  if (log_->is_enabled(logger::trace)) log_->trace("Stopping ApiTransferAdapter");
  unsubscribeAll();
  unsubscribeSessionTimeout();
  std::shared_ptr<task_pool> pool;
  {
    // Taking the pool out under the lock makes later runInBackground calls drop their work. The
    // wait happens outside the lock, so those calls are not held up by it. A second stop finds no
    // pool and returns.
    std::lock_guard<std::mutex> lock(poolMutex_);
    pool.swap(pool_);
  }
  if (!pool) return;
  // Work that has not begun is dropped; what runs finishes (a metadata call within its HTTP time-out).
  pool->clear();
  if (log_->is_enabled(logger::trace)) log_->trace("Waiting for the background work under way");
  pool->stop();
  if (!pool->is_worker()) pool->join();
}

void ApiTransferAdapter::runInBackground(std::function<void()> work) {
  std::shared_ptr<task_pool> pool;
  {
    std::lock_guard<std::mutex> lock(poolMutex_);
    // The copy keeps the pool object alive through submit even if stop takes it out at the same
    // moment.
    pool = pool_;
  }
  if (!pool) {
    if (log_->is_enabled(logger::debug)) log_->debug("request dropped: the adapter is stopped");
    return;
  }
  pool->submit(std::move(work));
}

MetadataController& ApiTransferAdapter::getMetadataController() {
  // Built at the first metadata request, once even when several workers ask together. If the
  // constructor throws, the next call tries again.
  std::call_once(metadataOnce_, [this] { metadata_ = std::make_unique<MetadataController>(); });
  return *metadata_;
}

void ApiTransferAdapter::forwardToUi(const SessionMessage& request) {
  std::lock_guard<std::mutex> lock(uiMutex_);
  if (!uiHandler_) {
    if (log_->is_enabled(logger::debug))
      log_->debug("no user interface handler: request dropped: ", describe(request));
    return;
  }
  if (log_->is_enabled(logger::debug)) log_->debug("SUBSCRIBE request message for: ", describe(request));
  uiHandler_->handleApiGuiEvent(request);
}

// Content that parses as JSON moves into "transferConfig": the text {"a":1} becomes an object
// there and the content member goes. Content that does not parse stays as text, without a
// "transferConfig".
Json::Value ApiTransferAdapter::toTransferJson(const SessionMessage& request) const {
  Json::Value json = formatter_.messageToJson(request);
  if (log_->is_enabled(logger::debug))
    log_->debug("Received request message ", logger::escaped(request.context), "**msg redacted**");
  Json::Value config;
  if (JsonValueHelper::parseText(request.content, config, false)) {
    json["transferConfig"] = config;
    json.removeMember(MessageKeys::CONTENT_KEY);
  }
  return json;
}

UserCommandMessage ApiTransferAdapter::recordOf(const SessionMessage& request) const {
  return formatter_.toUserCommandMessageFolder(formatter_.messageToJson(request));
}

// Sends two events in this order: the warning that tells the page the cause, then the failure of
// the transfer. The caller must not go on to create the transfer.
void ApiTransferAdapter::refuse(const UserCommandMessage& record, const SessionMessage& warning) {
  sendResponse(warning);
  sendResponse(formatter_.createFailureEvent(record));
}

// True means go on, perhaps with request.content rewritten; false means the transfer was refused
// and the page has been told. Content that is not a JSON object passes unchanged.
bool ApiTransferAdapter::applyPropertyRules(SessionMessage& request) {
  Json::Value properties;
  if (!JsonValueHelper::parseText(request.content, properties, false) || !properties.isObject()) return true;
  // Asked before apply, which works on the parsed copy and may change it. That copy replaces
  // request.content only if the page had set the logging path; otherwise the text goes on exactly
  // as it was sent.
  const bool hadLoggingPath = properties.isMember(PageEngineProperties::LOGGING_PATH);
  const std::string broken = PageEngineProperties::apply(properties);
  if (!broken.empty()) {
    log_->warning("Transfer ", logger::escaped(request.originator), " refused: the value of ", broken,
                  " is not allowed");
    const UserCommandMessage record = recordOf(request);
    refuse(record, formatter_.createWarningEvent(record, kInvalidProperty, kInvalidPropertyMessage, broken));
    return false;
  }
  if (hadLoggingPath) {
    if (log_->is_enabled(logger::info))
      log_->info("Transfer ", logger::escaped(request.originator), ": the page's ", PageEngineProperties::LOGGING_PATH,
                 " is not used");
    request.content = JsonValueHelper::compactText(properties);
  }
  return true;
}

void ApiTransferAdapter::onTransferRequest(const SessionMessage& request) {
  // A copy, because the rules may rewrite the content while the delivered message is const.
  SessionMessage checked = request;
  if (!applyPropertyRules(checked)) return;
  createTransfer(checked);
}

void ApiTransferAdapter::createTransfer(const SessionMessage& request) {
  const std::string document = JsonValueHelper::compactText(toTransferJson(request));
  submitRequest(std::make_shared<ApiTransferRequest>(request.originator, request.session, document));
}

void ApiTransferAdapter::submitRequest(std::shared_ptr<ApiTransferRequest> request) {
  generator_.transfer(std::move(request),
                      [this](std::shared_ptr<CommandResponse> response) { onCommandResponse(std::move(response)); });
}

// The reply is addressed from the response's payload, which has to hold the page's request in JSON
// form. The error text is built whatever the status is, and both go to formatGenericContent. A
// null response is ignored.
void ApiTransferAdapter::onCommandResponse(std::shared_ptr<CommandResponse> response) {
  if (!response) return;
  const std::string error = "Error occurred processing command: " + response->getCommandName();
  const SessionMessage request = formatter_.parseSessionMessage(response->getPayload());
  sendResponse(formatter_.createResponseMsg(request, formatter_.formatGenericContent(response->getStatus(), error)));
}

void ApiTransferAdapter::onCancelTransfer(const SessionMessage& request) {
  if (log_->is_enabled(logger::debug))
    log_->debug("SUBSCRIBE request message for: ", describe(request), " ", logger::escaped(request.originator));
  cancelOriginatorTransfers(request.originator, request.session);
}

// Serves both the page's own cancel and the session timeout. Originator and session are enough, as
// the formatter finds the transfer by them; if there is none, no command is sent and no answer
// follows.
void ApiTransferAdapter::cancelOriginatorTransfers(const std::string& originator, const std::string& session) {
  SessionMessage message;
  message.originator = originator;
  message.session = session;
  commandFormatter_->cancelTransfer(
      message, [this](std::shared_ptr<CommandResponse> response) { onCommandResponse(std::move(response)); },
      kCancelTransfer);
}

// Duplicates collapse: "a,b,a" gives a and b. A trailing comma adds nothing, while "a,,b" also
// gives an empty name; an empty text gives an empty set.
std::set<std::string> ApiTransferAdapter::splitOriginatorSet(const std::string& text) {
  std::set<std::string> originators;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) {
      if (start < text.size()) originators.insert(text.substr(start));
      return originators;
    }
    originators.insert(text.substr(start, comma - start));
    start = comma + 1;
  }
}

// Cancels the transfer of each originator named in the timeout. Both keys must be in the payload;
// the exception thrown for a missing one is caught below and ends as a trace line, so it does not
// reach the notifier.
void ApiTransferAdapter::onSessionTimeout(UserCommandMessage& command) {
  try {
    const UserCommandMessage::PayloadMap payload = command.getPayloadMap();
    if (!payload.count(UserCommandKeys::PRESENCE_TIMEOUT_ORIGINATOR_KEY) ||
        !payload.count(UserCommandKeys::PRESENCE_TIMEOUT_SESSION_KEY))
      throw std::invalid_argument("the session timeout names no originators or no session");
    const std::string session = command.getValue(UserCommandKeys::PRESENCE_TIMEOUT_SESSION_KEY);
    for (const std::string& originator :
         splitOriginatorSet(command.getValue(UserCommandKeys::PRESENCE_TIMEOUT_ORIGINATOR_KEY)))
      cancelOriginatorTransfers(originator, session);
  } catch (const std::exception& e) {
    if (log_->is_enabled(logger::trace)) log_->trace("Error handle session timeout: ", e.what());
  }
}

void ApiTransferAdapter::onSetBandwidth(const SessionMessage& request) {
  if (log_->is_enabled(logger::debug)) log_->debug("SUBSCRIBE request message for: ", describe(request));
  Json::Value content;
  const Json::Value* bandwidth = nullptr;
  bool usable = JsonValueHelper::parseText(request.content, content, false) && content.isObject();
  if (usable) {
    bandwidth = JsonValueHelper::findMember(content, "bandwidth");
    // A missing bandwidth is accepted and sent as an empty string. Objects and arrays are refused
    // because asString would throw on them; a number such as 500 becomes "500".
    usable = bandwidth == nullptr || !(bandwidth->isObject() || bandwidth->isArray());
  }
  if (!usable) {
    sendResponse(formatter_.createResponseMsg(request, formatter_.formatGenericContent("error", "Bandwidth is invalid")));
    return;
  }
  Json::Value command = formatter_.messageToJson(request);
  // bandwidth points into content, which must stay alive and unchanged up to here. The content
  // member is then removed, as its value now stands at the top level.
  command["bandwidth"] = bandwidth ? bandwidth->asString() : std::string();
  command.removeMember(MessageKeys::CONTENT_KEY);
  commandFormatter_->setBandwidth(
      JsonValueHelper::styledText(command),
      [this](std::shared_ptr<CommandResponse> response) { onCommandResponse(std::move(response)); }, kSetBandwidth);
}

void ApiTransferAdapter::onGetFileSize(const SessionMessage& request) {
  // The request is captured by value, since the reference is good only during the delivery, which
  // ends before the worker may start.
  runInBackground([this, request] { sendResponse(fileSizeReply(request)); });
}

SessionMessage ApiTransferAdapter::fileSizeReply(const SessionMessage& request) {
  return formatter_.formatFileListResponse(request);
}

void ApiTransferAdapter::onFileMetadata(const SessionMessage& request) {
  runInBackground([this, request] { handleMetadataRequest(request); });
}

void ApiTransferAdapter::handleMetadataRequest(const SessionMessage& request) {
  // Acknowledged first, so the page gets a sign at once while the metadata call may take a while;
  // its result follows as a second message.
  sendAck(request);
  sendResponse(getMetadataController().processRequest(request));
}

void ApiTransferAdapter::onTriggerAppUpgrade(const SessionMessage& request) {
  // This acknowledgement is the only answer the page gets from here; the upgrade itself is left to
  // whoever subscribes to REQUEST_APP_UPGRADE.
  sendAck(request);
  ServiceContainer::resolve<IEventNotifier>()->publish(UserCommandMessage(REQUEST_APP_UPGRADE));
}
