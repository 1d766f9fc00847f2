/*
 * Asks the SDK for the machine's name and finds its address by resolving that name and probing the
 * results in order. The address is written only on success; a failed resolution or a lack of
 * usable results is recorded as the last socket error.
 */
#include "engine/platform/net_local_host.h"

#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/platform/err_code.h"
#include "engine/platform/err_numbers.h"
#include "engine/platform/net_pton.h"
#include "engine/platform/net_resolver.h"
#include "engine/api/sdk_host_services.h"
#include "engine/platform/sock_open.h"
#include "engine/platform/sockaddr_util.h"

namespace {

constexpr size_t LOCAL_NAME_SIZE = 128;

// A family other than the two known ones, 0 included, leaves the choice open to the resolver.
int platform_family(int32_t family) {
  if (family == NET_FAMILY_IPV4) return AF_INET;
  if (family == NET_FAMILY_IPV6) return AF_INET6;
  return AF_UNSPEC;
}

}  // namespace

int32_t net_get_local_host_name(char* buffer) {
  if (buffer == nullptr) return 0;
  return Plx::getLocalHostName(buffer, LOCAL_NAME_SIZE) ? 1 : 0;
}

int32_t getlocalhostaddr(int32_t family, int32_t port, struct sockaddr* address) {
  if (address == nullptr) {
    err_set_last(ERR_WSAEINVAL, ERR_KIND_SOCKET);
    return 0;
  }
  // One zeroed byte more than the size given to the SDK, so the name is terminated even if all 128
  // bytes are filled.
  char name[LOCAL_NAME_SIZE + 1] = {};
  if (!Plx::getLocalHostName(name, LOCAL_NAME_SIZE)) return 0;
  addrinfo hints{};
  hints.ai_family = platform_family(family);
  addrinfo* results = nullptr;
  const int status = net_sys_getaddrinfo(name, nullptr, &hints, &results);
  if (status != 0) {
    // errno goes along because getaddrinfo leaves the cause there when it returns EAI_SYSTEM.
    err_set_last(sock_error_from_eai(status, errno), ERR_KIND_SOCKET);
    return 0;
  }
  int32_t found = 0;
  for (const addrinfo* r = results; r != nullptr && !found; r = r->ai_next) {
    if (r->ai_family != AF_INET && r->ai_family != AF_INET6) continue;
    // The probe is never connected; it only shows whether this host can make a socket of the
    // family.
    const int probe = socket(r->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) continue;
    close(probe);
    std::memcpy(address, r->ai_addr, r->ai_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    sockaddr_set_port(address, port);
    found = 1;
  }
  net_sys_freeaddrinfo(results);
  if (!found) err_set_last(ERR_RT_EADDRNOTAVAIL, ERR_KIND_SOCKET);
  return found;
}
