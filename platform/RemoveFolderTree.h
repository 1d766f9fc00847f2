#pragma once
// Deleting a folder with everything below it, without ever leaving the tree: a symbolic link is
// removed as the link it is and never followed, whatever it leads to, so a link to an outside folder
// costs that folder nothing. The walk goes through folder descriptors (openat with O_NOFOLLOW and
// unlinkat), so a folder swapped for a link while the walk runs is not entered either.
//
// What cannot be deleted stays, with the folders that hold it; the rest goes. Never throws.

#include <string>

namespace platform {

// Deletes `folder` (a trailing "/" is allowed) and everything below it; `folder` itself is unlinked
// when it is a link or a file. True when nothing of it is left (also when nothing was there).
bool removeFolderTree(const std::string& folder);

}  // namespace platform
