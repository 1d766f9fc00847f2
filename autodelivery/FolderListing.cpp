/*
 * Walks a folder tree and sorts its entries into files, empty folders and left-out entries. An
 * empty top folder is answered at once; otherwise each entry passes the exclusion test first and
 * is then placed by its own kind.
 */
#include "autodelivery/FolderListing.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "config/ExclusionFileStat.h"

FolderListing listDeliverable(const fileops::FilePath& folder) {
  namespace fs = std::filesystem;
  FolderListing listing;
  const fs::path top(folder.getUtf8String());
  // A folder that cannot be opened also yields an end iterator, so the error test keeps it from
  // passing as empty.
  const auto isEmpty = [](const fs::path& path) {
    std::error_code error;
    return fs::directory_iterator(path, error) == fs::directory_iterator() && !error;
  };
  if (isEmpty(top)) {
    listing.emptyFolders.push_back(folder);
    return listing;
  }
  std::error_code error;
  // With these options an unreadable subfolder sets the error, which ends the walk and leaves the
  // listing incomplete.
  fs::recursive_directory_iterator it(top, fs::directory_options::none, error), end;
  for (; !error && it != end; it.increment(error)) {
    const fs::path& path = it->path();
    const fileops::FilePath entry(path.string());
    std::error_code kindError;
    const fs::file_status status = it->symlink_status(kindError);
    if (ExclusionFileStat(entry).isExcluded()) {
      // The walk would enter this folder on the next increment unless its pending recursion is
      // switched off.
      if (fs::is_directory(status)) it.disable_recursion_pending();
      continue;
    }
    if (fs::is_regular_file(status)) {
      listing.files.push_back(entry);
    } else if (fs::is_directory(status)) {
      if (isEmpty(path)) listing.emptyFolders.push_back(entry);
    } else if (!kindError && status.type() != fs::file_type::not_found) {
      listing.leftOut.push_back(entry);  // a link (never entered: links are not followed), FIFO, socket, device
    }
  }
  listing.complete = !error;
  const auto byText = [](const fileops::FilePath& a, const fileops::FilePath& b) {
    return a.getUtf8String() < b.getUtf8String();
  };
  for (auto* list : {&listing.files, &listing.emptyFolders, &listing.leftOut}) std::sort(list->begin(), list->end(), byText);
  return listing;
}
