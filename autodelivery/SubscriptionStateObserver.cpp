/*
 * Parks each request as a one-time reply handler and releases the handlers when the state query
 * gives a settled result. onRequest connects the handler and runs checkState, which passes status
 * and list to answer; the broadcast then makes each handler build its reply with makeReply and
 * publish it with sendReply. Waiting requests live only in pendingReplies_, so no second list has
 * to be kept in step.
 */
#include "autodelivery/SubscriptionStateObserver.h"

#include <utility>

#include "messaging/ISessionMessaging.h"
#include "messaging/MessageKeys.h"
#include "modules/base/ServiceContainer.h"

using MessagingService::SessionMessage;

namespace {

const char kConfigured[] = "true";
const char kNotConfigured[] = "false";

}  // namespace

SubscriptionStateObserver::SubscriptionStateObserver(StateQuery query)
    : pendingReplies_(std::make_shared<ts::ptl::BroadcastOnceSignal>()),
      query_(std::move(query)),
      log_(logger::get_logger("SubscriptionStateObserver")) {}

SubscriptionStateObserver::~SubscriptionStateObserver() {
  // The reply handlers hold this object: the queued ones run before it goes, the waiting ones never.
  if (!pendingReplies_->isDeliveryThread()) pendingReplies_->close();
}

void SubscriptionStateObserver::subscribe() {
  const char* context = MessageKeys::CONTEXT_GET_AUTO_DELIVERY_INFO;
  if (log_->is_enabled(logger::debug)) log_->debug("SUBSCRIBE ", context, " in sub channel");
  ServiceContainer::resolve<ISessionMessaging>()->subscribe(
      context, [this](const SessionMessage& request) { onRequest(request); });
}

void SubscriptionStateObserver::unsubscribe() {
  const char* context = MessageKeys::CONTEXT_GET_AUTO_DELIVERY_INFO;
  if (log_->is_enabled(logger::debug)) log_->debug("UNSUBSCRIBE ", context);
  ServiceContainer::resolve<ISessionMessaging>()->unsubscribe(context);
}

void SubscriptionStateObserver::onRequest(const SessionMessage& request) {
  if (log_->is_enabled(logger::debug)) log_->debug("Received request message ", request.context);
  // The request is captured by copy, because the reply may be built long after this call has
  // returned.
  pendingReplies_->connect([this, request](const std::string& status, const std::vector<Json::Value>& configured) {
    sendReply(makeReply(request, status, configured));
  });
  // Must follow the connect. If the check came first, the state could settle and be broadcast
  // between the two steps, and this request would miss it and wait for the next check.
  checkState();
}

void SubscriptionStateObserver::checkState() {
  std::vector<Json::Value> configured;
  switch (query_(configured)) {
    case CONFIGURING:
      // Without a broadcast the handlers stay connected, and whatever the query put into the list
      // is dropped.
      return;
    case CONFIGURED:
      answer(kConfigured, configured);
      return;
    default:
      // Takes NOT_CONFIGURED and unknown states alike. A state of 7 with two list entries still
      // gives "false" with an empty list.
      answer(kNotConfigured, {});
      return;
  }
}

void SubscriptionStateObserver::answer(const std::string& status, const std::vector<Json::Value>& configured) {
  pendingReplies_->broadcast(status, configured);
}

SessionMessage SubscriptionStateObserver::makeReply(const SessionMessage& request, const std::string& status,
                                                    const std::vector<Json::Value>& configured) {
  return formatter_.formatAutoDeliveryInfo(request, status, configured);
}

void SubscriptionStateObserver::sendReply(const SessionMessage& reply) {
  ServiceContainer::resolve<ISessionMessaging>()->publish(reply);
}
