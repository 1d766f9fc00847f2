#pragma once
// The engine's process-wide start and end.
//
// tecl_global_init makes sure the cipher library's random generator is seeded and starts the TLS
// library with its error strings; it runs once until tecl_global_term, which lets a later
// tecl_global_init run again. The generator is seeded from the operating system's entropy
// (RAND_poll), never from the runtime library's rand(): transaction ids, seeds and sequence numbers
// drawn from it must not be guessable. Returns 1 when the engine is started (also when it was
// already), 0 when the generator could not be seeded or the TLS library could not start (nothing is
// marked done then, so a later call tries again).
//
// Called by the Transfer SDK's one-time start and end only (after sock_service_init and before
// msg_catalog_init); safe against concurrent calls.

#include <cstdint>

int32_t tecl_global_init();
void tecl_global_term();

// 1 between a successful tecl_global_init and tecl_global_term.
int32_t tecl_global_started();
