/*
 * Turns host names into socket addresses and socket addresses back into text. A host is first
 * tried as a numeric address, then with getaddrinfo through the replaceable resolver table, and
 * last with a NetBIOS query if the settings allow it. Candidates are kept only if this machine can
 * open a socket of their family and type. Result lists belong to the resolver table and go back to
 * it once their contents have been copied out.
 */
#include "engine/platform/net_resolve.h"

#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/platform/err_code.h"
#include "engine/platform/err_numbers.h"
#include "engine/platform/net_netbios.h"
#include "engine/platform/net_ntop.h"
#include "engine/platform/net_pton.h"
#include "engine/platform/net_resolver.h"
#include "engine/platform/sock_open.h"
#include "engine/platform/sockaddr_util.h"
#include "engine/platform/sys_thread.h"

namespace {

// An unknown family number falls back to AF_UNSPEC, just as 0 does, and so is not refused here.
int platform_family(int32_t family) {
  if (family == NET_FAMILY_IPV4) return AF_INET;
  if (family == NET_FAMILY_IPV6) return AF_INET6;
  return AF_UNSPEC;
}

// Whether a socket of the family and type can be made (the probe is closed at once).
bool socket_possible(int family, int type) {
  const int probe = socket(family, (type == 0 ? SOCK_STREAM : type) | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  close(probe);
  return true;
}

// Anything but AF_INET is taken as IPv6, so callers must filter out other families first.
socklen_t address_length(int family) { return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }

// A numeric host: 1 stored, 0 refused, -1 not numeric.
int32_t resolve_numeric(const char* host, int32_t family, int32_t port, int32_t type, net_address_slot* slot) {
  const int32_t families[2] = {NET_FAMILY_IPV4, NET_FAMILY_IPV6};
  for (int32_t f : families) {
    if (family != 0 && family != f) continue;
    sockaddr_storage address{};
    // A text of the other family is not numeric here: ::1 with family 2 ends in -1 and goes on to
    // the lookup.
    if (net_text_to_sockaddr(host, reinterpret_cast<sockaddr*>(&address), f) != 0) continue;
    if (!socket_possible(address.ss_family, type)) return 0;
    sockaddr_set_port(reinterpret_cast<sockaddr*>(&address), port);
    *slot = address;
    return 1;
  }
  return -1;
}

}  // namespace

int32_t net_resolve_error(int eai_result, int saved_errno) { return sock_error_from_eai(eai_result, saved_errno); }

int32_t net_resolve(const char* host, int32_t family, int32_t port, int32_t type, int32_t retries, int32_t delay_ms,
                    net_address_slot* slots, int32_t count) {
  if (host == nullptr || slots == nullptr || count < 1 || type < 0 || type > 2) {
    err_set_last(ERR_WSAEINVAL, ERR_KIND_SOCKET);
    return 0;
  }
  // Both 1 and 0 are final; only -1 lets the host go on to getaddrinfo, so a numeric address
  // without a usable socket is never looked up.
  const int32_t numeric = resolve_numeric(host, family, port, type, &slots[0]);
  if (numeric >= 0) return numeric;

  char service[16];
  std::snprintf(service, sizeof service, "%d", port);
  addrinfo hints{};
  hints.ai_family = platform_family(family);
  hints.ai_socktype = type;
  addrinfo* results = nullptr;
  int status = 0;
  int saved_errno = 0;
  // With retries 2 there are up to three calls and a pause before the second and third. A negative
  // count still gives one call.
  for (int32_t call = 0; call <= (retries < 0 ? 0 : retries); ++call) {
    if (call > 0 && delay_ms > 0) sys_msleep(delay_ms);
    status = net_sys_getaddrinfo(host, service, &hints, &results);
    // Taken at once, since the pause or the NetBIOS query could overwrite errno, which holds the
    // reason when the status is EAI_SYSTEM.
    saved_errno = errno;
    if (status != EAI_AGAIN) break;
  }
  if (status != 0) {
    if (net_get_lookup_settings().netbios_fallback &&
        net_netbios_query(host, port, type, retries, delay_ms, &slots[0]) == 1) {
      return 1;
    }
    // The error comes from getaddrinfo even when the NetBIOS query was tried and failed too.
    err_set_last(net_resolve_error(status, saved_errno), ERR_KIND_SOCKET);
    return 0;
  }
  int32_t stored = 0;
  for (const addrinfo* r = results; r != nullptr && stored < count; r = r->ai_next) {
    if (r->ai_family != AF_INET && r->ai_family != AF_INET6) continue;
    // A skipped result takes no slot, so the filled slots stay contiguous from the first.
    if (!socket_possible(r->ai_family, type)) continue;
    // The address is shorter than the slot, so clearing first keeps old bytes from remaining
    // behind it.
    slots[stored] = sockaddr_storage{};
    std::memcpy(&slots[stored], r->ai_addr, address_length(r->ai_family));
    sockaddr_set_port(reinterpret_cast<sockaddr*>(&slots[stored]), port);
    ++stored;
  }
  net_sys_freeaddrinfo(results);
  return stored;
}

int32_t net_sockaddr_text(const struct sockaddr* address, char* text) {
  if (address == nullptr || text == nullptr) return -1;
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return net_ntop(NET_FAMILY_IPV4, &in->sin_addr, text, NET_ADDRESS_TEXT_SIZE) ? 0 : -1;
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    return net_ntop(NET_FAMILY_IPV6, &in6->sin6_addr, text, NET_ADDRESS_TEXT_SIZE) ? 0 : -1;
  }
  err_set_last(ERR_RT_EAFNOSUPPORT, ERR_KIND_SOCKET);
  return -1;
}

// Asks for one protocol, so that the system does not list each address once per socket type.
int32_t net_canonical_name(const char* host, char* canonical, char* address_text) {
  if (host == nullptr || canonical == nullptr) {
    err_set_last(ERR_WSAEINVAL, ERR_KIND_SOCKET);
    return 0;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* results = nullptr;
  const int status = net_sys_getaddrinfo(host, nullptr, &hints, &results);
  if (status != 0) {
    err_set_last(net_resolve_error(status, errno), ERR_KIND_SOCKET);
    return 0;
  }
  // Starting at the first result gives the address text a source when no result carries a
  // canonical name.
  const addrinfo* chosen = results;
  for (const addrinfo* r = results; r != nullptr; r = r->ai_next) {
    if (r->ai_canonname != nullptr) {
      chosen = r;
      // A name longer than 127 characters is cut to fit with its NUL.
      std::snprintf(canonical, NET_NAME_SIZE, "%s", r->ai_canonname);
      break;
    }
  }
  if (address_text != nullptr) {
    // Emptied first, because the conversion's result is ignored: if it fails, the caller finds an
    // empty string.
    address_text[0] = '\0';
    if (chosen != nullptr && chosen->ai_addr != nullptr) net_sockaddr_text(chosen->ai_addr, address_text);
  }
  net_sys_freeaddrinfo(results);
  return 1;
}
