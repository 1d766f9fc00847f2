/*
 * Sends a NetBIOS name query to every target in the broadcast list, then reads datagrams from the
 * same socket until one is accepted or the time is up, and repeats that for each retry. The
 * targets, the socket and the receive buffer belong to the host list's state, so net_netbios_query
 * holds the host-list lock throughout, waits included. net_netbios_init prepares the socket and
 * the list on first use, and net_netbios_set_targets can put a fixed list in place of the
 * interfaces' one.
 */
#include "engine/platform/net_netbios.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

#include "engine/platform/net_host_list_internal.h"
#include "engine/platform/net_pton.h"
#include "engine/platform/net_resolver.h"
#include "engine/platform/time_clock.h"

namespace {

using namespace net_host_list_detail;

// Interfaces that share a broadcast address give one target, so the query goes there once; the
// mask seen first stays.
void add_target(state& s, uint32_t address, uint32_t mask) {
  for (const netbios_target& t : s.broadcasts) {
    if (t.address == address) return;
  }
  s.broadcasts.push_back({address, mask});
}

void build_broadcast_list(state& s) {
  ifaddrs* list = nullptr;
  if (net_sys_getifaddrs(&list) != 0) return;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (!(entry->ifa_flags & IFF_UP) || !(entry->ifa_flags & IFF_BROADCAST)) continue;
    if (entry->ifa_broadaddr == nullptr || entry->ifa_broadaddr->sa_family != AF_INET) continue;
    const uint32_t broadcast = reinterpret_cast<const sockaddr_in*>(entry->ifa_broadaddr)->sin_addr.s_addr;
    uint32_t mask = 0;
    if (entry->ifa_netmask != nullptr && entry->ifa_netmask->sa_family == AF_INET) {
      mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr;
    }
    add_target(s, broadcast, mask);
  }
  net_sys_freeifaddrs(list);
}

bool from_target(const state& s, const sockaddr_in& source) {
  if (ntohs(source.sin_port) != s.netbios_port) return false;
  for (const netbios_target& t : s.broadcasts) {
    // A host answers a broadcast from its own address, so only the network parts are compared:
    // with a 24-bit mask, a target ending in 255 accepts a sender ending in 20 on the same
    // network. The all-ones mask of a fixed target accepts that one host. All values are in
    // network order, so no swapping is needed.
    if ((source.sin_addr.s_addr & t.mask) == (t.address & t.mask)) return true;
  }
  return false;
}

int64_t now_us() {
  int64_t now = 0;
  time_monotonic_us(&now);
  return now;
}

}  // namespace

int32_t net_netbios_init() {
  state& s = get();
  if (s.broadcasts_built) return cached_socket(NET_FAMILY_IPV4) >= 0 ? 1 : 0;
  const int32_t socket = cached_socket(NET_FAMILY_IPV4);
  // broadcasts_built is still 0 here, so the next call tries the socket again.
  if (socket < 0) return 0;
  const int on = 1;
  setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Without SO_BROADCAST the kernel refuses to send to a broadcast address.
  setsockopt(socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  if (!s.targets_fixed) build_broadcast_list(s);
  // Set even when no target was found, so the interfaces are not read again until the flag is
  // reset.
  s.broadcasts_built = 1;
  return s.broadcasts.empty() ? 0 : 1;
}

void net_netbios_set_targets(const char* const* addresses, int32_t count, int32_t port) {
  if (!lock()) return;
  state& s = get();
  s.broadcasts.clear();
  // Makes the next net_netbios_init run in full; targets_fixed then tells it to keep the list
  // given here.
  s.broadcasts_built = 0;
  s.targets_fixed = 0;
  s.netbios_port = 137;
  if (addresses != nullptr) {
    for (int32_t i = 0; i < count; ++i) {
      in_addr a{};
      if (net_pton(NET_FAMILY_IPV4, addresses[i], &a) == 1) add_target(s, a.s_addr, 0xFFFFFFFFu);
    }
    s.targets_fixed = 1;
    s.netbios_port = port;
  }
  unlock();
}

int32_t net_netbios_query(const char* host, int32_t port, int32_t type, int32_t retries, int32_t timeout_ms,
                          struct sockaddr_storage* result) {
  if (host == nullptr || result == nullptr || type < 0 || type > 2) return 0;
  unsigned char name[16];
  if (net_netbios_name(host, name) != 0) return 0;
  if (!lock()) return 0;
  int32_t found = 0;
  state& s = get();
  if (net_netbios_init() == 1 && !s.broadcasts.empty()) {
    const int32_t socket = cached_socket(NET_FAMILY_IPV4);
    // The first attempt is not a retry: retries of 2 gives three attempts, and a negative value
    // gives one.
    for (int32_t attempt = 0; attempt <= (retries < 0 ? 0 : retries) && !found; ++attempt) {
      unsigned char id_bytes[2];
      if (RAND_bytes(id_bytes, sizeof id_bytes) != 1) break;
      // Bytes 0x9A and 0xBC give 0x9ABC, and the mask leaves 0x1ABC. Each attempt draws a new id,
      // so a late answer to an earlier attempt normally does not match.
      const uint16_t id = static_cast<uint16_t>(((id_bytes[0] << 8) | id_bytes[1]) & 0x7FFF);
      unsigned char packet[NET_NETBIOS_QUERY_SIZE];
      net_netbios_build_query(name, id, packet);
      for (const netbios_target& t : s.broadcasts) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(s.netbios_port));
        to.sin_addr.s_addr = t.address;
        sendto(socket, packet, sizeof packet, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
      const int64_t started = now_us();
      // With 0, poll returns at once and finds only what has already arrived.
      int64_t remaining_ms = timeout_ms < 1 ? 0 : timeout_ms;
      for (;;) {
        pollfd entry{socket, POLLIN, 0};
        const int ready = poll(&entry, 1, static_cast<int>(remaining_ms));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        // A datagram that poll announced can be gone when it is read, for example after a bad
        // checksum; a blocking read could then outlast the timeout.
        const ssize_t n = recvfrom(socket, s.work, sizeof s.work, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                   &from_length);
        uint32_t address = 0;
        if (n > 0 && from.sin_family == AF_INET && from_target(s, from) &&
            net_netbios_parse_answer(s.work, static_cast<int32_t>(n), id, &address) == 1) {
          auto* out = reinterpret_cast<sockaddr_in*>(result);
          *result = sockaddr_storage{};
          out->sin_family = AF_INET;
          // The port is the caller's, not the one the answer came from, which served only for the
          // source check.
          out->sin_port = htons(static_cast<uint16_t>(port));
          out->sin_addr.s_addr = address;
          found = 1;
          break;
        }
        // Measured from the start of the attempt, so unrelated datagrams do not prolong the wait:
        // with a timeout of 500 and 120 ms gone, 380 remain.
        remaining_ms = (timeout_ms < 1 ? 0 : timeout_ms) - (now_us() - started) / 1000;
        if (remaining_ms <= 0) break;
      }
    }
  }
  unlock();
  return found;
}
