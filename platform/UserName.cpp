/*
 * Looks the effective user up with getpwuid_r, which keeps the entry's strings in the caller's
 * buffer.
 */
#include "platform/UserName.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform {

std::optional<std::string> currentUserName() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int result = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the buffer was too small; it doubles until it holds at least 1 MiB, after which
    // the error is returned.
    if (result == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (result != 0 || found == nullptr || found->pw_name == nullptr) {
      errno = result;
      return std::nullopt;
    }
    return std::string(found->pw_name);
  }
}

}  // namespace platform
