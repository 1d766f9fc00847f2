/*
 * Builds the application's paths from the base folder and program names fixed at construction.
 * Files and programs in the base folder go through inBase; the backup and downloads folders come
 * from environment variables instead, looked up through WinAppPathResolver at each call.
 * getRootPath works on the text of the base path alone.
 */
#include "common/WinAppEnvironment.h"

#include <exception>
#include <stdexcept>

#include "common/ProgramNames.h"
#include "common/WinAppPathResolver.h"

WinAppEnvironment::WinAppEnvironment(const fileops::FilePath& basePath, ProgramNames names)
    : basePath_(basePath), names_(std::move(names)) {}

fileops::FilePath WinAppEnvironment::inBase(const std::string& name) const {
  // append changes the object it is called on, so it works on a copy and the base stays the same
  // for the next call.
  fileops::FilePath path = basePath_;
  path.append(fileops::FilePath(name));
  return path;
}

fileops::FilePath WinAppEnvironment::getAppDataPath() const { return basePath_; }
fileops::FilePath WinAppEnvironment::getConfigFile() const { return inBase("TessarinClient.json"); }
fileops::FilePath WinAppEnvironment::getWhitelistFile() const { return inBase("DownloadFolderWhitelist.json"); }
fileops::FilePath WinAppEnvironment::getLogRootPath() const { return basePath_; }
// A bare name without the base folder, unlike the getters around it.
fileops::FilePath WinAppEnvironment::getLogsFolderName() const { return fileops::FilePath("Logs"); }
fileops::FilePath WinAppEnvironment::getAppExePath() const { return inBase(names_.app); }
fileops::FilePath WinAppEnvironment::getWatchdogExePath() const { return inBase(names_.watchdog); }
fileops::FilePath WinAppEnvironment::getUserExePath() const { return inBase(names_.user); }
fileops::FilePath WinAppEnvironment::getClientExePath() const { return inBase(names_.client); }
fileops::FilePath WinAppEnvironment::getBasePath() const { return basePath_; }
fileops::FilePath WinAppEnvironment::getUpdatesStartedFolder() const { return inBase("Updates_started"); }

fileops::FilePath WinAppEnvironment::getBackupFolder() const {
  // Covers both a missing variable and one that is too long, as the resolver reports either by an
  // exception.
  try {
    fileops::FilePath folder(WinAppPathResolver().getEnvironmentVariable("APPDATA"));
    folder.append(fileops::FilePath("Tessarin_backup"));
    return folder;
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Failed to resolve Tessarin App backup folder. ") + e.what());
  }
}

fileops::FilePath WinAppEnvironment::getDownloadsFolder() const {
  fileops::FilePath folder(WinAppPathResolver().getEnvironmentVariable("USERPROFILE"));
  folder.append(fileops::FilePath("Downloads"));
  return folder;
}

fileops::FilePath WinAppEnvironment::getRootPath() const {
  const std::u16string base = basePath_.getWideString();
  const auto isSeparator = [](char16_t c) { return c == u'/' || c == u'\\'; };
  // The drive keeps the separator it was written with: "C:/Apps" gives "C:/". "C:" and "C:Apps"
  // have none there and get a backslash. The size tests guard the reads of base[1] and base[2].
  if (base.size() >= 2 && base[1] == u':')
    return fileops::FilePath(base.substr(0, 2) + (base.size() > 2 && isSeparator(base[2]) ? base[2] : u'\\'));
  // A leading backslash counts as well, so "\Apps" also gives "/"; "Apps/x" falls through to the
  // empty path.
  if (!base.empty() && isSeparator(base[0])) return fileops::FilePath(u"/");
  return fileops::FilePath();
}
