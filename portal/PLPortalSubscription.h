#pragma once
// PLPortalSubscription: the portal side of a watched-folder subscription, as the portal describes it
// in JSON: the local folder, the portal's id and URL name, the portal's folder and the member's folder
// path, the direction ("UPLOAD" or "DOWNLOAD") and the polling interval in seconds. Portal transfers
// read it for every REST call of a watched-folder transfer; watched-folder delivery fills and drives
// it (and completes this class).
//
// Rules:
// - The direction holds only "UPLOAD", "DOWNLOAD" or nothing: its setter ignores every other text
//   (a lower-case "upload" included) and leaves the field as it was.
// - The subscription is complete (validate) when direction, portal id, portal URL name and folder are
//   all set and the folder is one the portal may choose for that direction. validate checks them in that order and writes
//   one error line for the first one that fails: "transfer direction is not specified", "portal id is
//   not specified", "portal url is not specified.", "folder is not specified", "folder is not allowed: "
//   + the folder (control characters escaped).
// - The portal picks the local folder, so it is held to isAllowedFolder: absolute, no "." or ".."
//   component and no control character ("/" and "\" both separate components, since "\" becomes "/"
//   further on), and not the user's application-data folder (APPDATA; here $XDG_CONFIG_HOME, else
//   ~/.config: the application's folder, its keys, the autostart entries) or anything below it. Both
//   are compared where they really lead (platform::resolvePath: links, /proc/self/root and ".." in a
//   link's target followed; a bind mount by identity), by whole components; a folder whose links
//   form a loop is refused.
// - A download drops files there, so its folder is also held to isAllowedDownloadFolder: none of the
//   places where a dropped file acts at the next login or lets someone in, nor anything below them,
//   nor any folder that holds one of them (a download may bring sub-folders): the configuration homes
//   ($APPDATA, $XDG_CONFIG_HOME and ~/.config), ~/.ssh and the data homes ($XDG_DATA_HOME and
//   ~/.local/share). So the home folder itself, ~/.local and / are refused too; ~/Downloads is not.
//   Compared as above; a variable that is unset or not absolute names nothing.
// - From JSON: a value that is not an object reads nothing. Otherwise the texts are read in the order
//   "portalFolder", "memberFolderPath", "folder", "portalID", "portalUrl", "transferDirection" (an
//   absent or null member gives empty text, a number or boolean its text), then "transferFrequency"
//   when present, as an unsigned 32-bit integer. A member that cannot be converted (an array or object
//   for a text; a text, a negative number, a fraction or a number above 4294967295 for the interval) stops
//   the reading with the error line "Error parsing portal subscription: " and the reason; what was read
//   before it stays, the interval keeps 300. Then, when the result is not complete: "Portal
//   subscription is incomplete. Clearing portal subscription" and clear. Construction never throws for
//   any JSON value.
// - clear empties the six texts; the interval stays.
//
// No lock: it is filled by one thread before it is shared.

#include <cstdint>
#include <string>

#include <json/value.h>

#include "logging/Logger.h"

class PLPortalSubscription {
 public:
  static constexpr const char* UPLOAD = "UPLOAD";
  static constexpr const char* DOWNLOAD = "DOWNLOAD";
  static constexpr std::uint32_t DEFAULT_TRANSFER_FREQUENCY = 300;

  // Member names of the JSON form and of the user-command payload.
  static constexpr const char* FOLDER_KEY = "folder";
  static constexpr const char* PORTAL_ID_KEY = "portalID";
  static constexpr const char* PORTAL_FOLDER_KEY = "portalFolder";
  static constexpr const char* MEMBER_FOLDER_PATH_KEY = "memberFolderPath";
  static constexpr const char* TRANSFER_DIRECTION_KEY = "transferDirection";
  static constexpr const char* PORTAL_URL_KEY = "portalUrl";
  static constexpr const char* TRANSFER_FREQUENCY_KEY = "transferFrequency";

  PLPortalSubscription();
  explicit PLPortalSubscription(const Json::Value& json);
  virtual ~PLPortalSubscription() = default;

  std::string getFolder() const { return folder_; }
  std::string getPortalID() const { return portalID_; }
  std::string getPortalFolder() const { return portalFolder_; }
  std::string getMemberFolderPath() const { return memberFolderPath_; }
  std::string getTransferDirection() const { return transferDirection_; }
  std::string getPortalUrl() const { return portalUrl_; }
  std::uint32_t getTransferFrequency() const { return transferFrequency_; }

  void setFolder(const std::string& folder) { folder_ = folder; }
  void setPortalID(const std::string& id) { portalID_ = id; }
  void setPortalFolder(const std::string& folder) { portalFolder_ = folder; }
  void setMemberFolderPath(const std::string& path) { memberFolderPath_ = path; }
  // Keeps only "UPLOAD" and "DOWNLOAD"; any other text changes nothing.
  void setTransferDirection(const std::string& direction);
  void setPortalUrl(const std::string& url) { portalUrl_ = url; }
  void setTransferFrequency(std::uint32_t seconds) { transferFrequency_ = seconds; }

  bool validate() const;
  void clear();
  // When complete, the compact JSON text (a line feed at the end) of the six texts; else empty text.
  std::string toJson() const;

  // Whether the portal may name `folder` as the local folder (the rule above).
  static bool isAllowedFolder(const std::string& folder);
  // Whether the portal may name `folder` as the local folder of a download (both rules above).
  static bool isAllowedDownloadFolder(const std::string& folder);

 private:
  void read(const Json::Value& json);

  std::string folder_;
  std::string portalID_;
  std::string portalFolder_;
  std::string memberFolderPath_;
  std::string transferDirection_;
  std::string portalUrl_;
  std::uint32_t transferFrequency_ = DEFAULT_TRANSFER_FREQUENCY;
  LoggerPtr log_;
};
