/*
 * Opens the path first, judges the resulting descriptor, and then hands it to a stdio stream that
 * owns it.
 */
#include "platform/OpenRegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

std::FILE* openRegularFileForReading(const std::string& path) {
  // O_NONBLOCK lets the open of a FIFO without a writer return; it is cleared again once the type
  // is known.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat info {};
  const int flags = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || flags < 0 ||
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::FILE* stream = ::fdopen(fd, "rb");
  // A failed fdopen does not take the descriptor over, so it is closed here.
  if (stream == nullptr) ::close(fd);
  return stream;
}

}  // namespace platform
