#pragma once
// The process-wide list of the local host's names and addresses: its start and end, which the socket
// service runs (sock_service.h).
//
// Only the list's guard exists so far: an engine lock that every use of the list takes. The list
// itself, its discovery and the NetBIOS queries come with the host-information code.
//
// Start and end run once per process, on the thread that starts the socket service.

#include <cstdint>

// Creates the host-list lock. 1 when it exists (also when it existed already), else 0.
int32_t net_host_list_init();

// Frees the list and destroys its lock; nothing when there is none.
void net_host_list_term();

// The host-list lock, or -1 before net_host_list_init and after net_host_list_term.
int32_t net_host_list_lock();
