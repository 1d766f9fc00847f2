/*
 * Reads the family field first and then views the address as the matching IPv4 or IPv6 structure.
 * The caller's storage must therefore be as large as its family says. Port and IPv4 reads share
 * invalid_family for the error case, as does storing a port.
 */
#include "engine/platform/sockaddr_util.h"

#include <netinet/in.h>

#include <cstring>

#include "engine/platform/err_code.h"
#include "engine/platform/err_numbers.h"

namespace {

// Also reached for a null address, which the callers treat like an unknown family.
int32_t invalid_family() {
  err_set_last(ERR_WSAEINVAL, ERR_KIND_SOCKET);
  return -1;
}

}  // namespace

int32_t sockaddr_compare(const struct sockaddr* a, const struct sockaddr* b) {
  if (a == nullptr || b == nullptr || a->sa_family != b->sa_family) return -1;
  if (a->sa_family == AF_INET) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(a);
    const auto* y = reinterpret_cast<const sockaddr_in*>(b);
    // Both sides are in network order, so they can be compared for equality without conversion.
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr ? 0 : -1;
  }
  if (a->sa_family == AF_INET6) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(a);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(b);
    return x->sin6_port == y->sin6_port && std::memcmp(&x->sin6_addr, &y->sin6_addr, 16) == 0 ? 0 : -1;
  }
  return -1;
}

int32_t sockaddr_length(const struct sockaddr* address) {
  if (address == nullptr) return 0;
  if (address->sa_family == AF_INET) return static_cast<int32_t>(sizeof(sockaddr_in));
  if (address->sa_family == AF_INET6) return static_cast<int32_t>(sizeof(sockaddr_in6));
  return 0;
}

// Ports are 0 to 65535 in host order, so -1 cannot be mistaken for one.
int32_t sockaddr_get_port(const struct sockaddr* address) {
  if (address != nullptr && address->sa_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
  if (address != nullptr && address->sa_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
  return invalid_family();
}

int32_t sockaddr_set_port(struct sockaddr* address, int32_t port) {
  // The range is not checked: the cast keeps the low 16 bits, so 65537 would be stored as 1.
  // Callers must pass 0 to 65535.
  const auto network = htons(static_cast<uint16_t>(port));
  if (address != nullptr && address->sa_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(address)->sin_port = network;
    return 0;
  }
  if (address != nullptr && address->sa_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(address)->sin6_port = network;
    return 0;
  }
  return invalid_family();
}

int64_t sockaddr_get_ipv4(const struct sockaddr* address) {
  if (address != nullptr && address->sa_family == AF_INET)
    return reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr;
  if (address != nullptr && address->sa_family == AF_INET6) return -1;
  return invalid_family();
}
