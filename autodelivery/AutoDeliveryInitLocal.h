#pragma once
// AutoDeliveryInitLocal: checks with the portal that a watched-folder subscription may still be
// delivered, and reports the outcome to the auto-delivery adapter as the user command 29 "Subscription
// valid" (with the complete subscription) or 30 "Subscription invalid", built by
// PLUserSubscription::toUserCommandMessage and published on the IEventNotifier ("publish event: " and
// the type's name at debug level).
//
// - validate(subscription), for a stored token at start: the token check (IPLRestClient::validateToken).
//   200: the user's e-mail address is read (AutoDeliveryInitHelper::checkUserInfo); with one the
//   configuration is read next, without one the token is dropped as refused and 30 goes out.
// - readConfiguration(subscription): the configuration read (IPLRestClient::readConfiguration). 200:
//   the portal subscription is taken (checkSubscription); complete: 29; incomplete: the token dropped as
//   refused, the token revoked at the portal, 30.
// - handleFailedRestCall(response, subscription, retry), for every other answer: 401, 403 and 404 end
//   the subscription: the error line "Auto-Delivery user is either unauthorized or config not found.
//   Removing token from config file. response code =" followed by the status, the token dropped as
//   refused (not revoked), 30. Anything else, no answer (-1) included: the debug line "retrying failed
//   rest call" and the same step again (the token check, or only the configuration read) after
//   "rest-call-timeout" seconds through the TaskScheduler, without limit; a scheduler that is stopping
//   refuses it, and nothing is published.
// - validateMonitorSubscription(message), after a driver's pass ("Auto Delivery monitor done", the
//   subscription in its payload; "validate Monitor Subscription: " + its "requesterid" at debug level):
//   the id's own stored token decides. The same token: the configuration is read again. Another one
//   (the page saved a new token since): the old token is revoked and nothing is published, so the new
//   one is left to its own validation. None (the page ended the subscription): the old token is revoked
//   and 30 goes out.
//
// A renewed token is never taken for a dropped one: a refusal removes the id's token only when it is
// the refused one (AutoDeliveryInitHelper::dropRefusedToken), and publishes 30 only when the id then
// holds no token.
//
// The REST calls are synchronous and block the calling thread (the modules' start thread for validate,
// the notifier's thread for validateMonitorSubscription, the scheduler's threads for retries). No lock
// and no state of its own; a pending retry holds a copy of its subscription and this object, which
// must outlive the TaskScheduler's pending tasks (the scheduler stops first).

#include <functional>
#include <memory>

#include "autodelivery/AutoDeliveryInitHelper.h"
#include "http/RestResponse.h"
#include "logging/Logger.h"
#include "modules/base/UserCommandMessage.h"

class PLUserSubscription;

class AutoDeliveryInitLocal {
 public:
  using Subscription = std::shared_ptr<PLUserSubscription>;

  AutoDeliveryInitLocal();
  virtual ~AutoDeliveryInitLocal();

  virtual void validate(const Subscription& subscription);
  virtual void readConfiguration(const Subscription& subscription);
  virtual void handleFailedRestCall(const std::shared_ptr<RestResponse>& response, const Subscription& subscription,
                                    std::function<void()> retry);
  virtual void publish(const UserCommandMessage& message);

  void validateMonitorSubscription(const UserCommandMessage& message);
  void onValidateTokenResponse(const std::shared_ptr<RestResponse>& response, const Subscription& subscription);
  void onReadConfigurationResponse(const std::shared_ptr<RestResponse>& response, const Subscription& subscription);

 private:
  // A retry of `step` on a fresh copy of the subscription (the portal subscription stays shared).
  std::function<void()> retryOf(void (AutoDeliveryInitLocal::*step)(const Subscription&),
                                const Subscription& subscription);
  // 30 for a subscription whose token was refused, unless the id holds a newer token.
  void publishRefused(const PLUserSubscription& subscription);

  std::shared_ptr<AutoDeliveryInitHelper> helper_;
  LoggerPtr log_;
};
