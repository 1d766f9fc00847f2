/*
 * Decides whether a downloaded installer may be applied. validate asks for the latest version
 * first, then compares the installer's version with the running one, its SHA-256 with the
 * announced hash, and its signature with the configured key. The isCopyValid overloads repeat the
 * hash and signature checks on a copy, using the same update info but no version check. Files and
 * copies are both turned into a ByteSource, so one hashing and one verifying routine serve them.
 */
#include "launcher/UpdateFileValidator.h"

#include <cstdio>
#include <regex>
#include <vector>

#include "common/VersionChecker.h"
#include "common/WinAppEnvironment.h"
#include "config/IJsonConfig.h"
#include "config/UpdateSignature.h"
#include "launcher/LauncherHttpClient.h"
#include "logging/LogText.h"
#include "logging/Logger.h"
#include "platform/OpenRegularFile.h"
#include "platform/VerifiedProgramCopy.h"

namespace {

// Repeated inside the pattern of versionOfInstallerName; the two must change together, since the
// prefix length is used to cut out the version.
constexpr const char* kInstallerPrefix = "TessarinApp_Installer_";

}  // namespace

// config is passed on twice and therefore not moved: the validator and its HTTP client share the
// one configuration.
UpdateFileValidator::UpdateFileValidator(std::shared_ptr<IJsonConfig> config, const fileops::FilePath& applicationFolder)
    : UpdateFileValidator(config, applicationFolder, createVersionChecker(), std::make_shared<LauncherHttpClient>(config)) {}

UpdateFileValidator::UpdateFileValidator(std::shared_ptr<IJsonConfig> config, const fileops::FilePath& applicationFolder,
                                         std::shared_ptr<IVersionChecker> versionChecker,
                                         std::shared_ptr<LauncherHttpClient> http)
    : IUpdateChecker(std::move(versionChecker)),
      config_(std::move(config)),
      http_(std::move(http)),
      log_(logger::get_logger("UpdateFileValidator")),
      environment_(std::make_shared<WinAppEnvironment>(applicationFolder)) {}

// The client is stopped before its resources are cleaned up; the order matters.
UpdateFileValidator::~UpdateFileValidator() {
  http_->stop();
  http_->cleanup();
}

IJsonConfig& UpdateFileValidator::getConfig() { return *config_; }
IHttpClientAdapter& UpdateFileValidator::getHttpClient() { return *http_; }
std::shared_ptr<AppEnvironment> UpdateFileValidator::getAppEnvironment() { return environment_; }

std::shared_ptr<fileops::FilePath> UpdateFileValidator::getUpdatesFolder() {
  return std::make_shared<fileops::FilePath>(environment_->getUpdatesFolder());
}

// The whole name must match, letter case included, otherwise the result is "". For
// "TessarinApp_Installer_2.10.0.exe", 32 characters long, the prefix takes 22 and ".exe" 4, so the
// 6 characters "2.10.0" go to normalize.
std::string UpdateFileValidator::versionOfInstallerName(const std::string& name) {
  static const std::regex pattern("TessarinApp_Installer_[0-9.]+\\.exe");
  if (!std::regex_match(name, pattern)) return "";
  const std::size_t prefix = std::char_traits<char>::length(kInstallerPrefix);
  return VersionChecker::normalize(name.substr(prefix, name.size() - prefix - 4));
}

// True only when every check passes. An empty or absent folder returns early, while a failed
// version request or a refused installer removes the folder, so the download has to be fetched
// again. An exception from the checks skips the removal and leaves the download in place.
bool UpdateFileValidator::validate() {
  try {
    const std::shared_ptr<fileops::FilePath> folder = getUpdatesFolder();
    if (!folder->exists() || folder->isEmpty()) {
      log_->debug("Updates folder is empty.");
      return false;
    }
    log_->debug("Updates folder is not empty. validating...");
    if (!requestLatestVersion()) {
      log_->warning("Failed to get latest application version from Cloud.");
    } else if (updateFileExists() && checkVersionAndHash()) {
      return true;
    }
    log_->debug("removing update since it is invalid or out of date");
    folder->remove();
  } catch (const std::exception& error) {
    log_->error("Update validation failed: ", error.what());
  }
  return false;
}

bool UpdateFileValidator::checkVersionAndHash() {
  const UpdateInfo info = getUpdateInfo();
  const std::string current = getCurrentVersion();
  const std::string update = versionOfInstallerName(info.fileName);
  log_->info("Current version is ", current, ", the update version is ", update);
  // The version comparison needs no file access, so an outdated installer is refused before its
  // bytes are read for the hash and signature.
  if (!VersionChecker::isNewer(update, current)) {
    log_->warning("Update version is lower than current version. Will not apply update");
    return false;
  }
  if (!isHashValid()) {
    log_->debug("Hash is not correct. Will not apply update");
    return false;
  }
  log_->info("Hash is correct. Update file is valid");
  return isSignatureValid(info.updateFilePath);
}

bool UpdateFileValidator::isHashValid() {
  const std::string computed = computeFileHash();
  const std::string expected = getUpdateInfo().sha256;
  log_->debug("Calculated hash=", computed, "expected hash=", expected);
  // Tested before the comparison: a file that could not be read gives "", which would equal an
  // announced hash that is empty too.
  if (computed.empty()) {
    log_->error("Computed hash is empty");
    return false;
  }
  // A plain text comparison, so the announced hash must be written exactly as Digest::hex writes
  // it, letter case included.
  if (computed != expected) {
    log_->error("Computed hash's do not match.");
    return false;
  }
  return true;
}

std::string UpdateFileValidator::computeFileHash() {
  const UpdateInfo info = getUpdateInfo();
  // The file is opened only when its name has the installer form and its path is not empty; either
  // failure ends in the same empty hash as a failed read.
  const bool named = !versionOfInstallerName(info.fileName).empty() && !info.updateFilePath.getUtf8String().empty();
  const std::string hash = named ? hashOfFile(info.updateFilePath) : "";
  if (hash.empty()) {
    log_->debug("Failed to open update file for hash check: hash computation failure.");
    return "";
  }
  log_->debug("Calculated update file hash is ", hash);
  return hash;
}

std::string UpdateFileValidator::hashOfFile(const fileops::FilePath& file) {
  return hashOf(UpdateSignature::fileBytes(file.getUtf8String()));
}

// Feeds the digest block by block, so the installer need not be held in memory here. A missing
// source or a read that fails midway gives "", not the hash of the part already read.
std::string UpdateFileValidator::hashOf(const UpdateSignature::ByteSource& bytes) {
  UpdateSignature::Digest digest;
  const bool read = bytes && bytes([&digest](const unsigned char* block, std::size_t size) {
    digest.update(block, size);
    return true;
  });
  return read ? digest.hex() : "";
}

bool UpdateFileValidator::isCopyValid(const fileops::FilePath& copy) {
  return isCopyValid(UpdateSignature::fileBytes(copy.getUtf8String()), copy.getUtf8String());
}

bool UpdateFileValidator::isCopyValid(const platform::VerifiedProgramCopy& copy) {
  return isCopyValid(bytesOf(copy), copy.path());
}

UpdateSignature::ByteSource UpdateFileValidator::bytesOf(const platform::VerifiedProgramCopy& copy) {
  // Holds the copy by reference, so the source must not outlive it. A read result of 0 means
  // success and becomes true here.
  return [&copy](const std::function<bool(const unsigned char*, std::size_t)>& sink) { return copy.read(sink) == 0; };
}

// The source is read twice, once for the hash and once for the signature, so it has to deliver the
// same bytes from the start on each call. The name serves only the log line.
bool UpdateFileValidator::isCopyValid(const UpdateSignature::ByteSource& bytes, const std::string& name) {
  const std::string expected = getUpdateInfo().sha256;
  const std::string hash = hashOf(bytes);
  if (hash.empty() || hash != expected) {
    log_->warning(copyRefusedText, ": ", logger::escaped(name));
    return false;
  }
  return isSignatureValid(bytes);
}

bool UpdateFileValidator::isSignatureValid(const fileops::FilePath& file) {
  const std::string path = file.getUtf8String();
  // An empty path is refused here, before a byte source is made from it.
  if (path.empty()) {
    log_->warning(signatureRefusedText);
    return false;
  }
  return isSignatureValid(UpdateSignature::fileBytes(path));
}

// The final step for the download and for a copy alike. The key comes from the configuration and
// the signature from the update info.
bool UpdateFileValidator::isSignatureValid(const UpdateSignature::ByteSource& bytes) {
  const std::string key = UpdateSignature::signingKey(*config_);
  if (!UpdateSignature::verify(bytes, getUpdateInfo().signature, key)) {
    log_->warning(signatureRefusedText);
    return false;
  }
  return true;
}
