/*
 * Runs a two-step check of a subscription against the portal: first the token, then the
 * configuration. Each step hands its answer to an on...Response method, which moves on, publishes
 * the outcome, or passes the answer to handleFailedRestCall. That method either ends the
 * subscription or schedules the failed step again. A check after a monitor pass enters at the
 * second step, once the stored token has been compared with the one in the message.
 */
#include "autodelivery/AutoDeliveryInitLocal.h"

#include <string>

#include "config/IJsonConfig.h"
#include "modules/TaskScheduler.h"
#include "modules/base/IEventNotifier.h"
#include "modules/base/ServiceContainer.h"
#include "modules/base/UserCommandKeys.h"
#include "portal/IPLRestClient.h"
#include "portal/PLUserSubscription.h"

AutoDeliveryInitLocal::AutoDeliveryInitLocal()
    : helper_(std::make_shared<AutoDeliveryInitHelper>()), log_(logger::get_logger("AutoDeliveryInitLocal")) {}

AutoDeliveryInitLocal::~AutoDeliveryInitLocal() = default;

void AutoDeliveryInitLocal::validate(const Subscription& subscription) {
  onValidateTokenResponse(ServiceContainer::resolve<IPLRestClient>()->validateToken(subscription), subscription);
}

void AutoDeliveryInitLocal::onValidateTokenResponse(const std::shared_ptr<RestResponse>& response,
                                                    const Subscription& subscription) {
  if (response->getStatusCode() != 200) {
    // The retry is built before the status is judged; for a final refusal handleFailedRestCall
    // discards it unused.
    handleFailedRestCall(response, subscription, retryOf(&AutoDeliveryInitLocal::validate, subscription));
    return;
  }
  // The return value can be ignored because checkUserInfo fills this same object. Without an
  // address it has also dealt with the stored token already, so only the event remains to be sent.
  helper_->checkUserInfo(subscription, response->body());
  if (!subscription->getEmailAddress().empty())
    readConfiguration(subscription);
  else
    publishRefused(*subscription);
}

void AutoDeliveryInitLocal::readConfiguration(const Subscription& subscription) {
  onReadConfigurationResponse(ServiceContainer::resolve<IPLRestClient>()->readConfiguration(subscription),
                              subscription);
}

void AutoDeliveryInitLocal::onReadConfigurationResponse(const std::shared_ptr<RestResponse>& response,
                                                        const Subscription& subscription) {
  if (response->getStatusCode() != 200) {
    // The retry begins at this step, so a failed read does not repeat the token check that has
    // already succeeded.
    handleFailedRestCall(response, subscription, retryOf(&AutoDeliveryInitLocal::readConfiguration, subscription));
    return;
  }
  helper_->checkSubscription(subscription, response->body());
  if (subscription->validate()) {
    publish(subscription->toUserCommandMessage(SUBSCRIPTION_VALID));
    return;
  }
  // The stored token goes before the portal is asked to revoke it, so the id does not keep
  // offering a refused token during that blocking call. The event comes last, when the
  // configuration already reflects the refusal.
  helper_->dropRefusedToken(*subscription);
  helper_->invalidateToken(subscription);
  publishRefused(*subscription);
}

void AutoDeliveryInitLocal::handleFailedRestCall(const std::shared_ptr<RestResponse>& response,
                                                 const Subscription& subscription, std::function<void()> retry) {
  const std::int32_t status = response->getStatusCode();
  // These three answers are final for the token. Others, such as 500 or -1, say nothing about it,
  // so it stays stored and the step is repeated.
  if (status == 401 || status == 403 || status == 404) {
    log_->error(
        "Auto-Delivery user is either unauthorized or config not found. Removing token from config file. response code =",
        std::to_string(status));
    helper_->dropRefusedToken(*subscription);
    publishRefused(*subscription);
    return;
  }
  if (log_->is_enabled(logger::debug)) log_->debug("retrying failed rest call");
  ServiceContainer::resolve<TaskScheduler>()->schedule(ServiceContainer::resolve<IJsonConfig>()->getRestCallTimeout(),
                                                       std::move(retry));
}

std::function<void()> AutoDeliveryInitLocal::retryOf(void (AutoDeliveryInitLocal::*step)(const Subscription&),
                                                     const Subscription& subscription) {
  // Copied when the retry is built, and copied again when it runs, so the task neither sees later
  // changes to the caller's object nor writes its parsed results into it. Calling through the
  // member pointer still dispatches virtually, so an override of the step is the one that runs.
  const PLUserSubscription copy = *subscription;
  return [this, step, copy] {
    // Keeps an exception from reaching the scheduler's thread. A step that throws is not scheduled
    // again.
    try {
      (this->*step)(std::make_shared<PLUserSubscription>(copy));
    } catch (const std::exception& e) {
      log_->error("retried rest call failed: ", e.what());
    }
  };
}

void AutoDeliveryInitLocal::publishRefused(const PLUserSubscription& subscription) {
  if (helper_->tokenRenewed(subscription)) return;  // the new token has its own validation
  publish(subscription.toUserCommandMessage(SUBSCRIPTION_INVALID));
}

void AutoDeliveryInitLocal::validateMonitorSubscription(const UserCommandMessage& message) {
  if (log_->is_enabled(logger::debug))
    log_->debug("validate Monitor Subscription: ", message.getValue(UserCommandKeys::REQUESTER_ID_KEY));
  const auto subscription = std::make_shared<PLUserSubscription>(message);
  const std::string stored = ServiceContainer::resolve<IJsonConfig>()->getToken(subscription->getAutoDeliveryId());
  if (!stored.empty() && stored == subscription->getToken()) {
    readConfiguration(std::make_shared<PLUserSubscription>(message));
    return;
  }
  // Revokes the token the message carried; a newer one stored under the id is left untouched.
  helper_->invalidateToken(subscription);
  if (stored.empty()) publish(subscription->toUserCommandMessage(SUBSCRIPTION_INVALID));
}

void AutoDeliveryInitLocal::publish(const UserCommandMessage& message) {
  if (log_->is_enabled(logger::debug)) log_->debug("publish event: ", message.getUserCmdTypeAsString());
  ServiceContainer::resolve<IEventNotifier>()->publish(message);
}
