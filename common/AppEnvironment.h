#pragma once
// The application's folder layout: one getter per folder or file, computed from the base folder.
// Getters create nothing, getOpensslFolder (and the two files in it) apart.

#include <memory>
#include <string>
#include <vector>

#include "common/FilePath.h"

namespace logger {
class logger;
}

class AppEnvironment {
 public:
  AppEnvironment();
  virtual ~AppEnvironment();

  // The layout on `basePath` (a WinAppEnvironment).
  static std::shared_ptr<AppEnvironment> create(const fileops::FilePath& basePath);
  // The layout on the base folder of the registered AppPathConfigurator; throws std::out_of_range
  // "invalid map<K, T> key" when none is registered.
  static std::shared_ptr<AppEnvironment> create();

  virtual fileops::FilePath getAppDataPath() const = 0;
  virtual fileops::FilePath getConfigFile() const = 0;
  virtual fileops::FilePath getWhitelistFile() const = 0;
  virtual fileops::FilePath getBackupFolder() const = 0;
  virtual fileops::FilePath getLogRootPath() const = 0;
  virtual fileops::FilePath getLogsFolderName() const = 0;
  // log root / logs folder name / "Transfers"
  virtual fileops::FilePath getTransferLogsFolder() const;
  virtual fileops::FilePath getAppExePath() const = 0;
  virtual fileops::FilePath getWatchdogExePath() const = 0;
  virtual fileops::FilePath getUserExePath() const = 0;
  virtual fileops::FilePath getClientExePath() const = 0;
  virtual fileops::FilePath getDownloadsFolder() const = 0;
  virtual fileops::FilePath getBasePath() const = 0;

  // Folders under the app data path.
  fileops::FilePath getManifestFolder() const;               // "Manifest"
  fileops::FilePath getAutoDeliveryManifestFolder() const;   // "Manifest" / "auto delivery"
  fileops::FilePath getInteractiveManifestFolder() const;    // "Manifest" / "interactive"
  fileops::FilePath getSavedManifestFolder() const;          // "Manifest" / "saved"
  fileops::FilePath getTempManifestFolder() const;           // "Manifest" / "temp"
  fileops::FilePath getExclusionFolder() const;              // "Exclusion"
  fileops::FilePath getUpdatesFolder() const;                // "Updates"
  fileops::FilePath getPerfFolder() const;                   // "perf"
  // "openssl", created (mode 0700) when missing; the two files in it.
  fileops::FilePath getOpensslFolder() const;
  fileops::FilePath getCertFile() const;  // "cert.pem"
  fileops::FilePath getKeyFile() const;   // "key.pem"

  // The folders the download-folder whitelist starts with: the downloads folder (UTF-8), or none
  // (with an error line) when it cannot be found. Never throws.
  std::vector<std::string> getDefaultWhitelist() const;

 protected:
  const std::shared_ptr<logger::logger>& log() const { return log_; }

 private:
  std::shared_ptr<logger::logger> log_;
};
