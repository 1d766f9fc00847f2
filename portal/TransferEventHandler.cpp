/*
 * Prepares the manifest file of a transfer and does the file work around it: filling in the
 * transfer's fields, keeping a copy and removing the temporary file. loadManifest runs
 * prepareManifest first and the copy second, so the copy is taken from the file as the preparation
 * left it. The concrete handler supplies the request, the transfer id and the prefix through
 * virtual calls.
 */
#include "portal/TransferEventHandler.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include "common/AppEnvironment.h"
#include "common/DataProtection.h"
#include "common/DateTime.h"
#include "common/FileStatWin.h"
#include "config/IJsonConfig.h"
#include "modules/base/ServiceContainer.h"
#include "portal/PlainName.h"

namespace {

// Wider than the 128 characters allowed for an id, because a copy's name holds more than the id:
// "API_" (4), an id of 128, "_" (1), up to 23 characters of time and ".json" (5) make 161.
constexpr std::size_t kMaxFileNameLength = 255;

// True when `file` is a regular file (not a link) whose folder is `folder`, both resolved.
bool isRegularFileIn(const std::string& file, const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path path(file);
  // symlink_status looks at the link itself where status would follow it, so a link to a regular
  // file is refused; a missing file is refused here too.
  if (!fs::is_regular_file(fs::symlink_status(path, error)) || error) return false;
  // Both folders are resolved before they are compared, so ".." or a link in the folder part is
  // judged by where it really leads. A file in a subfolder has a different parent and is refused.
  const fs::path parent = fs::canonical(path.parent_path(), error);
  if (error) return false;
  const fs::path expected = fs::canonical(fs::path(folder), error);
  return !error && parent == expected;
}

}  // namespace

TransferEventHandler::TransferEventHandler() : log_(logger::get_logger("TransferEventHandler")) {}

bool TransferEventHandler::isPlainName(const std::string& name) {
  return portal::isPlainName(name, portal::kMaxPlainIdLength);
}

bool TransferEventHandler::transferIdFitsAFileName() {
  const std::string id = getTransferId();
  if (isPlainName(id)) return true;
  // The id came from the page: its length only, so that no text of the page reaches the log.
  if (log_->is_enabled(logger::error))
    log_->error("No manifest copy is made for transfer ", getHandlerName(), ": its id (", id.size(),
                " characters) is not a plain file name");
  return false;
}

std::shared_ptr<ManifestObject> TransferEventHandler::loadManifest(const std::string& manifestPath) {
  const fileops::FilePath path(manifestPath);
  std::shared_ptr<ManifestObject> manifest = prepareManifest(path);
  // The setting is tested first, so with saving off no refused id is logged. The id must pass
  // before savedManifestName is called, because getPrefix carries the id into the name.
  if (ServiceContainer::resolve<IJsonConfig>()->getSaveManifest() && transferIdFitsAFileName())
    saveManifestCopy(path, savedManifestName());
  return manifest;
}

std::shared_ptr<ManifestObject> TransferEventHandler::prepareManifest(const fileops::FilePath& manifestPath) {
  auto manifest = std::make_shared<ManifestObject>(manifestPath);
  if (!manifest->read()) return manifest;
  const std::shared_ptr<TransferRequest> request = getRequest();
  std::string token;
  // The token is protected before any field is set or written, so a failure here leaves the file
  // as it was.
  try {
    token = DataProtection().protect(request ? request->getProcessManifestToken() : std::string());
  } catch (const std::exception& e) {
    if (log_->is_enabled(logger::error))
      log_->error("Cannot protect the manifest token, the manifest is not passed on: ", e.what());
    // A fresh object is returned because `manifest` has already been read and would look valid to
    // the caller.
    return std::make_shared<ManifestObject>(manifestPath);
  }
  manifest->setTransferId(getTransferId());
  const std::string destination = request ? request->getDestinationDir() : std::string();
  if (!destination.empty()) manifest->setDestinationFolder(destination);
  manifest->setManifestEndpoint(request ? request->getProcessManifestEndpoint() : std::string());
  manifest->setManifestToken(token);
  manifest->write();
  return manifest;
}

void TransferEventHandler::removeManifestFile(const std::string& path) {
  const std::string folder = AppEnvironment::create()->getTempManifestFolder().getUtf8String();
  if (!isRegularFileIn(path, folder)) {
    if (log_->is_enabled(logger::warning))
      log_->warning("Manifest file is not removed: \"", path, "\" is not a file in \"", folder, "\"");
    return;
  }
  fileops::FilePath(path).remove();
}

void TransferEventHandler::saveManifestCopy(const fileops::FilePath& filePath, const std::string& fileName) {
  // The resulting path is dropped: loadManifest returns the manifest whether or not the copy was
  // made.
  copyInto(filePath, fileName, AppEnvironment::create()->getSavedManifestFolder());
}

std::string TransferEventHandler::savedManifestName() {
  const TessarinApp::DateTime dateTime;
  // With the prefix "API_a1", 7 ms past 09:05:03 on 2 March 2024 gives
  // "API_a1_2024-03-02-09-05-03-7.json". Two copies for one id within the same millisecond would
  // get the same name.
  return getPrefix() + "_" + dateTime.formatNowWithMillis(TessarinApp::DateTime::fileNameFormat) + ".json";
}

fileops::FilePath TransferEventHandler::copyInto(const fileops::FilePath& filePath, const std::string& fileName,
                                                 const fileops::FilePath& folder) {
  // One name inside the folder, never a path that leads out of it.
  if (!portal::isPlainName(fileName, kMaxFileNameLength)) {
    if (log_->is_enabled(logger::error)) log_->error("Cannot copy file: the name is not a plain file name");
    return fileops::FilePath();
  }
  return fileops::FileStatWin(filePath).copyTo(fileops::FilePath(fileName), folder);
}
