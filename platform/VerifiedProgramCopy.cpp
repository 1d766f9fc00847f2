#include "platform/VerifiedProgramCopy.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/DetachedProcess.h"

namespace platform {

namespace {

constexpr std::size_t kBlock = 1 << 16;

// Writes all of `size` bytes; 0 or the errno.
int writeAll(int fd, const unsigned char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return written < 0 ? errno : EIO;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

// A memory file's own execute flag (kernels that know it refuse an exec without it when the system
// asks for sealed-off execution by default); older kernels do not know the flag.
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

constexpr unsigned kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

// A new memory file that may be sealed; -1 with errno.
int newMemoryFile(const std::string& name) {
  int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  return fd;
}

// Seals the memory file open at `fd` against every change and returns a read-only descriptor of the
// same file (a file open for writing cannot run), checked to be that file with those seals; -1 with
// errno. `fd` stays open.
int sealedReadOnly(int fd) {
  if (::fcntl(fd, F_ADD_SEALS, kSeals) != 0) return -1;
  const int readOnly = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
  if (readOnly < 0) return -1;
  struct stat written {}, reopened {};
  const int seals = ::fcntl(readOnly, F_GET_SEALS);
  if (::fstat(fd, &written) != 0 || ::fstat(readOnly, &reopened) != 0 || written.st_dev != reopened.st_dev ||
      written.st_ino != reopened.st_ino || seals < 0 || (static_cast<unsigned>(seals) & kSeals) != kSeals) {
    ::close(readOnly);
    errno = EPERM;
    return -1;
  }
  return readOnly;
}

// Whether the folder open at `fd` is one that only this user may use.
int checkPrivate(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return errno;
  if (!S_ISDIR(status.st_mode)) return ENOTDIR;
  return status.st_uid == ::geteuid() && (status.st_mode & 077) == 0 ? 0 : EPERM;
}

}  // namespace

VerifiedProgramCopy::~VerifiedProgramCopy() {
  if (fd_ >= 0) ::close(fd_);
}

int VerifiedProgramCopy::make(const std::string& source, const std::string& folder, const std::string& name) {
  if (fd_ >= 0) return EEXIST;
  // mkdir never follows a link at the path and fails on anything there: the folder is this call's.
  if (::mkdir(folder.c_str(), 0700) != 0) return errno;
  const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folderFd < 0) return errno;
  int failure = checkPrivate(folderFd);
  if (failure == 0) {
    folder_ = folder;
    failure = copyInto(folderFd, source, name);
  }
  ::close(folderFd);
  return failure;
}

int VerifiedProgramCopy::makeInNewFolder(const std::string& source, const std::string& parent,
                                         const std::string& prefix, const std::string& name) {
  if (fd_ >= 0) return EEXIST;
  std::string pattern = parent + "/" + prefix + "XXXXXX";
  std::vector<char> text(pattern.begin(), pattern.end());
  text.push_back('\0');
  // mkdtemp makes a new folder of mode 0700 under a name no one could have known.
  if (::mkdtemp(text.data()) == nullptr) return errno;
  const std::string folder(text.data());
  const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folderFd < 0) return errno;
  folder_ = folder;
  int failure = checkPrivate(folderFd);
  if (failure == 0) failure = copyInto(folderFd, source, name);
  ::close(folderFd);
  return failure;
}

int VerifiedProgramCopy::copyInto(int folderFd, const std::string& source, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return EINVAL;
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (in < 0) return errno;
  struct stat status {};
  if (::fstat(in, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(in);
    return EINVAL;
  }
  const int out = ::openat(folderFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (out < 0) {
    const int failure = errno;
    ::close(in);
    return failure;
  }
  name_ = name;
  path_ = folder_ + "/" + name;
  // The bytes go into a memory file, which is then sealed: from there on no one, this user's other
  // processes included, can change them, through any path or descriptor. The file in the folder gets
  // the same bytes for the record; nothing reads or runs it.
  const int memory = newMemoryFile(name);
  if (memory < 0) {
    const int failure = errno;
    ::close(in);
    ::close(out);
    return failure;
  }
  std::vector<unsigned char> block(kBlock);
  int failure = 0;
  for (;;) {
    const ssize_t got = ::read(in, block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failure = errno;
    if (got <= 0) break;
    if ((failure = writeAll(memory, block.data(), static_cast<std::size_t>(got))) != 0) break;
    if ((failure = writeAll(out, block.data(), static_cast<std::size_t>(got))) != 0) break;
  }
  ::close(in);
  if (::close(out) != 0 && failure == 0) failure = errno;
  if (failure == 0) {
    fd_ = sealedReadOnly(memory);
    if (fd_ < 0) failure = errno;
  }
  ::close(memory);
  return failure;
}

int VerifiedProgramCopy::read(const BlockSink& sink) const {
  if (fd_ < 0) return EBADF;
  std::vector<unsigned char> block(kBlock);
  for (off_t offset = 0;;) {
    const ssize_t got = ::pread(fd_, block.data(), block.size(), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return 0;
    if (!sink(block.data(), static_cast<std::size_t>(got))) return ECANCELED;
    offset += got;
  }
}

int VerifiedProgramCopy::start(const std::vector<std::string>& arguments) {
  if (fd_ < 0) return EBADF;
  // The sealed file itself runs; a script's interpreter reads it through its descriptor, sealed too.
  return startDetachedProcessFromFile(fd_, arguments);
}

void VerifiedProgramCopy::removeFolder() {
  if (!path_.empty()) ::unlink(path_.c_str());
  if (!folder_.empty()) ::rmdir(folder_.c_str());
}

}  // namespace platform
