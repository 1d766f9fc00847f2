#pragma once
// What this machine's TCP ports are doing, for a server that must share the machine with the same
// server of other user sessions, and for the programs that dial it: who holds a port, and a port that
// nobody holds.
//
// A port's holders are its TCP sockets (IPv4 and IPv6, any local address) in every state a process
// holds a socket in: bound only, listening, connecting, connected, closing. The kernel's socket dump
// (sock_diag, which every user may ask) shows them all, bound-only sockets included; where it cannot
// be had, the tables /proc/net/tcp and /proc/net/tcp6 stand in, which show no bound-only socket. A
// socket no process holds any more (a closed connection's TIME_WAIT, a connection not yet accepted,
// one whose owner closed it) has no owner in either (the kernel gives inode 0): it is nobody's and
// not counted. UDP sockets never hold a TCP port.

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// One TCP socket on a port. `loopback`: its local address is 127.0.0.1 or holds it (0.0.0.0, ::,
// ::ffff:127.0.0.1, ::ffff:0.0.0.0), so that it keeps a bind of 127.0.0.1 out or a connection to
// 127.0.0.1 reaches it; a socket on ::1, on another loopback address or on another interface does neither.
struct PortHolder {
  std::uint32_t uid = 0;
  bool listening = false;
  bool loopback = true;
  bool operator==(const PortHolder& other) const {
    return uid == other.uid && listening == other.listening && loopback == other.loopback;
  }
};

// The holders of TCP `port`; empty when none or when neither source can be read (`readable` false then).
std::vector<PortHolder> portHolders(std::uint16_t port, bool* readable = nullptr);

// The holders of `port` in the text of one /proc table; lines that do not parse are passed over.
std::vector<PortHolder> portHoldersInTable(const std::string& table, std::uint16_t port);

// How far one read of a dump answer went: more to come, the dump's end (NLMSG_DONE), or the kernel's
// refusal (NLMSG_ERROR), after which the dump counts as not had.
enum class DumpEnd { More, Done, Failed };

// The holders of `port` in the bytes of one sock_diag dump answer (netlink messages, one after the
// other); a message that does not parse ends the reading. `end` tells where the answer stopped.
std::vector<PortHolder> portHoldersInDump(const std::string& bytes, std::uint16_t port, DumpEnd& end);

// Whether other users' sockets listen on 127.0.0.1:`port` (loopback above) and none of this
// process's user: a connection to it would reach another user's program.
bool listenedOnlyByOtherUsers(std::uint16_t port);

// Whether the kernel shows no socket of this process's user on 127.0.0.1:`port` (loopback above), in
// any state; false when neither source can be read.
bool noSocketOfThisUser(std::uint16_t port);

// A TCP port on 127.0.0.1 that was free a moment ago (the system's choice for a bind to port 0); 0
// when none could be had. Another program may take it before the caller binds it.
std::uint16_t freeLoopbackPort();

}  // namespace platform
