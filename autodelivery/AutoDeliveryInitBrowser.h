#pragma once
// AutoDeliveryInitBrowser: the web page's three requests that switch watched-folder delivery on and off
// for this machine, each answered on the request's session (AutoDeliveryInitHelper's replies, context
// and address of the request):
//
// - "savetoken" {"autoDeliveryId", "token"}: the token is stored encrypted under the id
//   (IJsonConfig::addToken); success. Nothing is checked with the portal, no user command goes out.
// - "initautodelivery" {"autoDeliveryId"}: the id's stored token is checked with the portal
//   (IPLRestClient::validateToken). 200 with an e-mail address: success at once, then the configuration
//   read (onConfigurationResponse): complete: 29 "Subscription valid" and a second success; incomplete:
//   the token dropped as refused, revoked, 30 and "User subscription is invalid or incomplete"; not
//   200: the same with the portal's body as the text. 200 without an e-mail address: the token dropped
//   (AutoDeliveryInitHelper::checkUserInfo), revoked, "Cannot parse user email from validate token
//   response.". Not 200: revoked, the portal's body as the failure text, the token dropped as refused.
// - "terminateautodelivery" {"autoDeliveryId"}: the id's token is read and removed; the reply is the
//   success content with "transferrunning" "true" or "false" (whether a watched-folder transfer of the
//   id is registered, ITransferEventDelegator::findAutoDeliveryHandler); then 35 "Auto Delivery
//   terminate" with the old token. The portal is not contacted.
//
// Refusals, before anything is stored, removed or published: content that is not a JSON object (null
// included): "Cannot read request body or no body present."; an id that is missing, empty or no text:
// "Auto Delivery ID is empty. Expected {\"autoDeliveryId\": \"<UniqueId>\"}"; an id that is not 1 to
// 128 of [A-Za-z0-9._-] or starts with "." (it later names a file and a URL segment): "Auto Delivery ID
// is invalid."; a "savetoken" without a token text: "Token is empty."; a token the configuration could
// not store: "Cannot store the token.".
//
// A renewed token is never taken for a dropped one: the refusals of "initautodelivery" remove the id's
// token only when it is still the one checked, and publish 30 only when the id then holds no token.
//
// Log lines: info "Auto Delivery was enabled." / "Initiating auto delivery" / "Auto Delivery was
// disabled."; debug "<handler>(msg), msg.context = <context>, msg.content = <content>" with every
// token value "******" and the text on one line.
//
// subscribe registers the three handlers on the messaging provider (ISessionMessaging), in that order,
// with the debug line "SUBSCRIBE <context> in sub channel"; unsubscribe removes them ("unsubscribing
// all contexts in sub channel "), and must come before this object goes. Requests arrive on the
// messaging service's delivery thread; the REST calls block it. No lock and no state between requests.

#include <memory>
#include <string>

#include "autodelivery/AutoDeliveryInitHelper.h"
#include "http/RestResponse.h"
#include "logging/Logger.h"
#include "messaging/SessionMessage.h"
#include "modules/base/UserCommandMessage.h"
#include "portal/MessageFormatter.h"

class PLUserSubscription;

class AutoDeliveryInitBrowser {
 public:
  using Subscription = std::shared_ptr<PLUserSubscription>;

  AutoDeliveryInitBrowser();
  virtual ~AutoDeliveryInitBrowser();

  virtual void subscribe();
  virtual void unsubscribe();
  virtual void onConfigurationResponse(const std::shared_ptr<RestResponse>& response, const Subscription& subscription,
                                       const MessagingService::SessionMessage& request);

  void handleSaveTokenRequest(const MessagingService::SessionMessage& request);
  void handleInitAutodeliveryRequest(const MessagingService::SessionMessage& request);
  void handleTerminateAutoDeliveryRequest(const MessagingService::SessionMessage& request);

  // 1 to 128 characters of [A-Za-z0-9._-], not starting with ".".
  static bool isValidAutoDeliveryId(const std::string& autoDeliveryId);

 private:
  // The request's content as an object and its id, or false after answering the refusal.
  bool readRequest(const MessagingService::SessionMessage& request, const char* handler, Json::Value& content,
                   std::string& autoDeliveryId);
  // A subscription of the id with its stored token.
  Subscription storedSubscription(const std::string& autoDeliveryId) const;
  // After the portal refused the subscription during "initautodelivery".
  void endRefused(const Subscription& subscription);
  void publishEvent(const UserCommandMessage& message);

  std::shared_ptr<AutoDeliveryInitHelper> initHelper_;
  MessageFormatter formatter_;
  LoggerPtr log_;
};
