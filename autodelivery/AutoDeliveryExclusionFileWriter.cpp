#include "autodelivery/AutoDeliveryExclusionFileWriter.h"

#include <exception>
#include <filesystem>
#include <vector>

#include "common/AppEnvironment.h"
#include "common/FileStatWin.h"
#include "common/FileWriter.h"
#include "config/JsonValueHelper.h"
#include "portal/PLUserSubscription.h"
#include "portal/PlainName.h"

namespace {

namespace fs = std::filesystem;

const char* const kListExtension = ".json";

// One component of a path, and nothing more: it cannot climb, descend or end early.
bool isPlainComponent(const std::string& text) {
  return !text.empty() && text != "." && text != ".." && text.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

fileops::FilePath join(fileops::FilePath folder, const std::string& name) {
  folder.append(fileops::FilePath(name));
  return folder;
}

std::string quoted(const fileops::FilePath& path) { return "\"" + path.getUtf8String() + "\""; }

}  // namespace

AutoDeliveryExclusionFileWriter::AutoDeliveryExclusionFileWriter(std::shared_ptr<AppEnvironment> environment)
    : environment_(std::move(environment)), log_(logger::get_logger("AutoDeliveryExclusionFileWriter")) {}

bool AutoDeliveryExclusionFileWriter::accepts(const std::shared_ptr<PLUserSubscription>& subscription,
                                              const char* refusal) const {
  bool ok = subscription && subscription->validate();
  if (ok && !portal::isValidAutoDeliveryId(subscription->getAutoDeliveryId())) {
    // The id came from the page: its length only.
    log_->error("auto delivery ID (", subscription->getAutoDeliveryId().size(),
                " characters) cannot name an exclusion list file");
    ok = false;
  }
  if (!ok) log_->error(refusal);
  return ok;
}

fileops::FilePath AutoDeliveryExclusionFileWriter::moveOldExclusionFiles(
    const std::shared_ptr<PLUserSubscription>& subscription) {
  if (!accepts(subscription, "cannot get exclusion list path because Auto Delivery subscription is invalid"))
    return fileops::FilePath();
  const fileops::FilePath newPath =
      join(environment_->getExclusionFolder(), subscription->getAutoDeliveryId() + kListExtension);
  try {
    moveFromPerUserLayout(*subscription, newPath);
  } catch (const std::exception& e) {
    log_->error("cannot move the old exclusion list to ", quoted(newPath), ": ", e.what());
  }
  return newPath;
}

void AutoDeliveryExclusionFileWriter::moveFromPerUserLayout(const PLUserSubscription& subscription,
                                                            const fileops::FilePath& newPath) {
  const std::string email = subscription.getEmailAddress();
  const std::string direction = subscription.getPortalSubscription()->getTransferDirection();
  const std::string portalId = subscription.getPortalSubscription()->getPortalID();
  if (!isPlainComponent(email) || !isPlainComponent(direction) || !isPlainComponent(portalId)) {
    log_->error("no old exclusion list is looked for at ", quoted(newPath),
                ": the e-mail address, transfer direction or portal ID is not a plain path component");
    return;
  }
  const fileops::FilePath userFolder = join(environment_->getExclusionFolder(), email);
  const fileops::FilePath directionFolder = join(userFolder, direction);
  fileops::FilePath oldPath = join(directionFolder, portalId + kListExtension);
  if (log_->is_enabled(logger::trace))
    log_->trace("attempting to move old exclusion file ", quoted(oldPath), " to new file path ", quoted(newPath));

  if (!newPath.exists() && oldPath.exists()) {
    if (log_->is_enabled(logger::info))
      log_->info("moving exclusion file ", quoted(oldPath), " to ", quoted(newPath),
                 ". If this fails, files may be re-trasferred");
    fileops::FileStatWin(oldPath).copyTo(fileops::FilePath(newPath.getFileName()), environment_->getExclusionFolder());
  }
  if (oldPath.exists() && newPath.exists()) {
    if (log_->is_enabled(logger::debug))
      log_->debug("removing old exclusion file ", quoted(oldPath), " since new file ", quoted(newPath), " exists");
    oldPath.remove();
  }
  removeWhenEmpty(directionFolder);
  removeWhenEmpty(userFolder);
}

void AutoDeliveryExclusionFileWriter::removeWhenEmpty(fileops::FilePath folder) {
  if (!folder.isEmpty()) return;
  if (log_->is_enabled(logger::debug)) log_->debug("removing empty folder ", quoted(folder));
  folder.remove();
}

void AutoDeliveryExclusionFileWriter::writeExclusionList(const std::shared_ptr<PLUserSubscription>& subscription,
                                                         const std::string& list) {
  if (!accepts(subscription, "cannot write exclusion list file because Auto Delivery subscription is invalid"))
    return;
  const fileops::FilePath folder = environment_->getExclusionFolder();
  if (log_->is_enabled(logger::info))
    log_->info("writing exclusion list file \"", subscription->getAutoDeliveryId(), kListExtension,
               "\" to: ", folder.getUtf8String());
  FileWriter writer(list, folder);
  writer.setFileName(subscription->getAutoDeliveryId(), kListExtension);
  writer.write(true);
}

void AutoDeliveryExclusionFileWriter::writeExclusionList(const std::shared_ptr<PLUserSubscription>& subscription,
                                                         const Json::Value& files) {
  writeExclusionList(subscription, JsonValueHelper::styledText(files));
}

void AutoDeliveryExclusionFileWriter::separateManifestAndExclusionFolders() {
  fileops::FilePath manifest = environment_->getManifestFolder();
  const fileops::FilePath exclusion = environment_->getExclusionFolder();
  bool separated = false;
  try {
    if (exclusion.exists() || !manifest.exists()) return;
    if (log_->is_enabled(logger::info)) log_->info("Attempting to move exclusion lists to exclusion folder");
    if (manifest.renameFolder(exclusion)) {
      fileops::FilePath temp = join(exclusion, "temp");
      fileops::FileStatWin stat(temp);
      separated = stat.isFolder() && stat.copyFolder(environment_->getSavedManifestFolder()) && temp.remove();
    }
  } catch (const std::exception& e) {
    log_->error("separating the Manifest & Exclusion list folders failed: ", e.what());
  }
  if (!separated)
    log_->error("Cannot separate Manifest & Exclusion list folders. Tried to rename ", quoted(manifest), " to ",
                quoted(exclusion), " and shuffle files around");
}

void AutoDeliveryExclusionFileWriter::removeUploadExclusionLists() {
  const fileops::FilePath exclusion = environment_->getExclusionFolder();
  try {
    const fs::path root = fs::u8path(exclusion.getUtf8String());
    std::error_code notThere;
    if (!fs::is_directory(fs::symlink_status(root, notThere))) return;
    std::vector<fs::path> found;
    // Links are not followed: only folders below the exclusion folder itself are removed.
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
      if (it->is_directory() && !it->is_symlink() && it->path().filename() == "UPLOAD") {
        found.push_back(it->path());
        it.disable_recursion_pending();
      }
    }
    for (const fs::path& folder : found) {
      if (log_->is_enabled(logger::info))
        log_->info("upload exclusion lists are not supported. Removing lists in path: ", folder.u8string());
      fs::remove_all(folder);
    }
  } catch (const std::exception& e) {
    log_->error("failed to remove upload exclusion lists from path starting with ", quoted(exclusion),
                ", error: ", e.what());
  }
}
