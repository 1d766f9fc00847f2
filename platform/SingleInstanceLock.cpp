#include "platform/SingleInstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "platform/ErrorText.h"
#include "platform/UserDataFolder.h"

namespace platform {

namespace {

[[noreturn]] void refuse(const std::string& what, const std::string& reason) {
  throw std::runtime_error("Cannot take the lock " + what + ": " + reason);
}

// Makes `folder` (and, with `parents`, its missing parents) and checks that only this user can change it.
void prepareFolder(const std::string& folder, bool parents) {
  if (parents) {
    for (std::size_t slash = folder.find('/', 1); slash != std::string::npos; slash = folder.find('/', slash + 1))
      ::mkdir(folder.substr(0, slash).c_str(), 0700);
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) refuse(folder, errorText(errno));
  struct stat status {};
  if (::lstat(folder.c_str(), &status) != 0) refuse(folder, errorText(errno));
  if (!S_ISDIR(status.st_mode)) refuse(folder, "not a folder");
  if (status.st_uid != ::geteuid()) refuse(folder, "owned by another user");
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) refuse(folder, "others may write to it");
}

// Whether `folder` may hold this user's lock folder: an absolute path to a folder itself (no link) that
// this user owns and no one else may enter, as a runtime folder made for the user's session is. A
// session variable inherited across su, sudo or an ssh login may name one that is gone, another user's
// or a shared one such as /tmp.
bool isPrivateRuntimeFolder(const char* folder) {
  if (folder == nullptr || folder[0] != '/') return false;
  struct stat status {};
  if (::lstat(folder, &status) != 0) return false;
  return S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
}

}  // namespace

SingleInstanceLock::SingleInstanceLock(std::string name) : name_(std::move(name)) {}

SingleInstanceLock::~SingleInstanceLock() { release(); }

std::string SingleInstanceLock::folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (isPrivateRuntimeFolder(runtime)) {
    const std::string folder = std::string(runtime) + "/tessarin";
    prepareFolder(folder, false);
    return folder;
  }
  std::string folder;
  try {
    folder = applicationDataFolder();
  } catch (const std::exception& e) {
    refuse("folder", e.what());
  }
  prepareFolder(folder, true);
  return folder;
}

std::string SingleInstanceLock::path() const { return folder() + "/" + name_ + ".lock"; }

bool SingleInstanceLock::acquire() {
  if (held()) return true;
  const std::string file = path();
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) refuse(file, errorText(errno));
  struct stat status {};
  std::string problem;
  if (::fstat(fd, &status) != 0) {
    problem = errorText(errno);
  } else if (!S_ISREG(status.st_mode)) {
    problem = "not a regular file";
  } else if (status.st_uid != ::geteuid()) {
    problem = "owned by another user";
  }
  if (!problem.empty()) {
    ::close(fd);
    refuse(file, problem);
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return false;
    refuse(file, errorText(error));
  }
  fd_ = fd;
  return true;
}

void SingleInstanceLock::release() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

}  // namespace platform
