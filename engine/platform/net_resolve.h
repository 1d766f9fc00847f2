#pragma once
// The engine's name resolver, used by the socket layer, the transports and the local host list.
//
// net_resolve(host, family, port, type, retries, delay_ms, slots, count):
//   - a numeric IPv4 or IPv6 text is not looked up: when a socket of its family and the type can be
//     made, it goes into the first slot with the port (result 1), else the result is 0;
//   - otherwise getaddrinfo (through net_resolver.h) with the family and type; while it answers "try
//     again" it is asked again, at most retries + 1 times in all, with a pause of delay_ms between;
//   - when it fails and the NetBIOS fallback is on (net_lookup_settings), a NetBIOS name query
//     (net_netbios.h) with the same host, port, type and retries and delay_ms as its time-out;
//   - results whose family gives a socket of the type fill the slots in order, at most count.
//   The number of slots filled; 0 with the socket-kind last error of the lookup: out of memory 8,
//   family not supported 10046, host not found 11001, try again 11002, no recovery 11003, anything
//   else 10022.
// Families: 0 any, 2 IPv4, 23 IPv6. Types: 0 any, 1 stream, 2 datagram.
//
// net_canonical_name(host, canonical, address_text): looks the host up with the canonical-name flag
// (any family, TCP stream) and copies the canonical name of the first result that has one (canonical
// unchanged when none does) and, when address_text is given, the address text of that result (or of
// the first). canonical has NET_NAME_SIZE bytes, address_text NET_ADDRESS_TEXT_SIZE. 1, or 0 with
// the socket-kind last error mapped as above.
//
// Safe on any engine thread; both block for as long as the lookups take.

#include <sys/socket.h>

#include <cstdint>

// One resolver output slot: room for any socket address.
using net_address_slot = struct sockaddr_storage;

constexpr int32_t NET_NAME_SIZE = 128;
constexpr int32_t NET_ADDRESS_TEXT_SIZE = 64;

int32_t net_resolve(const char* host, int32_t family, int32_t port, int32_t type, int32_t retries, int32_t delay_ms,
                    net_address_slot* slots, int32_t count);

int32_t net_canonical_name(const char* host, char* canonical, char* address_text);

// The socket error that net_resolve and net_canonical_name leave for a getaddrinfo result.
int32_t net_resolve_error(int eai_result, int saved_errno);

// The text of a socket address (IPv4 or IPv6) into text (NET_ADDRESS_TEXT_SIZE bytes); 0, or -1.
int32_t net_sockaddr_text(const struct sockaddr* address, char* text);
