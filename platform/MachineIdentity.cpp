/*
 * Two independent queries of the running system that share no state; each gives nullopt when its
 * system call fails, so a caller must be ready for a missing value.
 */
#include "platform/MachineIdentity.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <memory>

namespace platform {

std::optional<std::array<std::uint8_t, 6>> firstAdapterMacAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, ::freeifaddrs);

  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface without an address has a null ifa_addr, so that is tested before the family is
    // read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    if (entry->ifa_flags & IFF_LOOPBACK) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    // Exactly six bytes are copied below, so link addresses of any other length are passed over.
    if (link->sll_halen != 6) continue;
    std::array<std::uint8_t, 6> address;
    std::copy(link->sll_addr, link->sll_addr + 6, address.begin());
    if (std::all_of(address.begin(), address.end(), [](std::uint8_t b) { return b == 0; })) continue;
    return address;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> systemVolumeSerial() {
  struct statvfs info {};
  if (::statvfs("/", &info) != 0) return std::nullopt;
  // Only the low half of a 64-bit id is kept: 0x1122334455667788 gives 0x55667788.
  return static_cast<std::uint32_t>(info.f_fsid & 0xFFFFFFFFu);
}

}  // namespace platform
