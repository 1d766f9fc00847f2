#include "portal/PLPortalSubscription.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <vector>

#include "config/JsonValueHelper.h"
#include "platform/TextPieces.h"
#include "logging/LogText.h"
#include "platform/Environment.h"
#include "platform/ResolvedPath.h"

namespace {

// The member as text: a string its text, a number or boolean its text, null or absent the empty text.
std::string textMember(const Json::Value& object, const char* key) {
  const Json::Value* member = JsonValueHelper::findMember(object, key);
  if (member == nullptr || member->isNull()) return std::string();
  if (member->isArray() || member->isObject()) throw std::runtime_error(std::string("\"") + key + "\" is not a text");
  return member->asString();
}

std::uint32_t unsignedMember(const Json::Value& object, const char* key) {
  const Json::Value& member = *JsonValueHelper::findMember(object, key);
  // A whole number in range, also when written as a real (60.0).
  if (!member.isUInt())
    throw std::runtime_error(std::string("\"") + key + "\" is not an unsigned 32-bit integer");
  return member.asUInt();
}

// The components of a path text; "/" and "\" both separate, empty components are dropped.
std::vector<std::string> components(const std::string& path) { return platform::nonEmptyPieces(path, "/\\"); }

// The application-data folder where it really leads; empty when it is not known, not absolute or
// cannot be resolved.
std::string applicationDataFolder() {
  const std::optional<std::string> folder = platform::environmentVariable("APPDATA");
  std::string resolved;
  if (!folder || !platform::resolvePath(*folder, resolved)) return std::string();
  return resolved;
}

// `folder` (when given, absolute and resolvable) where it really leads, appended to `folders`.
void addResolved(std::vector<std::string>& folders, const std::optional<std::string>& folder) {
  std::string resolved;
  if (folder && platform::resolvePath(*folder, resolved)) folders.push_back(resolved);
}

// The places where a file that a download drops acts at the user's next login or lets someone in: the
// application-data and configuration homes (autostart, user services), ~/.ssh (authorized keys), the
// data homes (desktop entries, user services). Both the variable's folder and the default below the home
// are named, for a session that reads the other. The home itself holds them all.
std::vector<std::string> loginActingFolders() {
  std::vector<std::string> folders;
  addResolved(folders, platform::environmentVariable("APPDATA"));
  addResolved(folders, platform::environmentVariable("XDG_CONFIG_HOME"));
  addResolved(folders, platform::environmentVariable("XDG_DATA_HOME"));
  if (const std::optional<std::string> home = platform::environmentVariable("HOME")) {
    for (const char* below : {"/.config", "/.ssh", "/.local/share"}) addResolved(folders, *home + below);
  }
  return folders;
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
    if (json.isMember(TRANSFER_FREQUENCY_KEY)) transferFrequency_ = unsignedMember(json, TRANSFER_FREQUENCY_KEY);
  } catch (const std::exception& e) {
    if (log_->is_enabled(logger::error)) log_->error("Error parsing portal subscription: ", e.what());
  }
}

void PLPortalSubscription::setTransferDirection(const std::string& direction) {
  if (direction == UPLOAD || direction == DOWNLOAD) transferDirection_ = direction;
}

bool PLPortalSubscription::isAllowedFolder(const std::string& folder) {
  if (folder.empty() || folder.front() != '/') return false;
  for (unsigned char c : folder)
    if (c < 0x20 || c == 0x7F) return false;
  const std::vector<std::string> parts = components(folder);
  for (const std::string& part : parts)
    if (part == "." || part == "..") return false;
  // The place, not the text: a link, /proc/self/root or a ".." inside a link's target must not lead
  // into the application-data folder unnoticed.
  const std::string appData = applicationDataFolder();
  if (appData.empty()) return true;
  std::string slashed = folder, resolved;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');  // as the folder is used further on
  if (!platform::resolvePath(slashed, resolved)) return false;
  return !platform::isSameOrBelow(resolved, appData);
}

bool PLPortalSubscription::isAllowedDownloadFolder(const std::string& folder) {
  if (!isAllowedFolder(folder)) return false;
  std::string slashed = folder, resolved;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  if (!platform::resolvePath(slashed, resolved)) return false;
  for (const std::string& place : loginActingFolders())
    if (platform::isSameOrBelow(resolved, place) || platform::isSameOrBelow(place, resolved)) return false;
  return true;
}

bool PLPortalSubscription::validate() const {
  std::string failure;
  if (transferDirection_.empty())
    failure = "transfer direction is not specified";
  else if (portalID_.empty())
    failure = "portal id is not specified";
  else if (portalUrl_.empty())
    failure = "portal url is not specified.";
  else if (folder_.empty())
    failure = "folder is not specified";
  else if (transferDirection_ == DOWNLOAD ? !isAllowedDownloadFolder(folder_) : !isAllowedFolder(folder_))
    failure = "folder is not allowed: " + logger::escaped(folder_);
  if (failure.empty()) return true;
  if (log_->is_enabled(logger::error)) log_->error(failure);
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

std::string PLPortalSubscription::toJson() const {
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
