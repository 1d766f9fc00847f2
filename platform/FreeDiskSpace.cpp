#include "platform/FreeDiskSpace.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <limits>

namespace platform {

namespace {

// The text without its last element; "/" stays "/", and a single relative element becomes ".".
std::string parentOf(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  path.resize(slash);
  return path;
}

}  // namespace

int freeDiskSpace(const std::string& folder, std::uint64_t& bytes) {
  std::string path = folder.empty() ? std::string(".") : folder;
  for (;;) {
    struct statvfs status {};
    if (::statvfs(path.c_str(), &status) == 0) {
      const std::uint64_t blocks = status.f_bavail;
      const std::uint64_t blockSize = status.f_frsize != 0 ? status.f_frsize : status.f_bsize;
      const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
      bytes = blockSize != 0 && blocks > most / blockSize ? most : blocks * blockSize;
      return 0;
    }
    const int failure = errno;
    // Only a missing element (or a file where a folder would be) moves the measure up one level.
    if ((failure != ENOENT && failure != ENOTDIR) || path == "/" || path == ".") return failure;
    path = parentOf(path);
  }
}

}  // namespace platform
