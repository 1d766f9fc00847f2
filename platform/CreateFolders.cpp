/*
 * Creates a folder by recursing to its nearest existing ancestor, then making the missing levels
 * on the way back.
 */
#include "platform/CreateFolders.h"

#include <cerrno>

#include <sys/stat.h>

namespace platform {

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

int createFolders(const std::string& path, mode_t mode) {
  std::string folder = path;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder.empty()) return ENOENT;
  struct stat info {};
  // stat follows links, so a link to a folder counts as a folder.
  if (::stat(folder.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
  const std::string parent = folderOf(folder);
  if (parent != folder && parent != "." && parent != "/") {
    if (const int error = createFolders(parent, mode)) return error;
  }
  // Another process may have made the folder since the check above, so EEXIST is accepted.
  if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return errno;
  return 0;
}

}  // namespace platform
