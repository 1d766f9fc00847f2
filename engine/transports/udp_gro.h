#pragma once
// Coalesced UDP reads (generic receive offload): with the option on, one read may return several
// datagrams of one sender back to back, each of the segment size the kernel reports in the read's
// control data, the last one possibly shorter. Each is still its own datagram of the wire format; the
// reader splits the read at that size. A read without the report is a single datagram.
//
// A read buffer for coalesced reads holds UDP_GRO_READ_MAX bytes; its control buffer has room for
// UDP_GRO_CONTROL_SPACE bytes besides whatever else the reader asks for.
//
// Locks: none; the functions touch only what they are given.

#include <sys/socket.h>

#include <cstdint>

constexpr int32_t UDP_GRO_READ_MAX = 65535;
constexpr int32_t UDP_GRO_CONTROL_SPACE = CMSG_SPACE(sizeof(int));

// Turns coalesced reads on for the socket. 1 on, 0 when the kernel does not offer them (reads then
// stay one datagram each).
int32_t udp_gro_enable(int socket);

// The size of each datagram in a read of total bytes described by m: the segment size the kernel
// reported, or total when the read is a single datagram (at least 1, so a caller stepping through the
// read always moves on).
int32_t udp_gro_segment(msghdr* m, int32_t total);
