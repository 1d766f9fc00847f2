#pragma once
// Socket address helpers: comparison, length, port and IPv4 address of a socket address.
//
// Addresses are the platform's sockaddr_in / sockaddr_in6 (AF_INET, AF_INET6). Any other family is
// refused with the socket-kind last error 10022 (invalid argument) where a result can fail.
//
// Pure functions apart from the last error, safe on any thread.

#include <sys/socket.h>

#include <cstdint>

// 0 when family, port and address are equal (IPv6: the 16 address bytes; flow label and scope are not
// compared), else -1.
int32_t sockaddr_compare(const struct sockaddr* a, const struct sockaddr* b);

// 16 for IPv4, 28 for IPv6, 0 for other families.
int32_t sockaddr_length(const struct sockaddr* address);

// The port in host order, or -1 (error 10022) for other families.
int32_t sockaddr_get_port(const struct sockaddr* address);

// Stores the port (network order). 0, or -1 (error 10022) for other families.
int32_t sockaddr_set_port(struct sockaddr* address, int32_t port);

// The IPv4 address in network order (as the four bytes stand in memory); -1 for IPv6 (no error set),
// -1 with error 10022 for other families. 255.255.255.255 is not -1 here.
int64_t sockaddr_get_ipv4(const struct sockaddr* address);
