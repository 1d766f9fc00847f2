#pragma once
// Creating a folder together with its missing parents (mkdir -p). Reports failure as an errno value
// (0 on success) and never throws.

#include <string>

#include <sys/types.h>

namespace platform {

// Creates `path` and each missing folder above it with `mode` (less the umask); folders that exist keep
// their mode. 0 when `path` is a folder afterwards; ENOTDIR when something else is in the way; ENOENT
// for an empty path.
int createFolders(const std::string& path, mode_t mode);

// The folder part of a path: "." when it has none, "/" for a file at the root.
std::string folderOf(const std::string& path);

}  // namespace platform
