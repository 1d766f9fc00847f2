/*
 * Matches the entry names of a folder against fixed patterns and deletes the files whose writer is
 * gone. removeStoreLeftovers takes the pid from isStoreLeftoverName and asks the kernel about it,
 * or goes by the file's age when there is none. Checks and deletions use one folder descriptor, so
 * they stay in the same folder even if its path is renamed meanwhile.
 */
#include "platform/StoreLeftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace platform {

namespace {

const char kKeyFile[] = "installation.keys.new-";

// The limit of 10 digits keeps the later std::stol within the range of a 64-bit long.
bool allDigits(const std::string& text) {
  if (text.empty() || text.size() > 10) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

bool allHex(const std::string& text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Splits `text` at '-' into exactly `count` parts.
bool split(const std::string& text, std::size_t count, std::vector<std::string>& parts) {
  // "12-3-af" gives three parts. "12--af" gives three as well, with an empty one in the middle,
  // which allDigits then refuses.
  parts.clear();
  std::size_t start = 0;
  for (;;) {
    const std::size_t dash = text.find('-', start);
    parts.push_back(text.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  return parts.size() == count;
}

// The mkstemp suffix: six letters or digits.
bool isTemplateSuffix(const std::string& text) {
  if (text.size() != 6) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

// Signal 0 sends nothing and only looks for the process. EPERM means that it exists under another
// user, so ESRCH alone counts as ended.
bool ended(long pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

}  // namespace

bool isStoreLeftoverName(const std::string& name, long& pid) {
  pid = 0;
  std::vector<std::string> parts;
  if (name.rfind(kKeyFile, 0) == 0) {
    const std::string rest = name.substr(sizeof kKeyFile - 1);
    if (isTemplateSuffix(rest)) return true;  // of earlier versions, without a pid
    if (!split(rest, 2, parts) || !allDigits(parts[0]) || !isTemplateSuffix(parts[1])) return false;
    pid = std::stol(parts[0]);
    return true;
  }
  if (name.size() < 2 || name[0] != '.') return false;
  for (const char* marker : {".tmp-", ".copy-"}) {
    // The last marker counts, as the file's own name may contain one: ".a.tmp-b.tmp-12-3-af" gives
    // pid 12.
    const std::size_t at = name.rfind(marker);
    if (at == std::string::npos || at < 2) continue;  // ".<name>" before it, the name not empty
    const std::string rest = name.substr(at + std::strlen(marker));
    const bool temporary = marker[1] == 't';
    if (!split(rest, temporary ? 3 : 2, parts) || !allDigits(parts[0]) || !allDigits(parts[1]) ||
        (temporary && !allHex(parts[2])))
      continue;
    pid = std::stol(parts[0]);
    return true;
  }
  return false;
}

std::size_t removeStoreLeftovers(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  DIR* entries = ::fdopendir(fd);
  if (entries == nullptr) {
    ::close(fd);
    return 0;
  }
  // Names are gathered first, because deleting entries during the listing could affect what
  // readdir still returns.
  std::vector<std::string> doomed;
  const std::time_t now = std::time(nullptr);
  while (const dirent* entry = ::readdir(entries)) {
    const std::string name = entry->d_name;
    long pid = 0;
    if (!isStoreLeftoverName(name, pid)) continue;
    struct stat status {};
    // A link is examined itself, not its target, and so fails the test for a regular file.
    if (::fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) continue;
    // A pid written as 0 in the name is treated like a missing one and goes by age.
    const bool gone = pid != 0 ? ended(pid) : now - status.st_mtime >= kUnnamedLeftoverAge.count();
    if (gone) doomed.push_back(name);
  }
  std::size_t removed = 0;
  for (const std::string& name : doomed) removed += ::unlinkat(fd, name.c_str(), 0) == 0;
  ::closedir(entries);  // closes fd
  return removed;
}

}  // namespace platform
