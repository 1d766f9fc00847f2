#include "common/FileStatWin.h"

#include <cerrno>
#include <set>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "logging/Logger.h"
#include "platform/FolderEntries.h"

namespace fileops {

namespace {

// Sums the files below `folder`. A link counts nothing and is never entered: the size is the tree's
// own, however far its links lead (a link to "/" or back to the top included). A folder whose identity
// was seen before (a bind mount back into the tree) counts nothing, so the walk always ends.
std::int64_t sumFolder(const std::string& folder, std::set<platform::FileIdentity>& visited,
                       const std::shared_ptr<logger::logger>& log) {
  std::vector<platform::FolderEntry> entries;
  if (const int error = platform::listFolder(folder, entries)) {
    if (log->is_enabled(logger::error)) log->error("failed in calculateFolderSize with error code: ", error);
    return 0;
  }
  std::int64_t sum = 0;
  for (const auto& entry : entries) {
    if (entry.isLink) continue;
    if (!entry.isFolder)
      sum += static_cast<std::int64_t>(entry.size);
    else if (visited.insert(entry.identity).second)
      sum += sumFolder(folder + "/" + entry.name, visited, log);
  }
  return sum;
}

}  // namespace

bool FileStatWin::hasWriteAccess() {
  FilePath probe(getPath());
  probe.append(FilePath(boost::uuids::to_string(boost::uuids::random_generator()())));
  const bool created = probe.createFolder();
  if (created) probe.remove();
  return created;
}

bool FileStatWin::hasReadAccess() { return platform::folderSearchError(getPath().getUtf8String()) != EACCES; }

std::int64_t FileStatWin::calculateFolderSize(const FilePath& folder) {
  const std::string text = folder.getUtf8String();
  std::set<platform::FileIdentity> visited;
  platform::FileIdentity identity;
  if (platform::fileIdentity(text, identity) == 0) visited.insert(identity);
  return sumFolder(text, visited, log());
}

}  // namespace fileops
