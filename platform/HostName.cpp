/*
 * Answers with the computer's name from a replaceable source, or from the system when none is set.
 * Either result passes through the same length limit in fullyQualifiedHostName.
 */
#include "platform/HostName.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>

namespace platform {
namespace {

std::atomic<HostNameSource> g_source{nullptr};

std::string systemHostName() {
  // The zeroed buffer is offered one byte short, so the name stays terminated even if the system
  // cuts it.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::string();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* results = nullptr;
  std::string canonical;
  if (getaddrinfo(name, nullptr, &hints, &results) == 0) {
    if (results != nullptr && results->ai_canonname != nullptr) canonical = results->ai_canonname;
    freeaddrinfo(results);
  }
  return canonical.empty() ? std::string(name) : canonical;
}

}  // namespace

std::string fullyQualifiedHostName() {
  // Loaded once, so the test and the call use the same pointer even when another thread resets the
  // source in between.
  const HostNameSource source = g_source.load();
  std::string name = source != nullptr ? source() : systemHostName();
  if (name.size() > kMaxHostNameLength) name.resize(kMaxHostNameLength);
  return name;
}

void setHostNameSource(HostNameSource source) { g_source.store(source); }

}  // namespace platform
