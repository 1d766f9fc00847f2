/*
 * Reads process ids, program paths and user ids from /proc. Each call reads afresh and keeps
 * nothing, so a process may end between the listing of its id and a question about it. The
 * functions that can fail return an errno value, and a path or uid is set only on success.
 */
#include "platform/ProcessList.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/ExecutablePath.h"

namespace platform {

namespace {

// The id named by a /proc entry, or 0 for entries that are not processes.
std::uint32_t idOfEntry(const char* name) {
  // The total is checked after each digit, so the 64-bit sum cannot overflow: "1234" gives 1234,
  // "self" and "4294967296" give 0.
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
  // readdir returns null both at the end and on an error; only an errno cleared before each call
  // tells them apart.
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
  // The mark has 10 characters, so "/opt/app (deleted)" shrinks from 18 to 8.
  if (target.size() > deleted.size() && target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0)
    target.resize(target.size() - deleted.size());
  path = std::move(target);
  return 0;
}

int processUserId(std::uint32_t pid, std::uint32_t& uid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  // The "Uid:" line stands in the first kilobyte; the whole file is a few of them.
  std::string text;
  char buffer[4096];
  int failure = 0;
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) failure = errno;
    if (count <= 0 || text.size() > (1u << 16)) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  if (failure) return failure;
  // Matching at a line start keeps a "Uid:" inside another line from being taken for it.
  const std::size_t line = text.rfind("Uid:", 0) == 0 ? 0 : text.find("\nUid:");
  // A process that ended while its file was read leaves it empty.
  if (line == std::string::npos) return text.empty() ? ENOENT : EINVAL;
  const char* start = text.c_str() + line + (line == 0 ? 4 : 5);
  while (*start == ' ' || *start == '\t') ++start;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(start, &end, 10);
  // strtoull stops at the first character that is no digit: "1000" before a tab is accepted,
  // "1000x" is refused.
  if (end == start || errno != 0 || value > UINT32_MAX || (*end != '\t' && *end != ' ' && *end != '\n'))
    return EINVAL;
  uid = static_cast<std::uint32_t>(value);
  return 0;
}

std::uint32_t currentUserId() { return static_cast<std::uint32_t>(::getuid()); }

}  // namespace platform
