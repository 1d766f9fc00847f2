#pragma once
// FolderListing: what a watched folder may deliver from below one of its folders, found by a walk that
// never follows a link: its regular files, and its folders that hold no entry at all (so an empty
// folder still arrives). A folder that holds anything is never named itself, so the transfer engine
// is never given a folder to walk through a link or into a FIFO. Symbolic links (to files, to
// folders, dangling), FIFOs, sockets and devices are named as left out, and nothing below a link is
// visited. Entries whose name is on the automatic exclusion list (ExclusionFileStat) are skipped
// silently, an excluded folder with everything below it.
//
// A folder that cannot be listed (gone, no access) lists what was found before that; `complete`
// tells. Each list is in the order of the paths' texts.

#include <vector>

#include "common/FilePath.h"

struct FolderListing {
  std::vector<fileops::FilePath> files;
  std::vector<fileops::FilePath> emptyFolders;
  std::vector<fileops::FilePath> leftOut;
  bool complete = true;
};

// The listing of `folder` (itself among the empty folders when it holds nothing).
FolderListing listDeliverable(const fileops::FilePath& folder);
