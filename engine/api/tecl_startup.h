#pragma once
// The engine's once-per-process start and end, as the Transfer SDK runs them.
//
// Start, on one thread that has an engine slot (sys_thread_register), in this order: sock_service_init,
// tecl_global_init, msg_catalog_init (engine/platform/msg_catalog.h), net_load_host_list(nullptr, 1).
// End, on such a thread after the last session: sock_service_term, tecl_global_term, msg_catalog_free.
// net_load_host_list may run again later from any thread with a slot (a network change), while
// sessions run; it serialises on the host list's own lock.
//
// Defined by the engine's layers: the socket service by engine/platform (its full contract is in
// sock_service.h), the rest by the engine start-up.

#include <cstdint>

// Starts the engine's socket service. 1 when it is up (also when it was up already), else 0.
int32_t sock_service_init();
// Stops the socket service and frees the local host list.
void sock_service_term();

// Seeds the random generators and starts the TLS library; runs its work once until tecl_global_term.
void tecl_global_init();
// Undoes tecl_global_init, so that a later tecl_global_init runs again.
void tecl_global_term();

// Rebuilds the list of the local host's names and addresses (from file when one is given, else by
// discovery). Without force it rebuilds only when the list was never loaded. 1 when the list is
// loaded, 0 when its lock cannot be taken.
int32_t net_load_host_list(const char* file, int32_t force);
