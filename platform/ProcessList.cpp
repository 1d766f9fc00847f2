#include "platform/ProcessList.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>

#include "platform/ExecutablePath.h"

namespace platform {

namespace {

// The id named by a /proc entry, or 0 for entries that are not processes.
std::uint32_t idOfEntry(const char* name) {
  std::uint64_t id = 0;
  for (const char* c = name; *c; ++c) {
    if (*c < '0' || *c > '9') return 0;
    id = id * 10 + static_cast<std::uint64_t>(*c - '0');
    if (id > UINT32_MAX) return 0;
  }
  return static_cast<std::uint32_t>(id);
}

}  // namespace

int listProcessIds(std::vector<std::uint32_t>& ids) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return errno;
  ids.clear();
  errno = 0;
  while (const dirent* entry = ::readdir(proc)) {
    if (const std::uint32_t id = idOfEntry(entry->d_name)) ids.push_back(id);
    errno = 0;
  }
  const int failure = errno;
  ::closedir(proc);
  if (failure) return failure;
  std::sort(ids.begin(), ids.end());
  return 0;
}

int processImagePath(std::uint32_t pid, std::string& path) {
  std::string target;
  if (const int failure = readLinkTarget("/proc/" + std::to_string(pid) + "/exe", target)) return failure;
  static const std::string deleted = " (deleted)";
  if (target.size() > deleted.size() && target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0)
    target.resize(target.size() - deleted.size());
  path = std::move(target);
  return 0;
}

}  // namespace platform
