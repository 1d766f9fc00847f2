#pragma once
// UpdateInfo: what one update information file says about the latest release (IUpdateChecker reads
// it). A plain value: the checker hands out copies, so a reader never sees a record that a new check
// is rewriting.

#include <cstdint>
#include <string>

#include "common/FilePath.h"

struct UpdateInfo {
  // The installer's file name in the "Updates" folder and the last part of its download address.
  std::string fileName;
  // The path between the update host and the file name in the download address.
  std::string location;
  // Updates folder + fileName; empty while fileName is not a plain file name
  // (IUpdateChecker::isPlainFileName), so that no path outside the folder is ever formed from it.
  fileops::FilePath updateFilePath;
  // Normalized version texts (VersionChecker::normalize); empty when the file names none.
  std::string latestVersion;
  std::string minimumVersion;
  // The text shown when the running version is below the minimum.
  std::string minimumVersionReason;
  // The installer's SHA-256 digest as the file gives it (64 lowercase hexadecimal characters); the
  // launcher compares it before it runs the installer.
  std::string sha256;
  // Base64 of the ECDSA P-256 / SHA-256 signature over the installer's bytes; the launcher runs no
  // installer whose signature does not verify.
  std::string signature;
  // The link to the release notes.
  std::string releaseNotes;
  // The text shown when the browser server's certificate is close to its expiry, and how many days
  // before it that warning starts.
  std::string expiryMessage;
  std::int32_t expiryDays = 30;
};
