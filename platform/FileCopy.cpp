#include "platform/FileCopy.h"

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/DurableWrite.h"

namespace platform {

namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, so that a failing close (a deferred write error) is seen.
  int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Copies through user memory from the descriptors' current offsets to the end of `in`.
int copyByReading(int in, int out) {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got == 0) return 0;
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (ssize_t written = 0; written < got;) {
      const ssize_t n = ::write(out, buffer.data() + written, static_cast<std::size_t>(got - written));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      written += n;
    }
  }
}

int copyContent(int in, int out) {
  // In the kernel, from the current offsets; a file system (or kernel) that cannot do it for these two
  // files says so before anything is copied, and the copy goes through memory instead. Each piece of a
  // large file is handed to the device's write-back as soon as it is copied (without waiting for it), so
  // that the writing overlaps the rest of the copy and the flush at the end finds little to do.
  constexpr std::size_t piece = std::size_t(32) << 20;
  off_t copied = 0;
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, piece, 0);
    if (n > 0) {
      // Small files are left to the flush at the end: starting the write-back of each costs more than it saves.
      if (copied > 0 || static_cast<std::size_t>(n) == piece) ::sync_file_range(out, copied, n, SYNC_FILE_RANGE_WRITE);
      copied += n;
      continue;
    }
    if (n == 0) return 0;
    const bool copiedAny = copied > 0;
    if (errno == EINTR) continue;
    if (!copiedAny && (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP ||
                       errno == EPERM || errno == ETXTBSY))
      return copyByReading(in, out);
    return errno;
  }
}

}  // namespace

int copyFileContents(const std::string& from, const std::string& to) {
  Descriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return errno;
  struct stat source {};
  if (::fstat(in.get(), &source) != 0) return errno;
  if (!S_ISREG(source.st_mode)) return EINVAL;
  const mode_t mode = source.st_mode & 07777;
  Descriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (out.get() < 0) return errno;
  int error = copyContent(in.get(), out.get());
  // The creation mode passed through the process's umask; the copy gets the source's bits.
  struct stat target {};
  if (error == 0 && ::fstat(out.get(), &target) != 0) error = errno;
  if (error == 0 && (target.st_mode & 07777) != mode && ::fchmod(out.get(), mode) != 0) error = errno;
  // On disk before anyone can rename or rely on it.
  if (error == 0 && ::fsync(out.get()) != 0) error = errno;
  const int closed = out.close();
  if (error == 0) error = closed;
  if (error != 0) ::unlink(to.c_str());
  return error;
}

namespace {

std::atomic<unsigned> copyCounter{0};

// The folder of `to` ("" or ending in "/") and its name.
void splitPath(const std::string& to, std::string& folder, std::string& name) {
  const std::size_t slash = to.rfind('/');
  folder = slash == std::string::npos ? std::string() : to.substr(0, slash + 1);
  name = slash == std::string::npos ? to : to.substr(slash + 1);
}

// Copies `from` under a fresh temporary name beside `to` (its path in `temporary`); 0 or the errno.
int copyBeside(const std::string& from, const std::string& to, std::string& temporary) {
  std::string folder, name;
  splitPath(to, folder, name);
  int error = EEXIST;
  for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
    temporary = folder + "." + name + ".copy-" + std::to_string(::getpid()) + "-" + std::to_string(copyCounter++);
    error = copyFileContents(from, temporary);
  }
  return error;
}

}  // namespace

int copyIntoPlace(const std::string& from, const std::string& to) {
  struct stat existing {};
  if (::lstat(to.c_str(), &existing) == 0) return EEXIST;
  std::string temporary;
  if (const int error = copyBeside(from, to, temporary)) return error;
  const int error = ::link(temporary.c_str(), to.c_str()) == 0 ? 0 : errno;
  ::unlink(temporary.c_str());
  if (error == 0) {
    std::string folder, name;
    splitPath(to, folder, name);
    syncFolder(folder);
  }
  return error;
}

int replaceWithCopy(const std::string& from, const std::string& to) {
  struct stat existing {};
  if (::lstat(to.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) return EISDIR;
  std::string temporary;
  if (const int error = copyBeside(from, to, temporary)) return error;
  if (::rename(temporary.c_str(), to.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return error;
  }
  std::string folder, name;
  splitPath(to, folder, name);
  syncFolder(folder);
  return 0;
}

}  // namespace platform
