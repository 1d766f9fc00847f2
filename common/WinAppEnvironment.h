#pragma once
#include <string>

#include "common/AppEnvironment.h"
#include "common/ProgramNames.h"

// The folder layout on a base folder fixed at construction; the programs carry the names given (the
// application's own by default).
class WinAppEnvironment : public AppEnvironment {
 public:
  explicit WinAppEnvironment(const fileops::FilePath& basePath, ProgramNames names = ProgramNames());

  fileops::FilePath getAppDataPath() const override;     // base
  fileops::FilePath getConfigFile() const override;      // base / "TessarinClient.json"
  fileops::FilePath getWhitelistFile() const override;   // base / "DownloadFolderWhitelist.json"
  // APPDATA / "Tessarin_backup"; throws "Failed to resolve Tessarin App backup folder. " + the reason.
  fileops::FilePath getBackupFolder() const override;
  fileops::FilePath getLogRootPath() const override;     // base
  fileops::FilePath getLogsFolderName() const override;  // "Logs"
  fileops::FilePath getAppExePath() const override;      // base / names.app ("TessarinApp.exe")
  fileops::FilePath getWatchdogExePath() const override; // base / names.watchdog
  fileops::FilePath getUserExePath() const override;     // base / names.user
  fileops::FilePath getClientExePath() const override;   // base / names.client
  // USERPROFILE / "Downloads"; the resolver's error passes through.
  fileops::FilePath getDownloadsFolder() const override;
  fileops::FilePath getBasePath() const override;        // base

  fileops::FilePath getUpdatesStartedFolder() const;     // base / "Updates_started"
  // The base folder's root: "/" for an absolute path, a drive with its separator ("C:\") for a drive
  // path, empty for a relative one.
  fileops::FilePath getRootPath() const;

 private:
  fileops::FilePath inBase(const std::string& name) const;

  const fileops::FilePath basePath_;
  const ProgramNames names_;
};
