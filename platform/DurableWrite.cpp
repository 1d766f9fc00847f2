/*
 * Writes bytes and flushes files or folders through plain system calls, with byte-write failures
 * returned as errno values.
 */
#include "platform/DurableWrite.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

int writeAll(int fd, const void* data, std::size_t length) {
  const char* next = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t n = ::write(fd, next, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Zero leaves `length` unchanged, so looping again might never end, and errno holds no reason
    // to return.
    if (n == 0) return EIO;
    // After 3 of 10 bytes, the next write starts at offset 3 with 7 left.
    next += n;
    length -= static_cast<std::size_t>(n);
  }
  return 0;
}

int writeAllAndSync(int fd, const void* data, std::size_t length) {
  const int error = writeAll(fd, data, length);
  if (error != 0) return error;
  return ::fsync(fd) == 0 ? 0 : errno;
}

void syncFolder(const std::string& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace platform
