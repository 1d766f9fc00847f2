#pragma once
// The local host's name and its own address.
//
// The name comes from the Transfer SDK (Plx::getLocalHostName, engine/api/sdk_host_services.h): the engine has no name
// of its own for the machine. The address is the first result of resolving that name for which a
// stream socket of its family can be made, so it is the address other hosts are told to reach.
//
// Both are safe on any engine thread; getlocalhostaddr may block in name resolution.

#include <sys/socket.h>

#include <cstdint>

// Copies the SDK's local host name into buffer (128 bytes) and returns 1, or 0 (buffer unchanged).
int32_t net_get_local_host_name(char* buffer);

// Family: 0 any, 2 IPv4, 23 IPv6. 1 with the address and port in address (room for a sockaddr_in6);
// 0 when address is null (socket error 10022), the name is unknown or does not resolve (socket error
// of the resolution), or no result gives a usable socket (socket error 101).
int32_t getlocalhostaddr(int32_t family, int32_t port, struct sockaddr* address);
