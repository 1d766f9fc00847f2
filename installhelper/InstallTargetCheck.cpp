/*
 * Judges an installation folder in two stages, free space first and a trial write second, so a
 * folder short of space is refused before the second stage can create anything.
 */
#include "installhelper/InstallTargetCheck.h"

#include <cstdio>

#include "platform/FreeDiskSpace.h"

InstallTargetCheck checkInstallTarget(const std::u16string& folder, const FreeSpaceReader& freeSpace) {
  InstallTargetCheck check;
  const fileops::FilePath path(folder);
  const std::string text = path.getUtf8String();
  std::uint64_t bytes = 0;
  const int failure = freeSpace ? freeSpace(text, bytes) : platform::freeDiskSpace(text, bytes);
  // Exactly 52428800 free bytes is still refused; 52428801 passes.
  if (failure == 0 && bytes <= kMinimumFreeBytes) {
    check.message = kNotEnoughSpaceText;
    return check;
  }
  check.ok = isDirWriteable(path);
  if (!check.ok) check.message = kNoPermissionText;
  return check;
}

bool isDirWriteable(const fileops::FilePath& folder) {
  fileops::FilePath made = folder;
  // A folder made here stays, even when the probe below fails.
  if (!folder.exists() && !made.createFolder()) return false;
  const std::string probe = folder.getUtf8String() + "/" + kWriteProbeName;
  // Mode "w" empties an existing file of this name, which is then deleted.
  std::FILE* file = std::fopen(probe.c_str(), "w");
  if (!file) return false;
  std::fclose(file);
  return std::remove(probe.c_str()) == 0;
}
