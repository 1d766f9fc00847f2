#include "platform/ExecutablePath.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform {

int executablePath(std::string& path) { return readLinkTarget("/proc/self/exe", path); }

int readLinkTarget(const std::string& link, std::string& target) {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (length < 0) return errno;
    // readlink truncates silently: a result that fills the buffer may be cut, so try a larger one.
    if (static_cast<std::size_t>(length) < buffer.size()) {
      target.assign(buffer.data(), static_cast<std::size_t>(length));
      return 0;
    }
    if (buffer.size() >= (1u << 20)) return ENAMETOOLONG;
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace platform
