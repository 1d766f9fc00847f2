/*
 * Reads a file in pieces of up to 8 KiB until read reports its end, repeating interrupted reads.
 */
#include "platform/ReadWholeFile.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace platform {

int readWholeFile(const std::string& path, std::string& text) {
  text.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buffer[8192];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // Taken before close, which may change errno.
  const int error = n == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

}  // namespace platform
