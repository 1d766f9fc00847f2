/*
 * Decides whether a file is in use elsewhere, first by asking for a write lease and, where that
 * gives no clear answer, by walking the descriptor folders under /proc. isHeldOpenByOthers opens
 * the file, notes its device and inode, runs the lease step and closes its descriptor before any
 * search. The search goes through processes and then their descriptors, and stops at the first
 * match.
 */
#include "platform/HeldOpen.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

// Picks the process folders out of /proc and the descriptors out of an fd folder, passing over
// names such as "self", "." and "..".
bool isNumber(const char* name) {
  if (*name == '\0') return false;
  for (; *name; ++name)
    if (*name < '0' || *name > '9') return false;
  return true;
}

// Whether one process's descriptor folder holds the file; a folder that cannot be read holds nothing.
bool descriptorsHold(const std::string& fdFolder, dev_t device, ino_t inode) {
  DIR* dir = ::opendir(fdFolder.c_str());
  if (!dir) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    if (!isNumber(entry->d_name)) continue;
    struct stat st {};
    // Following the descriptor's link reaches the open file itself, so the match does not depend
    // on the path it was opened by. A descriptor closed meanwhile fails the call and is skipped.
    if (::stat((fdFolder + "/" + entry->d_name).c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

int probeWriteLease(int fd) {
  if (::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) return errno;
  ::fcntl(fd, F_SETLEASE, F_UNLCK);
  return 0;
}

bool isOpenInAnyProcess(unsigned long long device, unsigned long long inode) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(proc)) {
    if (!isNumber(entry->d_name)) continue;
    if (descriptorsHold(std::string("/proc/") + entry->d_name + "/fd", static_cast<dev_t>(device),
                        static_cast<ino_t>(inode))) {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

bool isHeldOpenByOthers(const std::string& path, const LeaseProbe& lease) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return true;
  struct stat st {};
  // Taken from the descriptor, not the path, so the search looks for the very file that was probed
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return true;
  }
  // The descriptor must be closed before the search below, which also visits this process and
  // would otherwise find the probe's own descriptor.
  const int result = lease(fd);
  ::close(fd);
  if (result == 0) return false;
  if (result == EAGAIN || result == EWOULDBLOCK) return true;
  // Leases are not available here: look for the file among every process's descriptors, ours closed.
  return isOpenInAnyProcess(st.st_dev, st.st_ino);
}

}  // namespace platform
