#pragma once
// The name services that the engine's resolver and its local host list use, and the settings that
// keep lookups on this machine.
//
// Every name service goes through one process-wide table of functions (net_resolver): forward lookups
// (getaddrinfo), reverse lookups (getnameinfo), the DNS query of the host list (an A query whose raw
// answer is returned), and the interface list (getifaddrs). The table starts as the system's services;
// tests install a table of their own so that the resolver's and the host list's logic runs against
// answers they choose and nothing leaves the machine. A null member uses the system's service.
//
// Off-machine steps. Two steps of the engine send traffic to other hosts on their own: the NetBIOS
// name query that is the resolver's last resort (broadcasts to UDP port 137 of every local network),
// and the DNS, reverse and forward lookups with which the local host list is discovered. Each is
// behind a setting (net_lookup_settings); both are on by default and can be switched off by the
// process (net_set_lookup_settings) or by the environment: TECL_NETBIOS_FALLBACK=off and
// TECL_HOST_DISCOVERY=off, read at the first use. The test programs and CI switch both off.
//
// Thread safety: the table and the settings are set before the engine runs (at start-up
// or at the start of a test) and read without a lock afterwards; the functions themselves are called
// from any engine thread.

#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>

struct net_resolver {
  int (*getaddrinfo)(void* user, const char* host, const char* service, const struct addrinfo* hints,
                     struct addrinfo** results);
  void (*freeaddrinfo)(void* user, struct addrinfo* results);
  int (*getnameinfo)(void* user, const struct sockaddr* address, socklen_t length, char* host, socklen_t host_size,
                     int flags);
  // A DNS query of the class IN for name and type (1: A); the length of the raw answer in answer, or -1.
  int (*dns_query)(void* user, const char* name, int type, unsigned char* answer, int size);
  int (*getifaddrs)(void* user, struct ifaddrs** list);
  void (*freeifaddrs)(void* user, struct ifaddrs* list);
  void* user;
};

// Installs the table (copied); null restores the system's services.
void net_set_resolver(const net_resolver* resolver);

// The calls of the installed table (the system's where the table has none).
int net_sys_getaddrinfo(const char* host, const char* service, const struct addrinfo* hints,
                        struct addrinfo** results);
void net_sys_freeaddrinfo(struct addrinfo* results);
int net_sys_getnameinfo(const struct sockaddr* address, socklen_t length, char* host, socklen_t host_size, int flags);
int net_sys_dns_query(const char* name, int type, unsigned char* answer, int size);
int net_sys_getifaddrs(struct ifaddrs** list);
void net_sys_freeifaddrs(struct ifaddrs* list);

struct net_lookup_settings {
  int32_t netbios_fallback;  // 1: net_resolve tries a NetBIOS query when getaddrinfo fails
  int32_t host_discovery;    // 1: the host list is completed by DNS, reverse and forward lookups
};

// The settings in force (from the environment at the first call unless set).
net_lookup_settings net_get_lookup_settings();
void net_set_lookup_settings(const net_lookup_settings* settings);
