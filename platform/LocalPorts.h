#pragma once
// What this machine's TCP ports are doing, for a server that must share the machine with the same
// server of other user sessions: who listens on a port, and a port that nobody holds.

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// The user ids of the sockets listening on TCP `port` (any local address, IPv4 and IPv6) as the
// kernel's tables /proc/net/tcp and /proc/net/tcp6 show them, which every user may read. Empty when
// none listens or the tables cannot be read.
std::vector<std::uint32_t> listeningPortUsers(std::uint16_t port);

// The same for the text of one such table; lines that do not parse are passed over.
std::vector<std::uint32_t> listeningPortUsersIn(const std::string& table, std::uint16_t port);

// A TCP port on 127.0.0.1 that was free a moment ago (the system's choice for a bind to port 0); 0
// when none could be had. Another program may take it before the caller binds it.
std::uint16_t freeLoopbackPort();

}  // namespace platform
