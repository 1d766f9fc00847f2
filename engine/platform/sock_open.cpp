/*
 * Opens TCP and UDP sockets and reports failures as socket error numbers through the last-error
 * value. Both public open functions resolve an address with getaddrinfo and take the first IPv4 or
 * IPv6 result for which a socket can be created. sock_open_for_host stops there for streams,
 * leaving the connection to the caller, and passes datagram requests to sock_open_bound.
 * sock_open_bound also sets options, binds and, if asked, listens. The caller owns a returned
 * socket; on failure the result is SOCK_INVALID and no socket stays open.
 */
#include "engine/platform/sock_open.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/platform/err_code.h"
#include "engine/platform/err_errno.h"
#include "engine/platform/err_numbers.h"
#include "engine/platform/net_pton.h"
#include "engine/platform/sock_options.h"

namespace {

int32_t fail(int32_t number) {
  err_set_last(number, ERR_KIND_SOCKET);
  return SOCK_INVALID;
}

int32_t fail_with_errno(int e) {
  err_set_last_from_errno(e, ERR_KIND_SOCKET);
  return SOCK_INVALID;
}

// The platform family of an engine family number; -1 for an unknown one.
int platform_family(int32_t family) {
  switch (family) {
    case 0:
      return AF_UNSPEC;
    case NET_FAMILY_IPV4:
      return AF_INET;
    case NET_FAMILY_IPV6:
      return AF_INET6;
    default:
      return -1;
  }
}

// Resolves host (null for the wildcard when passive) and port; 0, or the socket error.
int32_t resolve(const char* host, int family, int socktype, int flags, int32_t port, addrinfo** results) {
  // Room for the longest int32_t, 11 characters with the sign, and the terminator.
  char service[16];
  std::snprintf(service, sizeof service, "%d", port);
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  hints.ai_protocol = socktype == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP;
  hints.ai_flags = flags;
  const int result = getaddrinfo(host, service, &hints, results);
  if (result == 0) return 0;
  // errno is passed along because getaddrinfo reports some failures only through it, as
  // EAI_SYSTEM.
  return sock_error_from_eai(result, errno);
}

// A socket for the first result of family IPv4 or IPv6 that works; *chosen names that result.
int32_t open_first(addrinfo* results, const addrinfo** chosen) {
  // Reported when no result has a usable family, so that socket is never called.
  int last_errno = EAFNOSUPPORT;
  for (const addrinfo* r = results; r != nullptr; r = r->ai_next) {
    if (r->ai_family != AF_INET && r->ai_family != AF_INET6) continue;
    const int s = socket(r->ai_family, r->ai_socktype | SOCK_CLOEXEC, r->ai_protocol);
    if (s >= 0) {
      *chosen = r;
      return s;
    }
    last_errno = errno;
  }
  return fail_with_errno(last_errno);
}

int32_t set_flag(int s, int level, int name, int value) {
  return setsockopt(s, level, name, &value, sizeof value) == 0 ? 0 : -1;
}

}  // namespace

// Narrows the converted number to a small set: four pass unchanged, an unsupported address family
// becomes ERR_WSAEPFNOSUPPORT and the rest become ERR_WSAEINVAL.
int32_t sock_error_from_eai(int eai_result, int saved_errno) {
  const int32_t number = err_socket_from_eai(eai_result, saved_errno);
  switch (number) {
    case ERR_WSA_NOT_ENOUGH_MEMORY:
    case ERR_WSAHOST_NOT_FOUND:
    case ERR_WSATRY_AGAIN:
    case ERR_WSANO_RECOVERY:
      return number;
    case ERR_WSAEAFNOSUPPORT:
      return ERR_WSAEPFNOSUPPORT;
    default:
      return ERR_WSAEINVAL;
  }
}

// For a stream, address receives the resolved address of the host and must have room for an IPv6
// one. For a datagram socket host is not used, and address receives the local bound address.
int32_t sock_open_for_host(const char* host, int32_t family, int32_t kind, int32_t port, struct sockaddr* address) {
  const int pf = platform_family(family);
  if (pf < 0) return fail(ERR_WSAEINVAL);
  if (kind == SOCK_KIND_DATAGRAM) return sock_open_bound(family, kind, 0, port, 0, address);
  if (kind != SOCK_KIND_STREAM) return fail(ERR_WSAEINVAL);

  addrinfo* results = nullptr;
  const int32_t error = resolve(host, pf, SOCK_STREAM, 0, port, &results);
  if (error != 0) return fail(error);
  const addrinfo* chosen = nullptr;
  const int32_t s = open_first(results, &chosen);
  // Copied before freeaddrinfo, because chosen points into the results.
  if (s != SOCK_INVALID && address != nullptr) std::memcpy(address, chosen->ai_addr, chosen->ai_addrlen);
  freeaddrinfo(results);
  return s;
}

int32_t sock_open_bound(int32_t family, int32_t kind, int32_t reuse, int32_t port, int32_t backlog,
                        struct sockaddr* address) {
  const int pf = platform_family(family);
  if (pf < 0 || (kind != SOCK_KIND_STREAM && kind != SOCK_KIND_DATAGRAM)) return fail(ERR_WSAEINVAL);
  const int socktype = kind == SOCK_KIND_STREAM ? SOCK_STREAM : SOCK_DGRAM;

  addrinfo* results = nullptr;
  const int32_t error = resolve(nullptr, pf, socktype, AI_PASSIVE | AI_NUMERICHOST, port, &results);
  if (error != 0) return fail(error);

  // A bind to a system-chosen port that finds the address in use is tried again with a new socket,
  // a bounded number of times; every other failure ends the open.
  int failure = EADDRINUSE;
  // Only the address-in-use case for port 0 goes round again; other outcomes return or break. If
  // all attempts are used up, failure still holds EADDRINUSE.
  for (int32_t attempt = 0; attempt < SOCK_BIND_ATTEMPTS; ++attempt) {
    const addrinfo* chosen = nullptr;
    const int32_t s = open_first(results, &chosen);
    if (s == SOCK_INVALID) {
      freeaddrinfo(results);
      return SOCK_INVALID;  // the socket error is set
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    // Both options must be set before bind to affect it. IPV6_V6ONLY keeps an IPv6 wildcard socket
    // from also claiming the port for IPv4.
    if ((reuse != 0 && set_flag(s, SOL_SOCKET, SO_REUSEADDR, 1) != 0) ||
        (chosen->ai_family == AF_INET6 && set_flag(s, IPPROTO_IPV6, IPV6_V6ONLY, 1) != 0)) {
      failure = errno;
    } else if (bind(s, chosen->ai_addr, chosen->ai_addrlen) != 0) {
      failure = errno;
      if (failure == EADDRINUSE && port == 0) {
        close(s);
        continue;
      }
    } else if (kind == SOCK_KIND_STREAM && backlog > 0 && listen(s, backlog) != 0) {
      failure = errno;
    } else if (port == 0 && getsockname(s, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
      failure = errno;
    } else {
      // With a fixed port the requested address is already the bound one. With port 0 the system
      // chose the port, and bound was filled by getsockname above.
      if (port != 0) {
        std::memcpy(&bound, chosen->ai_addr, chosen->ai_addrlen);
        length = chosen->ai_addrlen;
      }
      if (address != nullptr) std::memcpy(address, &bound, length);
      freeaddrinfo(results);
      return s;
    }
    // failure was saved before this call, since close may change errno.
    close(s);
    break;
  }
  freeaddrinfo(results);
  return fail_with_errno(failure);
}
