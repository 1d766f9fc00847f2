#pragma once
// PLUserSubscription: one watched-folder subscription of the user as the user process knows it: the
// portal's access token for it, the user's e-mail address, the portal's id of the subscription (the
// auto-delivery id) and the portal subscription proper (PLPortalSubscription, shared). Every portal
// REST call takes its token and ids from it, and the modules pass it to one another as the payload of
// a user command.
//
// Forms:
// - Payload (toUserCommandMessage, and the construction from a user command): the keys "token",
//   "emailAddress", "autoDeliveryId", "portalID", "portalUrl", "portalFolder", "memberFolderPath",
//   "folder", "transferDirection" and "transferFrequency" (decimal text). Reading one, an absent key
//   is empty text, the direction is kept only when it is "UPLOAD" or "DOWNLOAD", and a non-empty
//   "transferFrequency" is the unsigned decimal integer at its start: text that does not start with
//   one throws std::invalid_argument, a negative one or one beyond 4294967295 std::out_of_range; both
//   reach the caller, and nothing else in this class throws.
// - JSON (toJson): {"autoDeliveryId", "emailAddress"}; the token never appears in it.
//
// Checks and parses report through error lines and leave a defined state:
// - validate, in order, stopping at the first failure: "user email is empty", "token is empty",
//   "auto delivery ID is empty", then the portal subscription's own check.
// - parseUserInfo (the token check's reply): an object sets the e-mail address from its
//   "emailAddress" (empty when absent; a value that is no text empties it with "User info json cannot
//   be parsed. Error: " and the reason); anything else empties it with "User info json is empty".
// - parsePortalSubscription (the configuration's reply): an object replaces the portal subscription
//   with one read from it; anything else leaves it with "Portal subscription is empty". Either way a
//   portal subscription that is then incomplete is cleared.
//
// Copies share the portal subscription. No lock: whoever changes a subscription does so before
// handing it to another thread.

#include <memory>
#include <string>

#include <json/value.h>

#include "logging/Logger.h"
#include "modules/base/UserCommandMessage.h"
#include "portal/PLPortalSubscription.h"

class PLUserSubscription {
 public:
  static constexpr const char* TOKEN_KEY = "token";
  static constexpr const char* EMAIL_ADDRESS_KEY = "emailAddress";
  static constexpr const char* AUTO_DELIVERY_ID_KEY = "autoDeliveryId";

  PLUserSubscription();
  explicit PLUserSubscription(const UserCommandMessage& message);
  virtual ~PLUserSubscription() = default;

  std::string getToken() const { return token_; }
  std::string getEmailAddress() const { return emailAddress_; }
  std::string getAutoDeliveryId() const { return autoDeliveryId_; }
  void setToken(const std::string& token) { token_ = token; }
  void setEmailAddress(const std::string& address) { emailAddress_ = address; }
  void setAutoDeliveryId(const std::string& id) { autoDeliveryId_ = id; }

  // Never null.
  std::shared_ptr<PLPortalSubscription> getPortalSubscription() const { return portal_; }
  // A null pointer sets an empty portal subscription.
  void setPortalSubscription(std::shared_ptr<PLPortalSubscription> portal);

  // Empties the three texts and the portal subscription's texts.
  void clear();
  bool validate() const;
  Json::Value toJson() const;
  UserCommandMessage toUserCommandMessage(UserCommandType type) const;
  void parseUserInfo(const std::string& body);
  void parsePortalSubscription(const std::string& body);
  // The portal subscription's compact JSON text when it is complete, else empty text.
  std::string getPortalSubscriptionJson() const { return portal_->toJson(); }

 private:
  std::shared_ptr<PLPortalSubscription> portal_;
  std::string token_;
  std::string emailAddress_;
  std::string autoDeliveryId_;
  LoggerPtr log_;
};
