/*
 * Turns the update server's XML text into one record and answers version and file questions from
 * it. requestLatestVersion passes a successful answer to parseUpdateInfo, which builds the new
 * record aside and then moves it in under the lock. The questions work on copies taken under the
 * same lock, so a request has to succeed before their answers mean anything. Folder lookups,
 * logging and the call to the version checker happen outside the lock.
 */
#include "userlib/update/IUpdateChecker.h"

#include <json/value.h>

#include <algorithm>

#include "common/VersionChecker.h"
#include "config/IJsonConfig.h"
#include "http/IHttpClientAdapter.h"
#include "logging/LogText.h"
#include "logging/Logger.h"
#include "userlib/update/XmlHttpConfig.h"

IUpdateChecker::IUpdateChecker(std::shared_ptr<IVersionChecker> versionChecker)
    : versionChecker_(std::move(versionChecker)), log_(logger::get_logger("UpdateChecker")) {}

IUpdateChecker::~IUpdateChecker() = default;

bool IUpdateChecker::requestLatestVersion() {
  IJsonConfig& config = getConfig();
  RestRequest request;
  request.url = "https://" + config.getUpdateUrl() + "/tessarin_app/" + config.getUpdateInfoFileName();
  request.json = Json::Value();
  request.callType = GET_LATEST_VERSION;
  if (log_->is_enabled(logger::debug)) log_->debug("Requesting latest version info from ", request.url);
  const std::shared_ptr<RestResponse> response = getHttpClient().get(request);
  const std::int32_t status = response->getStatusCode();
  if (status != 200) {
    if (log_->is_enabled(logger::warning))
      log_->warning("Could not retrieve Tessarin App update info. Status code: ", status);
    return false;
  }
  parseUpdateInfo(response->body());
  return true;
}

void IUpdateChecker::parseUpdateInfo(const std::string& document) {
  const XmlHttpConfig xml;
  UpdateInfo info;
  info.latestVersion = VersionChecker::normalize(xml.getVersion(document));
  info.minimumVersion = VersionChecker::normalize(xml.getMinimumVersion(document));
  info.fileName = xml.getValue(document, "file");
  info.location = xml.getValue(document, "location");
  info.minimumVersionReason = xml.getValue(document, "minimum-version-reason");
  if (isPlainFileName(info.fileName)) {
    info.updateFilePath = getAppEnvironment()->getUpdatesFolder();
    info.updateFilePath.append(info.fileName);
  }
  info.sha256 = xml.getValue(document, "sha256");
  info.signature = xml.getValue(document, "signature");
  info.releaseNotes = xml.getValue(document, "release-notes");
  info.expiryMessage = xml.getValue(document, "expiry-msg");
  info.expiryDays = xml.getIntValue(document, "expiry-days");
  if (info.expiryDays == -1) {
    if (log_->is_enabled(logger::warning))
      log_->warning("Failed to obtain or decode expiry days key from xml, using default value");
    info.expiryDays = 30;
  }
  // The document is the update server's: its length and the fields read, each escaped, never the whole
  // text (it spans lines).
  if (log_->is_enabled(logger::debug))
    log_->debug("update information (", document.size(), " bytes): version \"", logger::escaped(info.latestVersion),
                "\", minimum version \"", logger::escaped(info.minimumVersion), "\", file \"",
                logger::escaped(info.fileName), "\", location \"", logger::escaped(info.location), "\", sha256 \"",
                logger::escaped(info.sha256), "\", signature of ", info.signature.size(), " characters, release notes of ",
                info.releaseNotes.size(), " characters, expiry days ", info.expiryDays);
  // Parsing and the folder lookup are finished here, so the lock covers just the move, and a throw
  // further up leaves the previous record whole.
  std::lock_guard<std::mutex> lock(mutex_);
  record_ = std::move(info);
}

UpdateInfo IUpdateChecker::getUpdateInfo() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return record_;
}

std::string IUpdateChecker::getReleaseNotes() const { return getUpdateInfo().releaseNotes; }
std::string IUpdateChecker::getMinimumVersionReason() const { return getUpdateInfo().minimumVersionReason; }
std::string IUpdateChecker::getExpiryMessage() const { return getUpdateInfo().expiryMessage; }

// Reads the number directly under the lock, which spares the copy of all the record's strings that
// the text getters make.
std::int32_t IUpdateChecker::getExpiryDays() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return record_.expiryDays;
}

// The record is copied before getCurrentVersion is called, because that method locks the same
// non-recursive mutex; holding the lock across the call would deadlock.
bool IUpdateChecker::isUpdateAvailable() {
  const std::string latest = getUpdateInfo().latestVersion;
  return VersionChecker::isNewer(latest, getCurrentVersion());
}

// Asks the opposite question and negates it, so equality passes: with a minimum and a running
// version that are both 2.0, the minimum is not newer and the result is true.
bool IUpdateChecker::meetsMinimumVersion() {
  const std::string minimum = getUpdateInfo().minimumVersion;
  return !VersionChecker::isNewer(minimum, getCurrentVersion());
}

bool IUpdateChecker::updateFileExists() { return isInUpdatesFolder(getUpdateInfo().fileName); }

// A name that is not plain is answered with false before a path is formed or the disk is touched.
bool IUpdateChecker::isInUpdatesFolder(const std::string& fileName) {
  bool exists = false;
  if (isPlainFileName(fileName)) {
    fileops::FilePath path = getAppEnvironment()->getUpdatesFolder();
    path.append(fileName);
    exists = path.exists();
  }
  if (log_->is_enabled(logger::debug))
    log_->debug("Checking if update file ", logger::escaped(fileName), " exists on disk: ", exists ? "Yes" : "No");
  return exists;
}

// The first lock ends before refreshCurrentVersion, which takes it itself. Two threads that both
// find the cache empty may both read the version, and the later store stays. An empty result does
// not count as cached, so the next call asks the version checker again.
std::string IUpdateChecker::getCurrentVersion() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!currentVersion_.empty()) return currentVersion_;
  }
  refreshCurrentVersion();
  std::lock_guard<std::mutex> lock(mutex_);
  return currentVersion_;
}

void IUpdateChecker::refreshCurrentVersion() {
  // Asked before the lock is taken, so a slow lookup does not hold up the getters.
  std::string version = versionChecker_->getCurrentVersion();
  std::lock_guard<std::mutex> lock(mutex_);
  currentVersion_ = std::move(version);
}

bool IUpdateChecker::isPlainFileName(const std::string& name) {
  // The explicit length 4 keeps the NUL in the set; built from the pointer alone, the string would
  // end after the colon.
  if (name.find_first_of(std::string("/\\:\0", 4)) != std::string::npos) return false;
  // any_of is false for an empty range, so the empty name is refused here along with "." and "..",
  // while "setup.exe" passes at its first letter.
  return std::any_of(name.begin(), name.end(), [](char c) { return c != '.'; });
}
