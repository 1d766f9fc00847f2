/*
 * Holds the token, e-mail address and auto-delivery id of a subscription beside a shared portal
 * subscription, and converts them between user command payloads, JSON and portal replies. The
 * payload constructor and toUserCommandMessage mirror each other, so a new field needs its key in
 * both. Other methods use portal_ without a null test, which the constructors and
 * setPortalSubscription make possible by always putting an object there.
 */
#include "portal/PLUserSubscription.h"

#include <cstdint>
#include <exception>
#include <stdexcept>

#include "config/JsonValueHelper.h"
#include "platform/RuntimeErrors.h"

using Portal = PLPortalSubscription;

namespace {

// The unsigned decimal integer at the start of `text`, as the payload carries the interval.
std::uint32_t unsignedInterval(const std::string& text) {
  // The value is read in a wider signed type so that the range can be tested before the cast.
  // Without the test, -1 would become 4294967295 and 4294967296 would become 0.
  const long long value = platform::stoll(text);
  if (value < 0 || value > 4294967295LL) throw std::out_of_range("transferFrequency out of range: " + text);
  return static_cast<std::uint32_t>(value);
}

}  // namespace

PLUserSubscription::PLUserSubscription()
    : portal_(std::make_shared<PLPortalSubscription>()), log_(logger::get_logger("PLUserSubscription")) {}

// Delegating to the default constructor creates portal_ and the logger before the body uses them.
PLUserSubscription::PLUserSubscription(const UserCommandMessage& message) : PLUserSubscription() {
  token_ = message.getValue(TOKEN_KEY);
  emailAddress_ = message.getValue(EMAIL_ADDRESS_KEY);
  autoDeliveryId_ = message.getValue(AUTO_DELIVERY_ID_KEY);
  portal_->setPortalID(message.getValue(Portal::PORTAL_ID_KEY));
  portal_->setPortalUrl(message.getValue(Portal::PORTAL_URL_KEY));
  portal_->setFolder(message.getValue(Portal::FOLDER_KEY));
  portal_->setPortalFolder(message.getValue(Portal::PORTAL_FOLDER_KEY));
  portal_->setMemberFolderPath(message.getValue(Portal::MEMBER_FOLDER_PATH_KEY));
  portal_->setTransferDirection(message.getValue(Portal::TRANSFER_DIRECTION_KEY));
  const std::string frequency = message.getValue(Portal::TRANSFER_FREQUENCY_KEY);
  // An empty text would make the conversion throw, so it is skipped and the interval keeps the
  // value of a new portal subscription.
  if (!frequency.empty()) portal_->setTransferFrequency(unsignedInterval(frequency));
}

void PLUserSubscription::setPortalSubscription(std::shared_ptr<PLPortalSubscription> portal) {
  portal_ = portal ? std::move(portal) : std::make_shared<PLPortalSubscription>();
}

// The portal subscription is emptied in place, not replaced, so copies of this object that share
// it see it emptied too.
void PLUserSubscription::clear() {
  token_.clear();
  emailAddress_.clear();
  autoDeliveryId_.clear();
  portal_->clear();
}

// Picks the first empty text for the error line; the portal subscription is checked only when all
// three texts are filled.
bool PLUserSubscription::validate() const {
  const char* missing = nullptr;
  if (emailAddress_.empty())
    missing = "user email is empty";
  else if (token_.empty())
    missing = "token is empty";
  else if (autoDeliveryId_.empty())
    missing = "auto delivery ID is empty";
  if (missing == nullptr) return portal_->validate();
  if (log_->is_enabled(logger::error)) log_->error(missing);
  return false;
}

Json::Value PLUserSubscription::toJson() const {
  Json::Value json(Json::objectValue);
  json[AUTO_DELIVERY_ID_KEY] = autoDeliveryId_;
  json[EMAIL_ADDRESS_KEY] = emailAddress_;
  return json;
}

UserCommandMessage PLUserSubscription::toUserCommandMessage(UserCommandType type) const {
  UserCommandMessage message(type);
  message.setValue(TOKEN_KEY, token_);
  message.setValue(EMAIL_ADDRESS_KEY, emailAddress_);
  message.setValue(AUTO_DELIVERY_ID_KEY, autoDeliveryId_);
  message.setValue(Portal::PORTAL_ID_KEY, portal_->getPortalID());
  message.setValue(Portal::PORTAL_URL_KEY, portal_->getPortalUrl());
  message.setValue(Portal::PORTAL_FOLDER_KEY, portal_->getPortalFolder());
  message.setValue(Portal::MEMBER_FOLDER_PATH_KEY, portal_->getMemberFolderPath());
  message.setValue(Portal::FOLDER_KEY, portal_->getFolder());
  message.setValue(Portal::TRANSFER_DIRECTION_KEY, portal_->getTransferDirection());
  message.setValue(Portal::TRANSFER_FREQUENCY_KEY, std::to_string(portal_->getTransferFrequency()));
  return message;
}

void PLUserSubscription::parseUserInfo(const std::string& body) {
  Json::Value json;
  if (!JsonValueHelper::parseText(body, json, false) || !json.isObject()) {
    emailAddress_.clear();
    if (log_->is_enabled(logger::error)) log_->error("User info json is empty");
    return;
  }
  // jsoncpp's asString turns a number or boolean into text but throws for an array or object,
  // which ends in the catch below.
  try {
    emailAddress_ = json.get(EMAIL_ADDRESS_KEY, "").asString();
  } catch (const std::exception& e) {
    emailAddress_.clear();
    if (log_->is_enabled(logger::error)) log_->error("User info json cannot be parsed. Error: ", e.what());
  }
}

void PLUserSubscription::parsePortalSubscription(const std::string& body) {
  Json::Value json;
  if (JsonValueHelper::parseText(body, json, false) && json.isObject()) {
    try {
      // The new object is complete before the pointer changes, so a throw while reading the reply
      // leaves the old one in place. Copies of this subscription keep the old object.
      portal_ = std::make_shared<PLPortalSubscription>(json);
    } catch (const std::exception& e) {
      if (log_->is_enabled(logger::error)) log_->error("Portal subscription cannot be parsed. Error: ", e.what());
    }
  } else if (log_->is_enabled(logger::error)) {
    log_->error("Portal subscription is empty");
  }
  // This checks whichever object is held now. After a failed parse that is the earlier one, still
  // shared with copies, so clearing it reaches them as well.
  if (!portal_->validate()) portal_->clear();
}
