#pragma once
// The text of a socket address's IP address, for trace lines and reports.
//
// Pure function apart from the last error, safe on any thread.

#include <sys/socket.h>

#include <cstdint>

constexpr int32_t SOCKADDR_TEXT_SIZE = 64;

// Writes the address of an IPv4 or IPv6 socket address (without port) into text, which has room for
// SOCKADDR_TEXT_SIZE bytes, in net_ntop's form. 0, or -1: socket error 102 (address family not
// supported) for another family or a null address, net_ntop's error when formatting fails.
int32_t sockaddr_to_text(const struct sockaddr* address, char* text);
