#include "platform/AtomicFileReplace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "platform/DurableWrite.h"

namespace platform {

namespace {

// Opens a new, unique temporary file next to `target`.
int createTemporary(const std::string& folder, const std::string& name, std::string& tmpPath, mode_t mode) {
  static std::atomic<unsigned> counter{0};
  const auto clock = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".tmp-%ld-%u-%llx", static_cast<long>(::getpid()), counter++,
                  clock + static_cast<unsigned long long>(attempt));
    tmpPath = folder + "." + name + suffix;
    const int fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// exact: the file gets `mode`, else an existing target's bits (a new one `mode` less the umask).
int replace(const std::string& utf8Path, const std::string& text, mode_t mode, bool exact) {
  if (utf8Path.empty() || utf8Path.back() == '/') return EINVAL;
  const std::size_t slash = utf8Path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : utf8Path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? utf8Path : utf8Path.substr(slash + 1);

  std::string tmpPath;
  const int fd = createTemporary(folder, name, tmpPath, exact ? (mode & 0600) : mode);
  if (fd < 0) return errno;

  struct stat existing {};
  if (exact)
    (void)::fchmod(fd, mode & 07777);
  else if (::stat(utf8Path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
    (void)::fchmod(fd, existing.st_mode & 07777);

  int err = writeAllAndSync(fd, text.data(), text.size());
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmpPath.c_str(), utf8Path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmpPath.c_str());
    return err;
  }
  syncFolder(folder);
  return 0;
}

}  // namespace

int replaceFileAtomically(const std::string& utf8Path, const std::string& text) {
  return replace(utf8Path, text, 0666, false);
}

int replaceFileAtomically(const std::string& utf8Path, const std::string& text, mode_t mode) {
  return replace(utf8Path, text, mode, true);
}

}  // namespace platform
