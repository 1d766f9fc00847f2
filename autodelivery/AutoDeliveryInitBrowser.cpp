/*
 * Serves three session requests about a subscription: storing its token, starting it and ending
 * it. Each handler first passes readRequest, which checks the body and the id and answers a
 * refusal itself. The start then validates the stored token at the portal, takes the user data
 * from that answer, reads the configuration and announces the outcome as an event on the notifier.
 * Tokens are kept in the JSON configuration under the subscription's id, so a start relies on a
 * token saved earlier.
 */
#include "autodelivery/AutoDeliveryInitBrowser.h"

#include <json/value.h>

#include "config/IJsonConfig.h"
#include "config/JsonValueHelper.h"
#include "http/RestLogMask.h"
#include "messaging/ISessionMessaging.h"
#include "messaging/MessageKeys.h"
#include "modules/ITransferEventDelegator.h"
#include "modules/base/IEventNotifier.h"
#include "modules/base/ServiceContainer.h"
#include "portal/IPLRestClient.h"
#include "portal/PLUserSubscription.h"

using MessagingService::SessionMessage;

namespace {

const char kNoBody[] = "Cannot read request body or no body present.";
const char kNoId[] = "Auto Delivery ID is empty. Expected {\"autoDeliveryId\": \"<UniqueId>\"}";
const char kInvalidId[] = "Auto Delivery ID is invalid.";
const char kNoToken[] = "Token is empty.";
const char kNotStored[] = "Cannot store the token.";
const char kNoEmail[] = "Cannot parse user email from validate token response.";
const char kIncomplete[] = "User subscription is invalid or incomplete";

constexpr std::size_t kMaxIdLength = 128;

// The member as text; empty when absent or not a text.
std::string textOf(const Json::Value& content, const char* key) {
  // A member of another type counts as absent: {"autoDeliveryId": 5} gives the empty text and ends
  // in the same refusal as a missing id.
  const Json::Value* member = JsonValueHelper::findMember(content, key);
  return member != nullptr && member->isString() ? member->asString() : std::string();
}


}  // namespace

AutoDeliveryInitBrowser::AutoDeliveryInitBrowser()
    : initHelper_(std::make_shared<AutoDeliveryInitHelper>()), log_(logger::get_logger("AutoDeliveryInitBrowser")) {}

AutoDeliveryInitBrowser::~AutoDeliveryInitBrowser() = default;

bool AutoDeliveryInitBrowser::isValidAutoDeliveryId(const std::string& id) {
  // Refusing a leading dot rules out "." and ".." as well as hidden names, which matters where the
  // id becomes a file name. "a.b-1" passes, ".a" does not.
  if (id.empty() || id.size() > kMaxIdLength || id.front() == '.') return false;
  for (char c : id) {
    // Plain ranges instead of isalnum keep the result independent of the locale and well defined
    // for negative char values, so bytes of non-ASCII letters are refused.
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

void AutoDeliveryInitBrowser::subscribe() {
  ISessionMessaging* provider = ServiceContainer::resolve<ISessionMessaging>();
  const std::pair<const char*, void (AutoDeliveryInitBrowser::*)(const SessionMessage&)> handlers[] = {
      {MessageKeys::CONTEXT_SAVE_TOKEN, &AutoDeliveryInitBrowser::handleSaveTokenRequest},
      {MessageKeys::CONTEXT_INIT_AUTO_DELIVERY, &AutoDeliveryInitBrowser::handleInitAutodeliveryRequest},
      {MessageKeys::CONTEXT_TERMINATE_AUTO_DELIVERY, &AutoDeliveryInitBrowser::handleTerminateAutoDeliveryRequest},
  };
  for (const auto& handler : handlers) {
    if (log_->is_enabled(logger::debug)) log_->debug("SUBSCRIBE ", handler.first, " in sub channel");
    // The member pointer is copied into the lambda because the table is a local array that is gone
    // when a request arrives. The lambda also holds a raw this, so the object has to live as long
    // as the subscriptions do.
    const auto method = handler.second;
    provider->subscribe(handler.first, [this, method](const SessionMessage& request) { (this->*method)(request); });
  }
}

void AutoDeliveryInitBrowser::unsubscribe() {
  if (log_->is_enabled(logger::debug)) log_->debug("unsubscribing all contexts in sub channel ");
  ISessionMessaging* provider = ServiceContainer::resolve<ISessionMessaging>();
  // Subscriptions are released by context name, so this list has to match the table in subscribe;
  // a context added there must be added here too.
  for (const char* context : {MessageKeys::CONTEXT_SAVE_TOKEN, MessageKeys::CONTEXT_INIT_AUTO_DELIVERY,
                              MessageKeys::CONTEXT_TERMINATE_AUTO_DELIVERY})
    provider->unsubscribe(context);
}

// False means that the failure reply has already been sent, so the caller just returns; a second
// reply would answer the same request twice. On true, content is a JSON object, from which the
// caller may read further members, and autoDeliveryId is not empty and has passed
// isValidAutoDeliveryId.
bool AutoDeliveryInitBrowser::readRequest(const SessionMessage& request, const char* handler, Json::Value& content,
                                          std::string& autoDeliveryId) {
  if (log_->is_enabled(logger::debug))
    log_->debug(handler, "(msg), msg.context = ", request.context,
                ", msg.content = ", rest::maskBody(request.content));
  if (!JsonValueHelper::parseText(request.content, content, false) || !content.isObject()) {
    initHelper_->respondFailure(kNoBody, request);
    return false;
  }
  autoDeliveryId = textOf(content, MessageKeys::AUTO_DELIVERY_ID_KEY);
  if (autoDeliveryId.empty()) {
    initHelper_->respondFailure(kNoId, request);
    return false;
  }
  if (!isValidAutoDeliveryId(autoDeliveryId)) {
    initHelper_->respondFailure(kInvalidId, request);
    return false;
  }
  return true;
}

// Takes the token from the configuration at the moment of the call; later changes to the stored
// token do not alter the returned subscription through this code.
AutoDeliveryInitBrowser::Subscription AutoDeliveryInitBrowser::storedSubscription(const std::string& id) const {
  auto subscription = std::make_shared<PLUserSubscription>();
  subscription->setToken(ServiceContainer::resolve<IJsonConfig>()->getToken(id));
  subscription->setAutoDeliveryId(id);
  return subscription;
}

void AutoDeliveryInitBrowser::handleSaveTokenRequest(const SessionMessage& request) {
  log_->info("Auto Delivery was enabled.");
  Json::Value content;
  std::string id;
  if (!readRequest(request, "handleSaveTokenRequest", content, id)) return;
  const std::string token = textOf(content, MessageKeys::TOKEN_KEY);
  if (token.empty()) {
    initHelper_->respondFailure(kNoToken, request);
    return;
  }
  // The token is stored without asking the portal about it; whether it is accepted shows when
  // handleInitAutodeliveryRequest validates it.
  if (!ServiceContainer::resolve<IJsonConfig>()->addToken(id, token)) {
    initHelper_->respondFailure(kNotStored, request);
    return;
  }
  initHelper_->respondSuccess(request);
}

void AutoDeliveryInitBrowser::handleInitAutodeliveryRequest(const SessionMessage& request) {
  log_->info("Initiating auto delivery");
  Json::Value content;
  std::string id;
  if (!readRequest(request, "handleInitAutodeliveryRequest", content, id)) return;
  const Subscription subscription = storedSubscription(id);
  const std::shared_ptr<RestResponse> response = ServiceContainer::resolve<IPLRestClient>()->validateToken(subscription);
  if (response->getStatusCode() != 200) {
    initHelper_->invalidateToken(subscription);
    initHelper_->respondFailure(response->body(), request);
    initHelper_->dropRefusedToken(*subscription);
    return;
  }
  // Has to come before the test of the e-mail address, which is expected to be filled from the
  // validation answer; a 200 status alone is not enough to go on.
  initHelper_->checkUserInfo(subscription, response->body());
  if (subscription->getEmailAddress().empty()) {
    initHelper_->invalidateToken(subscription);
    initHelper_->respondFailure(kNoEmail, request);
    return;
  }
  // This reply confirms the token. The same request gets a second reply from
  // onConfigurationResponse, a success or a failure, so the receiver has to cope with two answers,
  // for example success followed by the text of kIncomplete.
  initHelper_->respondSuccess(request);
  onConfigurationResponse(ServiceContainer::resolve<IPLRestClient>()->readConfiguration(subscription), subscription,
                          request);
}

void AutoDeliveryInitBrowser::onConfigurationResponse(const std::shared_ptr<RestResponse>& response,
                                                      const Subscription& subscription, const SessionMessage& request) {
  if (response->getStatusCode() != 200) {
    endRefused(subscription);
    initHelper_->respondFailure(response->body(), request);
    return;
  }
  // The status was tested first because an error answer holds no configuration to read. Whether
  // the subscription is usable is then decided by validate, not by the status: a 200 with
  // incomplete data still ends as refused.
  initHelper_->checkSubscription(subscription, response->body());
  if (subscription->validate()) {
    // Published before the reply, so the event has been handed to the notifier by the time the
    // requester hears of the success.
    publishEvent(subscription->toUserCommandMessage(SUBSCRIPTION_VALID));
    initHelper_->respondSuccess(request);
    return;
  }
  endRefused(subscription);
  initHelper_->respondFailure(kIncomplete, request);
}

void AutoDeliveryInitBrowser::endRefused(const Subscription& subscription) {
  // The result is kept because it decides about the event: SUBSCRIPTION_INVALID goes out only when
  // dropRefusedToken returned true. The event comes last, after both token steps are done.
  const bool gone = initHelper_->dropRefusedToken(*subscription);
  initHelper_->invalidateToken(subscription);
  if (gone) publishEvent(subscription->toUserCommandMessage(SUBSCRIPTION_INVALID));
}

void AutoDeliveryInitBrowser::handleTerminateAutoDeliveryRequest(const SessionMessage& request) {
  log_->info("Auto Delivery was disabled.");
  Json::Value content;
  std::string id;
  if (!readRequest(request, "handleTerminateAutoDeliveryRequest", content, id)) return;
  // Must run before removeToken, because the token is read from the configuration here and the
  // terminate event is built from this subscription.
  const Subscription subscription = storedSubscription(id);
  initHelper_->removeToken(id);
  // Asked before the terminate event is published, since that event may end the very handler being
  // looked for. The answer goes to the requester as the text "true" or "false"; the event is
  // published in both cases.
  const bool running = ServiceContainer::resolve<ITransferEventDelegator>()->findAutoDeliveryHandler(id);
  initHelper_->publishResponse(formatter_.formatTerminateAutoDeliveryResp(request, running ? "true" : "false"));
  publishEvent(subscription->toUserCommandMessage(AUTO_DELIVERY_TERMINATE));
}

void AutoDeliveryInitBrowser::publishEvent(const UserCommandMessage& message) {
  if (log_->is_enabled(logger::debug)) log_->debug("publish event: ", message.getUserCmdTypeAsString());
  ServiceContainer::resolve<IEventNotifier>()->publish(message);
}
