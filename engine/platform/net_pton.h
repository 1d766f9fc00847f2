#pragma once
// Numeric address texts: the engine's address families and the parsers that recognise numeric hosts.
//
// net_pton: IPv4 is exactly four decimal parts of at most 255 separated by single dots; IPv6 the text
// forms of RFC 4291 section 2.2 (hexadecimal groups in either case up to ffff, at most one "::", a
// dotted IPv4 tail for the last four bytes; without "::" exactly 16 bytes). Failures with another
// family leave the runtime-kind last error ERR_RT_EAFNOSUPPORT (err_code.h).
//
// Pure functions apart from the last error, safe on any thread.

#include <sys/socket.h>

#include <cstdint>

// The engine's address family numbers (as the design has them), not the platform's AF_ values.
enum : int32_t {
  NET_FAMILY_IPV4 = 2,
  NET_FAMILY_IPV6 = 23,
};

// Parses text into address (4 bytes for IPv4, 16 for IPv6, network order). 1 parsed, 0 invalid text,
// -1 for another family.
int32_t net_pton(int32_t family, const char* text, void* address);

// Clears the socket address (room for a sockaddr_in6 is needed for IPv6), sets its platform family and
// parses the text into it. 0, or -1 for text that does not parse; another family gives -1 with the
// socket-kind last error 102.
int32_t net_text_to_sockaddr(const char* text, struct sockaddr* address, int32_t family);
