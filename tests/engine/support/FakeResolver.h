/*
 * Swaps the engine's name lookups for answers that a test places in public fields. The constructor
 * passes net_set_resolver a table of callbacks with the object as user data; the static callbacks
 * cast that pointer back, then read the fields and record what was asked. Forward answers are
 * built by the system's getaddrinfo from numeric text, so the system frees them, while interface
 * records live inside the object and need no freeing. No lock guards the fields, so set them up
 * before another thread starts a lookup.
 */
#pragma once
// A name service of the test's own for the engine's resolver and host list (net_resolver.h): forward
// lookups answer from a table of names to numeric addresses (or a fixed getaddrinfo error), reverse
// lookups from a table of address texts to names, the DNS query returns a prepared answer, and the
// interface list is one the test builds. Every call is counted. Installed for the life of the object;
// nothing leaves the machine.

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <linux/if_packet.h>

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "engine/platform/net_resolver.h"

namespace engine_test {

class FakeResolver {
 public:
  FakeResolver() {
    net_resolver table{};
    table.getaddrinfo = &FakeResolver::getaddrinfo_call;
    table.freeaddrinfo = [](void*, addrinfo* results) { ::freeaddrinfo(results); };
    table.getnameinfo = &FakeResolver::getnameinfo_call;
    table.dns_query = &FakeResolver::dns_query_call;
    table.getifaddrs = &FakeResolver::getifaddrs_call;
    table.freeifaddrs = [](void*, ifaddrs*) {};
    // The static callbacks get this pointer back as their first argument, which is how they reach
    // the tables and counters.
    table.user = this;
    net_set_resolver(&table);
  }
  ~FakeResolver() { net_set_resolver(nullptr); }
  // Copying is barred because the installed table points at this one object.
  FakeResolver(const FakeResolver&) = delete;
  FakeResolver& operator=(const FakeResolver&) = delete;

  // Forward table: name -> numeric addresses, in answer order. A name that is absent answers `error`.
  std::map<std::string, std::vector<std::string>> forward;
  int error = EAI_NONAME;
  // Keys must be spelled as inet_ntop prints them: "::1" is found, "0:0:0:0:0:0:0:1" is not.
  std::map<std::string, std::string> reverse;  // address text -> name
  std::vector<unsigned char> dns_answer;       // empty: the query fails
  std::vector<std::string> dns_queries;
  int getaddrinfo_calls = 0;
  std::vector<std::string> looked_up;  // hosts given to getaddrinfo ("" for none)

  // Interfaces: each entry becomes an ifaddrs record.
  void add_interface(const char* name, const char* address, unsigned flags, const char* netmask = nullptr,
                     const char* broadcast = nullptr) {
    // The deque keeps existing elements in place when it grows, so pointers in a list already
    // handed out stay valid.
    Interface& i = interfaces_.emplace_back();
    i.name = name;
    i.flags = flags;
    fill(&i.address, address);
    if (netmask) fill(&i.netmask, netmask);
    if (broadcast) fill(&i.broadcast, broadcast);
    i.has_netmask = netmask != nullptr;
    i.has_broadcast = broadcast != nullptr;
  }
  void add_link(const char* name, const unsigned char* mac, int length, unsigned flags = IFF_UP) {
    Interface& i = interfaces_.emplace_back();
    i.name = name;
    i.flags = flags;
    // The hardware address shares the storage used for IP addresses. sll_addr has 8 bytes, so
    // length must be from 0 to 8; a MAC address uses 6.
    auto* link = reinterpret_cast<sockaddr_ll*>(&i.address);
    link->sll_family = AF_PACKET;
    link->sll_halen = static_cast<unsigned char>(length);
    std::memcpy(link->sll_addr, mac, static_cast<size_t>(length));
  }
  int getifaddrs_calls = 0;
  bool interfaces_fail = false;

 private:
  struct Interface {
    std::string name;
    unsigned flags = 0;
    sockaddr_storage address{};
    sockaddr_storage netmask{};
    sockaddr_storage broadcast{};
    bool has_netmask = false;
    bool has_broadcast = false;
    // Rebuilt by getifaddrs_call; its pointers lead to the other fields of this same entry.
    ifaddrs record{};
  };

  // Tries IPv4 first, then IPv6, and sets the family only after a successful parse. Text that is
  // neither leaves the family at 0.
  static void fill(sockaddr_storage* out, const char* text) {
    auto* in = reinterpret_cast<sockaddr_in*>(out);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
    if (inet_pton(AF_INET, text, &in->sin_addr) == 1) {
      in->sin_family = AF_INET;
    } else if (inet_pton(AF_INET6, text, &in6->sin6_addr) == 1) {
      in6->sin6_family = AF_INET6;
    }
  }

  static int getaddrinfo_call(void* user, const char* host, const char* service, const addrinfo* hints,
                              addrinfo** results) {
    auto* self = static_cast<FakeResolver*>(user);
    ++self->getaddrinfo_calls;
    self->looked_up.push_back(host ? host : "");
    // A null host is looked up as the empty name, so a test can answer it with an entry under "".
    auto found = self->forward.find(host ? host : "");
    if (found == self->forward.end()) return self->error;
    addrinfo* head = nullptr;
    addrinfo** tail = &head;
    for (const std::string& address : found->second) {
      // The caller's hints are kept so that family and socket type still filter: with AF_INET, an
      // entry "::1" fails to convert and is skipped. Of the flags only AI_CANONNAME survives, and
      // AI_NUMERICHOST keeps the system from sending a query.
      addrinfo numeric = hints ? *hints : addrinfo{};
      numeric.ai_flags = (numeric.ai_flags & AI_CANONNAME) | AI_NUMERICHOST;
      addrinfo* one = nullptr;
      // One address can give several records, one per socket type, so the tail is moved to the end
      // of each piece before the next is linked on.
      if (::getaddrinfo(address.c_str(), service, &numeric, &one) != 0) continue;
      *tail = one;
      while (*tail) tail = &(*tail)->ai_next;
    }
    *results = head;
    // A known name whose addresses were all filtered out, or whose list is empty, gives EAI_NONAME
    // and not the configured error.
    return head ? 0 : EAI_NONAME;
  }

  static int getnameinfo_call(void* user, const sockaddr* address, socklen_t, char* host, socklen_t size, int) {
    auto* self = static_cast<FakeResolver*>(user);
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
    }
    // The lookup uses the address text alone; the port plays no part.
    auto found = self->reverse.find(text);
    if (found == self->reverse.end()) return EAI_NONAME;
    std::snprintf(host, size, "%s", found->second.c_str());
    return 0;
  }

  static int dns_query_call(void* user, const char* name, int, unsigned char* answer, int size) {
    auto* self = static_cast<FakeResolver*>(user);
    self->dns_queries.push_back(name);
    // An answer larger than the caller's buffer fails as a whole and is not cut short. The query
    // is recorded either way.
    if (self->dns_answer.empty() || static_cast<int>(self->dns_answer.size()) > size) return -1;
    std::memcpy(answer, self->dns_answer.data(), self->dns_answer.size());
    return static_cast<int>(self->dns_answer.size());
  }

  static int getifaddrs_call(void* user, ifaddrs** list) {
    auto* self = static_cast<FakeResolver*>(user);
    ++self->getifaddrs_calls;
    if (self->interfaces_fail) return -1;
    ifaddrs* head = nullptr;
    // Walking backwards and linking each record in front gives a list in the order of adding: with
    // lo then eth0 added, eth0 is linked first and lo ends up as the head.
    for (auto it = self->interfaces_.rbegin(); it != self->interfaces_.rend(); ++it) {
      // Records are reused, so each successful call rewrites the list that an earlier call
      // returned.
      it->record = ifaddrs{};
      it->record.ifa_next = head;
      it->record.ifa_name = const_cast<char*>(it->name.c_str());
      it->record.ifa_flags = it->flags;
      it->record.ifa_addr = reinterpret_cast<sockaddr*>(&it->address);
      it->record.ifa_netmask = it->has_netmask ? reinterpret_cast<sockaddr*>(&it->netmask) : nullptr;
      it->record.ifa_broadaddr = it->has_broadcast ? reinterpret_cast<sockaddr*>(&it->broadcast) : nullptr;
      head = &it->record;
    }
    *list = head;
    return 0;
  }

  std::deque<Interface> interfaces_;
};

}  // namespace engine_test
