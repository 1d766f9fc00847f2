/*
 * Stores one JSON exclusion list per auto-delivery id in the exclusion folder, and brings lists
 * there from a per-user folder tree or from a folder shared with manifests. Work for a
 * subscription first passes accepts, then isOwnEntryOrMissing for the entries it touches.
 * separateManifestAndExclusionFolders acts only while the exclusion folder does not exist, so it
 * has to run before anything creates that folder. The moves and the upload clean-up log exceptions
 * from their file work, while writeExclusionList lets them reach the caller.
 */
#include "autodelivery/AutoDeliveryExclusionFileWriter.h"

#include <exception>
#include <filesystem>
#include <vector>

#include "common/AppEnvironment.h"
#include "common/FileStatWin.h"
#include "common/FileWriter.h"
#include "config/JsonValueHelper.h"
#include "logging/LogText.h"
#include "portal/PLUserSubscription.h"
#include "portal/PlainName.h"

namespace {

namespace fs = std::filesystem;

const char* const kListExtension = ".json";

// One component of a path, and nothing more: it cannot climb, descend or end early.
bool isPlainComponent(const std::string& text) {
  // The explicit length 3 puts the NUL character into the searched set; built from the literal
  // alone, the set would end after the backslash. "a.b" passes, "a/b" and ".." do not.
  return !text.empty() && text != "." && text != ".." && text.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

fileops::FilePath join(fileops::FilePath folder, const std::string& name) {
  folder.append(fileops::FilePath(name));
  return folder;
}

// Paths here are built from the portal's texts (e-mail address, direction, ids): escaped in log lines.
std::string quoted(const fileops::FilePath& path) { return "\"" + logger::escaped(path.getUtf8String()) + "\""; }

// What stands at `path` itself, a symbolic link not followed (fs::file_type::unknown when it cannot be
// read). The lists stay inside the application folder only while every entry they are written to or
// moved through is a plain folder or file of its own.
fs::file_type entryAt(const fileops::FilePath& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(fs::u8path(path.getUtf8String()), error);
  // Tested before the error code, because a missing entry can set that code too. Reported as
  // unknown, a list that does not exist yet would be refused by isOwnEntryOrMissing.
  if (status.type() == fs::file_type::not_found) return fs::file_type::not_found;
  return error ? fs::file_type::unknown : status.type();
}

}  // namespace

AutoDeliveryExclusionFileWriter::AutoDeliveryExclusionFileWriter(std::shared_ptr<AppEnvironment> environment)
    : environment_(std::move(environment)), log_(logger::get_logger("AutoDeliveryExclusionFileWriter")) {}

// A null subscription fails at the first test, so its id is not read. The id is checked apart from
// validate because it becomes a file name; a bad one logs two lines, the reason and then the
// caller's refusal.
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

// Returns where the list belongs, also when the move failed or no list exists, so a returned path
// does not prove that there is a file. An empty path means that the subscription or the exclusion
// folder was refused.
fileops::FilePath AutoDeliveryExclusionFileWriter::moveOldExclusionFiles(
    const std::shared_ptr<PLUserSubscription>& subscription) {
  if (!accepts(subscription, "cannot get exclusion list path because Auto Delivery subscription is invalid"))
    return fileops::FilePath();
  if (!isOwnEntryOrMissing(environment_->getExclusionFolder(), fs::file_type::directory)) return fileops::FilePath();
  const fileops::FilePath newPath =
      join(environment_->getExclusionFolder(), subscription->getAutoDeliveryId() + kListExtension);
  try {
    moveFromPerUserLayout(*subscription, newPath);
  } catch (const std::exception& e) {
    log_->error("cannot move the old exclusion list to ", quoted(newPath), ": ", e.what());
  }
  return newPath;
}

// With direction DOWNLOAD and portal ID 42, the old list is DOWNLOAD/42.json below the folder
// named by the e-mail address; the new one lies directly in the exclusion folder, named by the
// auto-delivery id.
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
  // Each level is checked by itself, because entryAt detects a link only in the last component: a
  // linked user folder would go unnoticed when looking at the old file alone.
  if (!isOwnEntryOrMissing(userFolder, fs::file_type::directory) ||
      !isOwnEntryOrMissing(directionFolder, fs::file_type::directory) ||
      !isOwnEntryOrMissing(oldPath, fs::file_type::regular) || !isOwnEntryOrMissing(newPath, fs::file_type::regular))
    return;
  if (log_->is_enabled(logger::trace))
    log_->trace("attempting to move old exclusion file ", quoted(oldPath), " to new file path ", quoted(newPath));

  // An existing new list wins and is not overwritten by the old one.
  if (!newPath.exists() && oldPath.exists()) {
    if (log_->is_enabled(logger::info))
      log_->info("moving exclusion file ", quoted(oldPath), " to ", quoted(newPath),
                 ". If this fails, files may be re-trasferred");
    fileops::FileStatWin(oldPath).copyTo(fileops::FilePath(newPath.getFileName()), environment_->getExclusionFolder());
  }
  // Both files are looked up again instead of relying on the copy: if it left no new file, the old
  // list stays for the next call. When both existed from the start, just the old one is removed.
  if (oldPath.exists() && newPath.exists()) {
    if (log_->is_enabled(logger::debug))
      log_->debug("removing old exclusion file ", quoted(oldPath), " since new file ", quoted(newPath), " exists");
    oldPath.remove();
  }
  // Inner folder first, since the user folder can become empty only once the direction folder is
  // gone. Folders that still hold other lists stay.
  removeWhenEmpty(directionFolder);
  removeWhenEmpty(userFolder);
}

// A link has a file type of its own and so never equals the wanted kind; an unreadable entry is
// refused as well.
bool AutoDeliveryExclusionFileWriter::isOwnEntryOrMissing(const fileops::FilePath& path, fs::file_type kind) const {
  const fs::file_type found = entryAt(path);
  if (found == fs::file_type::not_found || found == kind) return true;
  log_->error(quoted(path), kind == fs::file_type::directory ? " is a symbolic link or not a folder"
                                                             : " is a symbolic link or not a regular file",
              ": no exclusion list is written to, moved through or removed from it");
  return false;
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
  if (!isOwnEntryOrMissing(folder, fs::file_type::directory) ||
      !isOwnEntryOrMissing(join(folder, subscription->getAutoDeliveryId() + kListExtension), fs::file_type::regular))
    return;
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

// Renames the whole manifest folder to the exclusion folder, then copies the manifests in its
// "temp" subfolder out to the saved-manifest folder and removes "temp". What remains are the
// exclusion lists.
void AutoDeliveryExclusionFileWriter::separateManifestAndExclusionFolders() {
  fileops::FilePath manifest = environment_->getManifestFolder();
  const fileops::FilePath exclusion = environment_->getExclusionFolder();
  bool separated = false;
  try {
    // An exclusion folder that is already there, or no manifest folder, means nothing to separate;
    // returning here also skips the error line at the end.
    if (entryAt(exclusion) != fs::file_type::not_found || entryAt(manifest) == fs::file_type::not_found) return;
    if (!isOwnEntryOrMissing(manifest, fs::file_type::directory)) return;
    if (log_->is_enabled(logger::info)) log_->info("Attempting to move exclusion lists to exclusion folder");
    if (manifest.renameFolder(exclusion)) {
      fileops::FilePath temp = join(exclusion, "temp");
      fileops::FileStatWin stat(temp);
      // A missing "temp" passes isOwnEntryOrMissing, hence the isFolder test. The chain stops at
      // the first failure, so "temp" is removed only after its copy succeeded.
      separated = isOwnEntryOrMissing(temp, fs::file_type::directory) && stat.isFolder() &&
                  stat.copyFolder(environment_->getSavedManifestFolder()) && temp.remove();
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
    // With the error code passed in, a missing folder does not throw; a missing or linked root is
    // simply no directory and ends the method.
    if (!fs::is_directory(fs::symlink_status(root, notThere))) return;
    std::vector<fs::path> found;
    // Links are not followed: only folders below the exclusion folder itself are removed.
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
      // is_directory follows links, so the link test is needed beside it. The name must match in
      // upper case, at whatever depth.
      if (it->is_directory() && !it->is_symlink() && it->path().filename() == "UPLOAD") {
        found.push_back(it->path());
        it.disable_recursion_pending();
      }
    }
    // Removal waits until the walk is over, so that no folder vanishes under the iterator. A
    // failing remove_all throws, which leaves the folders after it in place.
    for (const fs::path& folder : found) {
      if (log_->is_enabled(logger::info))
        log_->info("upload exclusion lists are not supported. Removing lists in path: ",
                   logger::escaped(folder.u8string()));
      fs::remove_all(folder);
    }
  } catch (const std::exception& e) {
    log_->error("failed to remove upload exclusion lists from path starting with ", quoted(exclusion),
                ", error: ", e.what());
  }
}
