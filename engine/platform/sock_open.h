#pragma once
// Opening sockets: an unconnected socket for a host and port, and a socket bound to the wildcard
// address (listening when asked).
//
// Families are the engine's numbers: 0 any, 2 IPv4, 23 IPv6 (net_pton.h); kinds 1 stream (TCP),
// 2 datagram (UDP). Address outs are platform socket addresses with room for a sockaddr_in6. Every
// socket is made closed on exec (not inherited by programs the process starts). An IPv6 socket that is
// bound takes IPv6 only, so that it never also claims the IPv4 port.
//
// Failures return SOCK_INVALID with the socket-kind last error (Winsock numbering): an unknown family
// or kind is 10022; name resolution failures follow sock_error_from_eai.
//
// Safe on any thread; name resolution may block.

#include <sys/socket.h>

#include <cstdint>

enum : int32_t {
  SOCK_KIND_STREAM = 1,
  SOCK_KIND_DATAGRAM = 2,
};

// How often a bind to a system-chosen port is tried again when the system reports the address in use
// before the open fails.
constexpr int32_t SOCK_BIND_ATTEMPTS = 16;

// Stream: resolves host and port for TCP, creates a socket of the first result whose family works,
// copies that result's address (with the port) into address and returns the unconnected socket.
// Datagram: sock_open_bound(family, datagram, no reuse, port, 0, address); host is not used.
int32_t sock_open_for_host(const char* host, int32_t family, int32_t kind, int32_t port, struct sockaddr* address);

// A socket bound to the wildcard address of the family at port (0: chosen by the system). reuse sets
// SO_REUSEADDR (otherwise the address is the socket's alone); a stream socket with a backlog above 0
// listens. The bound address goes into address when given.
int32_t sock_open_bound(int32_t family, int32_t kind, int32_t reuse, int32_t port, int32_t backlog,
                        struct sockaddr* address);

// The socket error of a getaddrinfo result (saved_errno for EAI_SYSTEM): out of memory stays 8,
// family not supported (10047) becomes 10046, host not found, try again and no recovery (11001-11003)
// stay, anything else is 10022.
int32_t sock_error_from_eai(int eai_result, int saved_errno);
