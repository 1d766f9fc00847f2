#include "platform/LocalPorts.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "platform/ReadWholeFile.h"

namespace platform {

namespace {

constexpr const char* kListenState = "0A";

// The port of a table's "address:port" field (hexadecimal after the last ':'); -1 when it does not parse.
long portOf(const std::string& field) {
  const std::size_t colon = field.rfind(':');
  if (colon == std::string::npos || colon + 1 >= field.size() || field.size() - colon - 1 > 4) return -1;
  char* end = nullptr;
  const long port = std::strtol(field.c_str() + colon + 1, &end, 16);
  return *end == '\0' ? port : -1;
}

}  // namespace

std::vector<std::uint32_t> listeningPortUsersIn(const std::string& table, std::uint16_t port) {
  std::vector<std::uint32_t> users;
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);  // the column names
  while (std::getline(lines, line)) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (state != kListenState || portOf(local) != port) continue;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(uid.c_str(), &end, 10);
    if (uid.empty() || *end != '\0' || errno != 0 || value > UINT32_MAX) continue;
    users.push_back(static_cast<std::uint32_t>(value));
  }
  return users;
}

std::vector<std::uint32_t> listeningPortUsers(std::uint16_t port) {
  std::vector<std::uint32_t> users;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::string table;
    if (readWholeFile(path, table) != 0) continue;
    for (const std::uint32_t uid : listeningPortUsersIn(table, port)) users.push_back(uid);
  }
  return users;
}

std::uint16_t freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

}  // namespace platform
