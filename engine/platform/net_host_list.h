#pragma once
// The local host list: every name and address under which this machine can be reached, kept
// process-wide so that the UDP transport can ask whether a peer's text names this machine.
//
// The list has published names and addresses, which lookups read, and working lists that a rebuild
// fills and then publishes. A rebuild reads a host file when one is given (blank-separated tokens,
// quotes allowed, '#' starts a comment; numeric texts are addresses, the rest names); when that gives
// nothing it discovers the list (net_host_list_discover):
//   1. the addresses of the interfaces that are up (IPv6 multicast and link-local ones left out), or,
//      when there are none, those getaddrinfo gives for no host name;
//   2. the local host name of the Transfer SDK (engine/api/sdk_host_services.h);
//   3. (a cluster name: no cluster service on this platform);
//   4-6. only with the discovery setting on (net_resolver.h): the owner names of the DNS A and CNAME
//      answers for the first name (and the CNAME targets), the reverse names of the numeric
//      addresses, and the addresses of every name (net_resolve, 10 tries 100 ms apart).
// Names are kept lower-case, except that a short name is replaced by its qualified form as given; a
// name already present in short or qualified form is not added again. Texts of 128 characters or more
// are refused; no text appears twice.
//
// Matching (net_is_local_host): "*" always matches; a numeric text is normalised to its standard form
// and compared with the published addresses; a name matches a published name that it equals ignoring
// case, or that it is the first labels of (the name continues with '.').
//
// Locks: one engine lock (created by net_host_list_init, which the socket service calls) guards the
// lists, the NetBIOS broadcast list, the two cached datagram sockets and the work buffer; engine locks
// are recursive, so a rebuild may resolve names, whose NetBIOS fallback takes the lock again. A caller
// that cannot take the lock gets 0. Callers must be engine threads or registered.
//
// Life: net_host_list_init once per process before use; net_host_list_term frees the lists, closes
// both sockets and destroys the lock.

#include <cstdint>

// Creates the host-list lock. 1 when it exists (also when it existed already), else 0.
int32_t net_host_list_init();

// Frees the lists, closes the cached sockets and destroys the lock; nothing when there is none.
void net_host_list_term();

// The host-list lock, or -1 before net_host_list_init and after net_host_list_term.
int32_t net_host_list_lock();

// Rebuilds the list when force is set or it was never loaded; file may be null. 1 when loaded.
int32_t net_load_host_list(const char* file, int32_t force);

// 1 when text names this machine.
int32_t net_is_local_host(const char* text);

// Fills the working lists by discovery (see above); the caller holds the lock.
void net_host_list_discover();

// Adds a name to the working names (rules above); 1 when the list changed, 0 otherwise. The caller
// holds the lock.
int32_t net_host_list_add_name(const char* name);

// Copies of the published lists, for callers that show them (and tests). The lock is taken inside.
int32_t net_host_list_published(char (*names)[128], int32_t name_capacity, int32_t* name_count,
                                char (*addresses)[128], int32_t address_capacity, int32_t* address_count);
