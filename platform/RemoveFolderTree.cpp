/*
 * Deletes a tree bottom up: removeFolderTree settles the root by its path, then removeEntries
 * recurses through descriptors opened relative to the parent, emptying a folder before removing
 * it. An entry that fails only marks the result, and the walk goes on with the remaining names.
 */
#include "platform/RemoveFolderTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace platform {

namespace {

// Deletes every entry of the open folder `fd` (which it closes); true when all of them went.
bool removeEntries(int fd) {
  DIR* listing = ::fdopendir(fd);
  // fdopendir takes over `fd` only on success, when closedir closes it; on failure it is still
  // ours to close.
  if (listing == nullptr) {
    ::close(fd);
    return false;
  }
  // The names first: a folder is not changed while its listing is read.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  bool complete = true;
  const int folder = ::dirfd(listing);
  for (const std::string& name : names) {
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that vanished since the listing counts as deleted.
      complete = complete && errno == ENOENT;
      continue;
    }
    if (S_ISDIR(info.st_mode)) {
      const int child = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // The order matters: AT_REMOVEDIR removes only an empty folder, so the child is emptied
      // first.
      if (child < 0 || !removeEntries(child) || ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0) complete = false;
    } else if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
      complete = false;
    }
  }
  ::closedir(listing);
  return complete;
}

}  // namespace

bool removeFolderTree(const std::string& folder) {
  // With a trailing "/", lstat would follow a link to its folder.
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return false;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT;
  if (!S_ISDIR(info.st_mode)) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool complete = removeEntries(fd);
  return ::rmdir(path.c_str()) == 0 && complete;
}

}  // namespace platform
