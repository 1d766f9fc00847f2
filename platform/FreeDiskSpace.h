#pragma once
// The free space of a disk, as the install checks need it: the bytes that the calling user may still
// write on the file system that holds a folder (statvfs: f_bavail blocks of f_frsize bytes, so space
// kept back for the administrator does not count). A folder that does not exist yet is measured where
// it will be made: at its nearest existing parent, which is on the file system it will live on (a
// mount point in between is a folder that exists, and so is found).

#include <cstdint>
#include <string>

namespace platform {

// Returns 0 and sets `bytes`, or the errno of the failure and leaves `bytes` unchanged. A relative
// path is measured from the current folder.
int freeDiskSpace(const std::string& folder, std::uint64_t& bytes);

}  // namespace platform
