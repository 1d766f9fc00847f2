/*
 * Picks the IPv4 or IPv6 address bytes by family and has them formatted as text; a null argument,
 * another family and a failed formatting all end in -1.
 */
#include "engine/transports/sockaddr_text.h"

#include <netinet/in.h>

#include "engine/platform/err_code.h"
#include "engine/platform/err_numbers.h"
#include "engine/platform/net_ntop.h"

int32_t sockaddr_to_text(const struct sockaddr* address, char* text) {
  if (!text) {
    err_set_last(ERR_WSAEINVAL, ERR_KIND_SOCKET);
    return -1;
  }
  const char* written = nullptr;
  if (address && address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    written = net_ntop(2, &v4->sin_addr, text, SOCKADDR_TEXT_SIZE);
  } else if (address && address->sa_family == AF_INET6) {
    // 23 is the Winsock number for IPv6, passed in place of the platform's AF_INET6, which is 10
    // on Linux.
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    written = net_ntop(23, &v6->sin6_addr, text, SOCKADDR_TEXT_SIZE);
  } else {
    err_set_last(ERR_RT_EAFNOSUPPORT, ERR_KIND_SOCKET);
    return -1;
  }
  return written ? 0 : -1;
}
