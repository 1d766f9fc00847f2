/*
 * Builds the paths of the application's folder layout by appending fixed names to roots that the
 * derived class supplies. Nothing but the logger is stored, so a path is worked out anew at each
 * call: the saved manifests go from the app data path through getManifestFolder to "Manifest" and
 * then "saved". Renaming the folder in that shared step moves all four manifest subfolders.
 */
#include "common/AppEnvironment.h"

#include <exception>

#include "common/AppPathConfigurator.h"
#include "common/WinAppEnvironment.h"
#include "logging/Logger.h"
#include "modules/base/ServiceContainer.h"
#include "platform/PrivateFiles.h"

namespace {

// Takes the base by value, so the append changes a copy and not the caller's path.
fileops::FilePath joined(fileops::FilePath base, const char* name) {
  base.append(fileops::FilePath(name));
  return base;
}

}  // namespace

AppEnvironment::AppEnvironment() : log_(logger::get_logger("AppEnvironment")) {}

AppEnvironment::~AppEnvironment() = default;

std::shared_ptr<AppEnvironment> AppEnvironment::create(const fileops::FilePath& basePath) {
  return std::make_shared<WinAppEnvironment>(basePath);
}

std::shared_ptr<AppEnvironment> AppEnvironment::create() {
  return create(ServiceContainer::resolve<AppPathConfigurator>()->getAppBasePath());
}

fileops::FilePath AppEnvironment::getTransferLogsFolder() const {
  fileops::FilePath folder = getLogRootPath();
  folder.append(getLogsFolderName());
  folder.append(fileops::FilePath("Transfers"));
  return folder;
}

fileops::FilePath AppEnvironment::getManifestFolder() const { return joined(getAppDataPath(), "Manifest"); }
fileops::FilePath AppEnvironment::getAutoDeliveryManifestFolder() const {
  return joined(getManifestFolder(), "auto delivery");
}
fileops::FilePath AppEnvironment::getInteractiveManifestFolder() const {
  return joined(getManifestFolder(), "interactive");
}
fileops::FilePath AppEnvironment::getSavedManifestFolder() const { return joined(getManifestFolder(), "saved"); }
fileops::FilePath AppEnvironment::getTempManifestFolder() const { return joined(getManifestFolder(), "temp"); }
fileops::FilePath AppEnvironment::getExclusionFolder() const { return joined(getAppDataPath(), "Exclusion"); }
fileops::FilePath AppEnvironment::getUpdatesFolder() const { return joined(getAppDataPath(), "Updates"); }
fileops::FilePath AppEnvironment::getPerfFolder() const { return joined(getAppDataPath(), "perf"); }

// getCertFile and getKeyFile both come through here, so merely asking for one of their paths can
// create the folder.
fileops::FilePath AppEnvironment::getOpensslFolder() const {
  fileops::FilePath folder = joined(getAppDataPath(), "openssl");
  // Owner-only: it holds the local link's private key.
  if (!folder.exists()) platform::makePrivateFolder(folder.getUtf8String());
  return folder;
}

fileops::FilePath AppEnvironment::getCertFile() const { return joined(getOpensslFolder(), "cert.pem"); }
fileops::FilePath AppEnvironment::getKeyFile() const { return joined(getOpensslFolder(), "key.pem"); }

std::vector<std::string> AppEnvironment::getDefaultWhitelist() const {
  try {
    // The virtual getter is called inside the try, so a std::exception from it becomes an empty
    // list.
    return {getDownloadsFolder().getUtf8String()};
  } catch (const std::exception& e) {
    if (log_->is_enabled(logger::error)) log_->error("Failed to add Downloads folder to whitelist. ", e.what());
    return {};
  }
}
