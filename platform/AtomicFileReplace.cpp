/*
 * Both replaceFileAtomically forms drive a local AtomicFileWriter through open, write and commit,
 * and stop at the first errno. The writer's descriptor is also its state: fd_ is non-negative only
 * while a temporary file is open, and each operation tests it first. After a failed write the
 * destructor removes the temporary file; a failed commit does so itself.
 */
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
    // The folder keeps its trailing slash, so "/a/b.txt" gives "/a/.b.txt.tmp-...". Sharing the
    // target's folder keeps the later rename within one file system.
    tmpPath = folder + "." + name + suffix;
    const int fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    // Only a name already taken is worth another try; any other error returns at once, with errno
    // intact for open.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

int writeWhole(AtomicFileWriter& writer, int opened, const std::string& text) {
  int err = opened;
  if (err == 0) err = writer.write(text.data(), text.size());
  if (err == 0) err = writer.commit();
  return err;
}

}  // namespace

int replaceFileAtomically(const std::string& utf8Path, const std::string& text) {
  AtomicFileWriter writer;
  return writeWhole(writer, writer.open(utf8Path), text);
}

int replaceFileAtomically(const std::string& utf8Path, const std::string& text, mode_t mode) {
  AtomicFileWriter writer;
  return writeWhole(writer, writer.open(utf8Path, mode), text);
}

AtomicFileWriter::~AtomicFileWriter() { abandon(); }

int AtomicFileWriter::open(const std::string& utf8Path) { return open(utf8Path, 0666, false); }

int AtomicFileWriter::open(const std::string& utf8Path, mode_t mode) { return open(utf8Path, mode, true); }

int AtomicFileWriter::open(const std::string& utf8Path, mode_t mode, bool exact) {
  if (fd_ >= 0) return EBUSY;
  if (utf8Path.empty() || utf8Path.back() == '/') return EINVAL;
  const std::size_t slash = utf8Path.rfind('/');
  folder_ = slash == std::string::npos ? std::string() : utf8Path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? utf8Path : utf8Path.substr(slash + 1);
  // An exact mode starts with the owner's read and write bits at most: 0644 is created as 0600,
  // and fchmod, which ignores the umask, adds the rest.
  const int fd = createTemporary(folder_, name, tmpPath_, exact ? (mode & 0600) : mode);
  if (fd < 0) return errno;
  fd_ = fd;
  target_ = utf8Path;
  struct stat existing {};
  if (exact)
    (void)::fchmod(fd_, mode & 07777);
  else if (::stat(target_.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
    (void)::fchmod(fd_, existing.st_mode & 07777);
  return 0;
}

int AtomicFileWriter::write(const void* data, std::size_t length) {
  if (fd_ < 0) return EBADF;
  return writeAll(fd_, data, length);
}

int AtomicFileWriter::commit() {
  if (fd_ < 0) return EBADF;
  // Flushed before the rename, so that a crash cannot leave the target's name on content that
  // never reached the disk.
  int err = ::fsync(fd_) == 0 ? 0 : errno;
  const int fd = fd_;
  // Cleared before close so that the destructor cannot close the same number again.
  fd_ = -1;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmpPath_.c_str(), target_.c_str()) != 0) err = errno;
  // Removed here because abandon does nothing once fd_ is -1.
  if (err != 0) {
    ::unlink(tmpPath_.c_str());
    return err;
  }
  syncFolder(folder_);
  return 0;
}

void AtomicFileWriter::abandon() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  ::unlink(tmpPath_.c_str());
}

}  // namespace platform
