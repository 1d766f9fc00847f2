#include "platform/LocalPorts.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <sstream>

#include "platform/ProcessList.h"
#include "platform/ReadWholeFile.h"

namespace platform {

namespace {

constexpr const char* kListenState = "0A";
constexpr std::uint8_t kListen = 10;  // TCP_LISTEN

// The port of a table's "address:port" field (hexadecimal after the last ':'); -1 when it does not parse.
long portOf(const std::string& field) {
  const std::size_t colon = field.rfind(':');
  if (colon == std::string::npos || colon + 1 >= field.size() || field.size() - colon - 1 > 4) return -1;
  char* end = nullptr;
  const long port = std::strtol(field.c_str() + colon + 1, &end, 16);
  return *end == '\0' ? port : -1;
}

// Whether a table's local address (hexadecimal, as the kernel prints it) is 127.0.0.1 or holds it.
bool loopbackText(const std::string& field) {
  const std::string address = field.substr(0, field.rfind(':'));
  return address == "0100007F" || address == "00000000" || address == "00000000000000000000000000000000" ||
         address == "0000000000000000FFFF00000100007F" || address == "0000000000000000FFFF000000000000";
}

// The same for a dump's address words (network order).
bool loopbackWords(std::uint8_t family, const std::uint32_t (&words)[4]) {
  const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
  if (family == AF_INET) return words[0] == loopback || words[0] == 0;
  if (words[0] != 0 || words[1] != 0) return false;
  return (words[2] == 0 && words[3] == 0) || (words[2] == htonl(0xFFFF) && (words[3] == loopback || words[3] == 0));
}

// A decimal field of a table; false when it is not one.
bool decimal(const std::string& field, unsigned long limit, unsigned long& value) {
  if (field.empty() || field[0] < '0' || field[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtoul(field.c_str(), &end, 10);
  return *end == '\0' && errno == 0 && value <= limit;
}

// One dump request for the TCP sockets of `family` in every state (bound-only ones included), on `fd`;
// the answer's holders of `port` are added to `holders`. False when the dump could not be had.
bool dumpFamily(int fd, std::uint8_t family, std::uint16_t port, std::vector<PortHolder>& holders) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.header.nlmsg_seq = family;
  message.request.sdiag_family = family;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;  // every state, the bound-only one too
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message))
    return false;
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    const ssize_t length = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (length < 0 && errno == EINTR) continue;
    if (length <= 0) return false;
    DumpEnd end = DumpEnd::More;
    for (const PortHolder& holder : portHoldersInDump(buffer.substr(0, static_cast<std::size_t>(length)), port, end))
      holders.push_back(holder);
    if (end != DumpEnd::More) return end == DumpEnd::Done;
  }
}

// The holders of `port` from the kernel's dump, IPv4 and IPv6; false when it could not be had.
bool dumpHolders(std::uint16_t port, std::vector<PortHolder>& holders) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  // A dump that does not answer must not hold the caller.
  const timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::vector<PortHolder> found;
  const bool complete = dumpFamily(fd, AF_INET, port, found) && dumpFamily(fd, AF_INET6, port, found);
  ::close(fd);
  if (complete) holders.insert(holders.end(), found.begin(), found.end());
  return complete;
}

}  // namespace

std::vector<PortHolder> portHoldersInTable(const std::string& table, std::uint16_t port) {
  std::vector<PortHolder> holders;
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);  // the column names
  while (std::getline(lines, line)) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    unsigned long owner = 0, node = 0;
    if (portOf(local) != port || !decimal(uid, UINT32_MAX, owner) || !decimal(inode, ULONG_MAX, node)) continue;
    if (node == 0) continue;  // no process holds it any more
    holders.push_back(PortHolder{static_cast<std::uint32_t>(owner), state == kListenState, loopbackText(local)});
  }
  return holders;
}

std::vector<PortHolder> portHoldersInDump(const std::string& bytes, std::uint16_t port, DumpEnd& end) {
  std::vector<PortHolder> holders;
  std::size_t offset = 0;
  while (bytes.size() - offset >= sizeof(nlmsghdr)) {
    nlmsghdr header;
    std::memcpy(&header, bytes.data() + offset, sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > bytes.size() - offset) break;
    if (header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR) {
      end = header.nlmsg_type == NLMSG_DONE ? DumpEnd::Done : DumpEnd::Failed;
      break;
    }
    if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY && header.nlmsg_len >= sizeof header + sizeof(inet_diag_msg)) {
      inet_diag_msg socket;
      std::memcpy(&socket, bytes.data() + offset + sizeof header, sizeof socket);
      if (ntohs(socket.id.idiag_sport) == port && socket.idiag_inode != 0)
        holders.push_back(PortHolder{socket.idiag_uid, socket.idiag_state == kListen,
                                     loopbackWords(socket.idiag_family, socket.id.idiag_src)});
    }
    const std::size_t step = NLMSG_ALIGN(header.nlmsg_len);
    if (step > bytes.size() - offset) break;
    offset += step;
  }
  return holders;
}

std::vector<PortHolder> portHolders(std::uint16_t port, bool* readable) {
  std::vector<PortHolder> holders;
  bool read = dumpHolders(port, holders);
  if (!read) {
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::string table;
      if (readWholeFile(path, table) != 0) continue;
      read = true;
      for (const PortHolder& holder : portHoldersInTable(table, port)) holders.push_back(holder);
    }
  }
  if (readable) *readable = read;
  return holders;
}

bool listenedOnlyByOtherUsers(std::uint16_t port) {
  const std::uint32_t self = currentUserId();
  bool other = false;
  for (const PortHolder& holder : portHolders(port)) {
    if (!holder.listening || !holder.loopback) continue;
    if (holder.uid == self) return false;
    other = true;
  }
  return other;
}

bool noSocketOfThisUser(std::uint16_t port) {
  const std::uint32_t self = currentUserId();
  bool readable = false;
  const std::vector<PortHolder> holders = portHolders(port, &readable);
  return readable && std::none_of(holders.begin(), holders.end(),
                                  [self](const PortHolder& h) { return h.loopback && h.uid == self; });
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
