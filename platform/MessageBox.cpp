#include "platform/MessageBox.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/TestHooks.h"

namespace platform {

namespace {

const char kLogVariable[] = "TESSARIN_MESSAGEBOX_LOG";

// Writes all of `text` to `fd`; false when the descriptor refuses it.
bool writeAll(int fd, const std::string& text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

std::string messageBoxLine(const std::string& text) {
  std::string line;
  line.reserve(text.size() + 1);
  for (const char c : text) {
    switch (c) {
      case '\\': line += "\\\\"; break;
      case '\r': line += "\\r"; break;
      case '\n': line += "\\n"; break;
      default: line += c; break;
    }
  }
  line += '\n';
  return line;
}

void messageBox(const std::string& text) {
  const std::string line = messageBoxLine(text);
  writeAll(STDERR_FILENO, line);
  // The copy in a file is a test seam: only where the test hooks are linked in.
  if (!buildHasTestHooks()) return;
  const char* path = std::getenv(kLogVariable);
  if (path == nullptr || *path == '\0') return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  writeAll(fd, line);
  ::close(fd);
}

}  // namespace platform
