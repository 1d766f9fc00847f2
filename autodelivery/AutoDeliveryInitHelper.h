#pragma once
// AutoDeliveryInitHelper: the small service that the start-up validator, the web page's request
// handler, the auto-delivery adapter and the folder choice of the desktop user interface share: it
// judges the portal's answers about a token, removes and revokes tokens, and answers the web page.
//
// - checkUserInfo(subscription, body): the token check's user information sets the e-mail address
//   (PLUserSubscription::parseUserInfo). None: the error line "User email is invalid or incomplete.
//   Removing token from config file." and the token dropped as refused (dropRefusedToken); else the
//   debug line "token is valid". Returns the same subscription.
// - checkSubscription(subscription, body): the configuration read's portal subscription replaces the
//   subscription's (PLUserSubscription::parsePortalSubscription); the debug line "User subscription is
//   complete" or the error line "User subscription is invalid or incomplete. Removing token from
//   config file." (the callers remove it). Returns the same subscription.
// - invalidateToken(subscription): asks the portal to revoke the token (IPLRestClient). 200, 401, 403
//   or 404 end it ("token is invalidated successfully"); any other answer, or none, is tried again
//   after "rest-call-timeout" seconds through the TaskScheduler ("retrying to invalidate token for
//   failed rest call"), without limit, until an answer ends it or the scheduler refuses the task
//   because the process is stopping. One revocation chain per token value in the whole process: while
//   one is under way or pending, a further request for that token starts nothing.
// - removeToken(id): the id's token leaves the configuration, whatever it is.
// - dropRefusedToken(subscription): after the portal refused the subscription's token: the id's token
//   leaves the configuration only when it is still that token. A token the page saved since (another
//   value under the id) is kept: the info line "a new token was saved for auto delivery id <id>; it is
//   kept" and false. True when the id holds no token any more (the subscription is gone).
// - tokenRenewed(subscription): the id holds a token, and another one than the subscription's.
// - respondSuccess(request) / respondFailure(text, request): the reply in the request's context with
//   {"error":null,"status":"success"} or {"error":{"code":"code","message":text},"status":"fail"}.
// - publishResponse(response): the debug line "PUBLISH response message for: " + the response's
//   context + a line feed + the response as compact JSON (MessageFormatter::messageToString), then
//   published to the page through the messaging provider (ISessionMessaging), which sends it on the
//   response's session.
//
// The configuration (IJsonConfig), the portal client (IPLRestClient), the TaskScheduler and the
// messaging provider are looked up in the ServiceContainer at each use; a missing one raises the
// container's lookup error to the caller (a pending revocation retry logs it instead and ends its chain).
// No state of its own that changes after construction: any number of helpers may exist, and each may be
// used on any thread.

#include <memory>
#include <string>

#include "logging/Logger.h"
#include "messaging/SessionMessage.h"
#include "portal/MessageFormatter.h"

class PLUserSubscription;

class AutoDeliveryInitHelper {
 public:
  using Subscription = std::shared_ptr<PLUserSubscription>;

  AutoDeliveryInitHelper();
  virtual ~AutoDeliveryInitHelper();

  virtual Subscription checkUserInfo(const Subscription& subscription, const std::string& body);
  virtual Subscription checkSubscription(const Subscription& subscription, const std::string& body);
  virtual void invalidateToken(const Subscription& subscription);
  virtual void removeToken(const std::string& autoDeliveryId);
  virtual void respondSuccess(const MessagingService::SessionMessage& request);
  virtual void respondFailure(const std::string& text, const MessagingService::SessionMessage& request);
  virtual void publishResponse(const MessagingService::SessionMessage& response);

  bool dropRefusedToken(const PLUserSubscription& subscription);
  bool tokenRenewed(const PLUserSubscription& subscription) const;

 private:
  // One attempt of a revocation chain whose token is marked under way; ends the chain or schedules
  // the next attempt.
  static void revocationAttempt(const Subscription& subscription);

  LoggerPtr log_;
  MessageFormatter formatter_;
};
