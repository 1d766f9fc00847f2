#pragma once
// IUpdateChecker: fetches the update information file from the update server over HTTPS, keeps what
// it says as an UpdateInfo record, and answers the questions of an update: is a newer version out,
// does the running version meet the minimum, is the installer already in the "Updates" folder.
// The user process's UpdateFileDownloader derives from it, and so does the launcher's update
// validation, which checks a downloaded installer against the record's digest before it runs it;
// nothing here runs or trusts a downloaded file.
//
// The information file is "https://" + "update-url" + "/tessarin_app/" + "tessarin-app-info.xml"
// (XmlHttpConfig reads its elements). The record is empty (expiryDays 30) until the first successful
// request; each successful request replaces it whole, a failed one leaves it as it was.
//
// Threads: the record and the cached running version are guarded by one lock, held only to copy
// them in or out; every getter returns a copy, and getUpdateInfo a whole record at once, so callers
// on other threads (the update service inside its download callbacks) never read a record half
// rewritten. Lines go to the logger "UpdateChecker".
//
// The installer's name must be a plain file name (isPlainFileName): for any other, the record holds
// no updateFilePath, updateFileExists is false and no caller may form a path from it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/AppEnvironment.h"
#include "common/IVersionChecker.h"
#include "userlib/update/UpdateInfo.h"

class IHttpClientAdapter;
class IJsonConfig;
namespace logger {
class logger;
}

class IUpdateChecker {
 public:
  // The version checker gives the running version; createVersionChecker() in the programs, a fixed
  // one in tests.
  explicit IUpdateChecker(std::shared_ptr<IVersionChecker> versionChecker = createVersionChecker());
  virtual ~IUpdateChecker();
  IUpdateChecker(const IUpdateChecker&) = delete;
  IUpdateChecker& operator=(const IUpdateChecker&) = delete;

  // Fetches the information file with a synchronous GET through getHttpClient (the module's default
  // retry policy) and parses it; true only for status 200. Any other status, -1 for no answer, logs
  // the warning "Could not retrieve Tessarin App update info. Status code: N" and keeps the record.
  virtual bool requestLatestVersion();
  virtual std::string getReleaseNotes() const;
  virtual std::string getMinimumVersionReason() const;
  virtual std::int32_t getExpiryDays() const;
  virtual std::string getExpiryMessage() const;
  // True when the running version is at least the minimum (a record without one always meets it).
  virtual bool meetsMinimumVersion();
  // True when the record's installer is in the "Updates" folder of getAppEnvironment, looked up anew.
  virtual bool updateFileExists();
  // The running version, read once through the version checker and then kept.
  virtual std::string getCurrentVersion();
  // The configuration, the HTTP client module and the folder layout the checker works with.
  virtual IJsonConfig& getConfig() = 0;
  virtual IHttpClientAdapter& getHttpClient() = 0;
  // Reads the running version again.
  virtual void refreshCurrentVersion();
  virtual std::shared_ptr<AppEnvironment> getAppEnvironment() = 0;

  // True when the record's latest version is newer than the running one (VersionChecker::isNewer;
  // an empty version is never newer).
  bool isUpdateAvailable();
  // Fills the record from an information file's text, replacing it whole. "version" and
  // "minimum-version" lose their white space and are normalized; the other texts are kept verbatim;
  // an "expiry-days" that is missing, not a number, out of range or -1 gives 30 and the warning
  // "Failed to obtain or decode expiry days key from xml, using default value". Throws only what
  // getAppEnvironment throws.
  void parseUpdateInfo(const std::string& document);
  // A copy of the whole record.
  UpdateInfo getUpdateInfo() const;

  // True for a name that stays inside the folder it is joined to on every system the product runs
  // on: not empty, no "/", "\", ":" (a drive or a stream name) or NUL, and not made of dots only
  // ("." and ".." among them).
  static bool isPlainFileName(const std::string& name);

 protected:
  // Whether `fileName` (a plain file name) is in the "Updates" folder; logs the answer.
  bool isInUpdatesFolder(const std::string& fileName);
  const std::shared_ptr<logger::logger>& checkerLog() const { return log_; }

 private:
  std::shared_ptr<IVersionChecker> versionChecker_;
  mutable std::mutex mutex_;  // guards record_ and currentVersion_
  UpdateInfo record_;
  std::string currentVersion_;
  std::shared_ptr<logger::logger> log_;
};
