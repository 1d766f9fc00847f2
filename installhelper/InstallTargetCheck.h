#pragma once
// The checks of the folder that an installation goes into, made before anything is changed:
//
// 1. Free space: more than kMinimumFreeBytes (50 MiB) free to the user on the file system that holds
//    the folder, or will hold it (its nearest existing parent), else kNotEnoughSpaceText. Free space
//    that cannot be read is unknown and decides nothing: the write probe alone decides then.
// 2. Write permission (isDirWriteable): the folder is made with its missing parents when it is not
//    there, and the probe file "CheckDirWriteable.something" is created in it and deleted again; when
//    any of that fails, kNoPermissionText.
//
// Nothing here throws of its own; an exception of the free-space reader passes to the caller.

#include <cstdint>
#include <functional>
#include <string>

#include "common/FilePath.h"

// Reads the free bytes of `folder`'s file system: 0 and the count, or an errno (platform::freeDiskSpace).
using FreeSpaceReader = std::function<int(const std::string& folder, std::uint64_t& bytes)>;

struct InstallTargetCheck {
  bool ok = false;
  std::string message;  // UTF-8; empty when ok
};

inline constexpr std::uint64_t kMinimumFreeBytes = 52428800;
inline constexpr const char* kNotEnoughSpaceText = "There is not enough disk space to install the Tessarin App.";
inline constexpr const char* kNoPermissionText = "You do not have enough permissions to install the Tessarin App.";
inline constexpr const char* kWriteProbeName = "CheckDirWriteable.something";

// `freeSpace` empty: platform::freeDiskSpace.
InstallTargetCheck checkInstallTarget(const std::u16string& folder, const FreeSpaceReader& freeSpace = {});

// Whether the user may write in `folder` (made when missing), proven by the probe file.
bool isDirWriteable(const fileops::FilePath& folder);
