/*
 * Lists folders and identifies files through opendir, readdir, stat and lstat. Both fileIdentity
 * and listFolder build identities from the device and inode of the followed path, so their results
 * can be compared with each other. The directory handle closes itself on every return path.
 */
#include "platform/FolderEntries.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace platform {

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

FileIdentity identityOf(const struct stat& st) {
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

// On failure `identity` keeps what it held before.
int fileIdentity(const std::string& path, FileIdentity& identity) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  identity = identityOf(st);
  return 0;
}

int listFolder(const std::string& folder, std::vector<FolderEntry>& entries) {
  entries.clear();
  DirHandle dir(::opendir(folder.c_str()));
  if (!dir) return errno;
  // Entry names come without their folder, so the status calls need a joined path: "/tmp" and
  // "/tmp/" both give "/tmp/name".
  const std::string base = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  for (;;) {
    const dirent* found = ::readdir(dir.get());
    if (!found) return 0;  // the end, or a read error that ends the search like its end
    if (std::strcmp(found->d_name, ".") == 0 || std::strcmp(found->d_name, "..") == 0) continue;
    FolderEntry entry;
    entry.name = found->d_name;
    struct stat st;
    const std::string full = base + entry.name;
    // Asked before the followed status below, which reuses `st` and would no longer show that the
    // entry is a link.
    entry.isLink = ::lstat(full.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    // The second call serves a link that leads nowhere: the entry then describes the link itself,
    // with its own identity and size 0. If both calls fail, for instance because the entry has
    // just been removed, it is still listed by name with the default values.
    if (::stat(full.c_str(), &st) == 0 || ::lstat(full.c_str(), &st) == 0) {
      entry.isFolder = S_ISDIR(st.st_mode);
      entry.size = entry.isFolder || S_ISLNK(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
      entry.identity = identityOf(st);
    }
    entries.push_back(std::move(entry));
  }
}

int folderSearchError(const std::string& folder) {
  DirHandle dir(::opendir(folder.c_str()));
  return dir ? 0 : errno;
}

}  // namespace platform
