#pragma once
// Folder searches and file identities: what the file-status code needs of the system's directory
// listing. Every function reports failure as an errno value (0 on success) instead of throwing.

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// The device and inode of a file-system object; two paths with the same identity lead to one object.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator<(const FileIdentity& other) const {
    return device != other.device ? device < other.device : inode < other.inode;
  }
  bool operator==(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
};

// The identity of the object `path` leads to, links followed.
int fileIdentity(const std::string& path, FileIdentity& identity);

// One entry of a folder, described as its links lead: a link to a folder is a folder, and isLink
// tells it is a link.
struct FolderEntry {
  std::string name;
  bool isFolder = false;
  bool isLink = false;
  std::uint64_t size = 0;  // bytes of a file; 0 for a folder and for a link that leads nowhere
  FileIdentity identity;
};

// The entries of `folder` without "." and "..", hidden ones included, in the order the system gives.
// Fails only when the search cannot start.
int listFolder(const std::string& folder, std::vector<FolderEntry>& entries);

// Whether a search of `folder` can start: 0 when it can be opened for listing, else the errno.
int folderSearchError(const std::string& folder);

}  // namespace platform
