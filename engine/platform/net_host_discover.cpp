// Discovery of the local host list (net_host_list.h): the interfaces' addresses, the SDK's host name
// and, with the discovery setting on, the names and addresses that DNS knows for them.

#include <arpa/nameser.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "engine/platform/net_dns_answer.h"
#include "engine/platform/net_host_list.h"
#include "engine/platform/net_host_list_internal.h"
#include "engine/platform/net_local_host.h"
#include "engine/platform/net_pton.h"
#include "engine/platform/net_resolve.h"
#include "engine/platform/net_resolver.h"

namespace {

using namespace net_host_list_detail;

bool ipv6_kept(const std::string& text) {
  return text.compare(0, 2, "ff") != 0 && text.compare(0, 5, "fe80:") != 0;
}

// Step 1: the addresses of the interfaces that are up.
void collect_interface_addresses(state& s) {
  ifaddrs* list = nullptr;
  if (net_sys_getifaddrs(&list) != 0) return;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || !(entry->ifa_flags & IFF_UP)) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char text[NET_ADDRESS_TEXT_SIZE];
    if (net_sockaddr_text(entry->ifa_addr, text) != 0) continue;
    if (family == AF_INET6 && !ipv6_kept(text)) continue;
    add_unique(s.work_addresses, text);
  }
  net_sys_freeifaddrs(list);
}

// Step 1 when the interfaces gave nothing: what getaddrinfo gives for no host name.
void collect_resolver_addresses(state& s) {
  const int flag_sets[2] = {AI_CANONNAME, AI_NUMERICHOST};
  for (int flags : flag_sets) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = flags;
    addrinfo* results = nullptr;
    if (net_sys_getaddrinfo(nullptr, "0", &hints, &results) != 0) continue;
    for (const addrinfo* r = results; r != nullptr; r = r->ai_next) {
      char text[NET_ADDRESS_TEXT_SIZE];
      if (r->ai_addr != nullptr && net_sockaddr_text(r->ai_addr, text) == 0) add_unique(s.work_addresses, text);
    }
    net_sys_freeaddrinfo(results);
  }
}

void add_name_callback(void*, const char* name) { net_host_list_add_name(name); }

// Step 4: the owner names (and CNAME targets) of the DNS answer for the first name.
void add_dns_names(state& s) {
  if (s.work_names.empty()) return;
  const std::string first = s.work_names.front();
  const int length = net_sys_dns_query(first.c_str(), ns_t_a, s.work, static_cast<int>(sizeof s.work));
  if (length > 0) net_dns_answer_names(s.work, length, add_name_callback, nullptr);
}

// Step 5: the reverse name of every numeric address.
void add_reverse_names(state& s) {
  const std::vector<std::string> addresses = s.work_addresses;
  for (const std::string& text : addresses) {
    sockaddr_storage address{};
    sockaddr* a = reinterpret_cast<sockaddr*>(&address);
    if (net_text_to_sockaddr(text.c_str(), a, NET_FAMILY_IPV4) != 0 &&
        net_text_to_sockaddr(text.c_str(), a, NET_FAMILY_IPV6) != 0) {
      continue;
    }
    char name[NI_MAXHOST];
    const socklen_t length = a->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (net_sys_getnameinfo(a, length, name, sizeof name, NI_NAMEREQD) == 0) net_host_list_add_name(name);
  }
}

// Step 6: the addresses of every name, also of names added on the way.
void add_name_addresses(state& s) {
  for (size_t i = 0; i < s.work_names.size(); ++i) {
    const std::string name = s.work_names[i];
    net_address_slot slots[10];
    const int32_t count = net_resolve(name.c_str(), 0, 2222, 1, 10, 100, slots, 10);
    for (int32_t k = 0; k < count; ++k) {
      char text[NET_ADDRESS_TEXT_SIZE];
      if (net_sockaddr_text(reinterpret_cast<sockaddr*>(&slots[k]), text) == 0) add_unique(s.work_addresses, text);
    }
  }
}

}  // namespace

void net_host_list_discover() {
  state& s = get();
  s.work_addresses.clear();
  collect_interface_addresses(s);
  if (s.work_addresses.empty()) collect_resolver_addresses(s);

  s.work_names.clear();
  char name[129] = {};
  if (net_get_local_host_name(name)) net_host_list_add_name(name);
  // No cluster service on this platform: the cluster name step is skipped.

  if (!net_get_lookup_settings().host_discovery) return;
  add_dns_names(s);
  add_reverse_names(s);
  add_name_addresses(s);
}
