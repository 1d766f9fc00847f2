/*
 * Sends each name service call either to an installed function or to the system's own, and holds
 * the settings for lookups that leave the machine. The choice is made per call and per member, so
 * a table may replace just some services. The settings come from the environment once, through a
 * once flag that both the getter and the setter pass.
 */
#include "engine/platform/net_resolver.h"

#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

net_resolver g_resolver{};

std::once_flag g_settings_once;
net_lookup_settings g_settings{1, 1};
bool g_settings_set = false;

// Only "off", in any letter case, switches a step off; an unset variable or another value leaves
// it on.
bool switched_off(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && strcasecmp(value, "off") == 0;
}

void read_settings() {
  if (g_settings_set) return;
  g_settings.netbios_fallback = switched_off("TECL_NETBIOS_FALLBACK") ? 0 : 1;
  g_settings.host_discovery = switched_off("TECL_HOST_DISCOVERY") ? 0 : 1;
}

int system_dns_query(const char* name, int type, unsigned char* answer, int size) {
  // A resolver state of the caller's own: res_query's process-wide one is not safe between threads.
  struct __res_state state;
  std::memset(&state, 0, sizeof state);
  // After a failed initialisation there is no state to close, so this returns directly.
  if (res_ninit(&state) != 0) return -1;
  const int length = res_nquery(&state, name, ns_c_in, type, answer, size);
  res_nclose(&state);
  return length;
}

}  // namespace

// The table is copied, so the caller's may go away, but what user points to must outlive its use.
void net_set_resolver(const net_resolver* resolver) { g_resolver = resolver ? *resolver : net_resolver{}; }

int net_sys_getaddrinfo(const char* host, const char* service, const addrinfo* hints, addrinfo** results) {
  if (g_resolver.getaddrinfo) return g_resolver.getaddrinfo(g_resolver.user, host, service, hints, results);
  return ::getaddrinfo(host, service, hints, results);
}

void net_sys_freeaddrinfo(addrinfo* results) {
  if (results == nullptr) return;
  // Members fall back one by one, so a table whose getaddrinfo allocates in its own way must
  // supply the matching freeaddrinfo, and must not be swapped before its results are freed. The
  // interface list follows the same rule.
  if (g_resolver.freeaddrinfo) return g_resolver.freeaddrinfo(g_resolver.user, results);
  ::freeaddrinfo(results);
}

int net_sys_getnameinfo(const sockaddr* address, socklen_t length, char* host, socklen_t host_size, int flags) {
  if (g_resolver.getnameinfo) return g_resolver.getnameinfo(g_resolver.user, address, length, host, host_size, flags);
  return ::getnameinfo(address, length, host, host_size, nullptr, 0, flags);
}

int net_sys_dns_query(const char* name, int type, unsigned char* answer, int size) {
  if (g_resolver.dns_query) return g_resolver.dns_query(g_resolver.user, name, type, answer, size);
  return system_dns_query(name, type, answer, size);
}

int net_sys_getifaddrs(ifaddrs** list) {
  if (g_resolver.getifaddrs) return g_resolver.getifaddrs(g_resolver.user, list);
  return ::getifaddrs(list);
}

void net_sys_freeifaddrs(ifaddrs* list) {
  if (list == nullptr) return;
  if (g_resolver.freeifaddrs) return g_resolver.freeifaddrs(g_resolver.user, list);
  ::freeifaddrs(list);
}

net_lookup_settings net_get_lookup_settings() {
  std::call_once(g_settings_once, read_settings);
  return g_settings;
}

void net_set_lookup_settings(const net_lookup_settings* settings) {
  // Using up the once flag first stops a later net_get_lookup_settings from replacing the caller's
  // values with the environment's. A null argument does only this.
  std::call_once(g_settings_once, read_settings);
  if (settings == nullptr) return;
  g_settings = *settings;
  g_settings_set = true;
}
