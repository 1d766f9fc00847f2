#include "portal/PLPortalSubscription.h"

#include <stdexcept>

#include "config/JsonValueHelper.h"

namespace {

// The member as text: a string its text, a number or boolean its text, null or absent the empty text.
std::string textMember(const Json::Value& object, const char* key) {
  const Json::Value* member = JsonValueHelper::findMember(object, key);
  if (member == nullptr || member->isNull()) return std::string();
  if (member->isArray() || member->isObject()) throw std::runtime_error(std::string("\"") + key + "\" is not a text");
  return member->asString();
}

std::int32_t intMember(const Json::Value& object, const char* key) {
  const Json::Value& member = *JsonValueHelper::findMember(object, key);
  if (!member.isInt()) throw std::runtime_error(std::string("\"") + key + "\" is not a 32-bit integer");
  return member.asInt();
}

}  // namespace

PLPortalSubscription::PLPortalSubscription() : log_(logger::get_logger("PLPortalSubscription")) {}

PLPortalSubscription::PLPortalSubscription(const Json::Value& json) : PLPortalSubscription() {
  read(json);
  if (!validate()) {
    if (log_->is_enabled(logger::error)) log_->error("Portal subscription is incomplete. Clearing portal subscription");
    clear();
  }
}

void PLPortalSubscription::read(const Json::Value& json) {
  if (!json.isObject()) return;
  try {
    portalFolder_ = textMember(json, PORTAL_FOLDER_KEY);
    memberFolderPath_ = textMember(json, MEMBER_FOLDER_PATH_KEY);
    folder_ = textMember(json, FOLDER_KEY);
    portalID_ = textMember(json, PORTAL_ID_KEY);
    portalUrl_ = textMember(json, PORTAL_URL_KEY);
    setTransferDirection(textMember(json, TRANSFER_DIRECTION_KEY));
    if (json.isMember(TRANSFER_FREQUENCY_KEY)) transferFrequency_ = intMember(json, TRANSFER_FREQUENCY_KEY);
  } catch (const std::exception& e) {
    if (log_->is_enabled(logger::error)) log_->error("Error parsing portal subscription: ", e.what());
  }
}

void PLPortalSubscription::setTransferDirection(const std::string& direction) {
  if (direction == UPLOAD || direction == DOWNLOAD) transferDirection_ = direction;
}

bool PLPortalSubscription::validate() const {
  const char* missing = nullptr;
  if (transferDirection_.empty())
    missing = "transfer direction is not specified";
  else if (portalID_.empty())
    missing = "portal id is not specified";
  else if (portalUrl_.empty())
    missing = "portal url is not specified.";
  else if (folder_.empty())
    missing = "folder is not specified";
  if (missing == nullptr) return true;
  if (log_->is_enabled(logger::error)) log_->error(missing);
  return false;
}

void PLPortalSubscription::clear() {
  folder_.clear();
  portalID_.clear();
  portalFolder_.clear();
  memberFolderPath_.clear();
  transferDirection_.clear();
  portalUrl_.clear();
}

std::string PLPortalSubscription::toJsonText() const {
  if (!validate()) return std::string();
  Json::Value json(Json::objectValue);
  json[FOLDER_KEY] = folder_;
  json[PORTAL_FOLDER_KEY] = portalFolder_;
  json[MEMBER_FOLDER_PATH_KEY] = memberFolderPath_;
  json[PORTAL_ID_KEY] = portalID_;
  json[PORTAL_URL_KEY] = portalUrl_;
  json[TRANSFER_DIRECTION_KEY] = transferDirection_;
  return JsonValueHelper::compactText(json);
}
