// Coalesced UDP reads (udp_gro.h).
#include "engine/transports/udp_gro.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <cstring>

// Asks the kernel to coalesce reads, and finds in a read's control messages the size to split it
// at.
int32_t udp_gro_enable(int socket) {
  const int on = 1;
  return ::setsockopt(socket, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

int32_t udp_gro_segment(msghdr* m, int32_t total) {
  for (cmsghdr* c = CMSG_FIRSTHDR(m); c != nullptr; c = CMSG_NXTHDR(m, c)) {
    if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO) continue;
    int size = 0;
    memcpy(&size, CMSG_DATA(c), sizeof size);
    // Total 3000 with size 1200 splits as 1200, 1200, 600.
    if (size > 0 && size < total) return size;
  }
  return total > 0 ? total : 1;
}
