#pragma once
// The engine's process-wide start and end.
//
// tecl_global_init (declared with the SDK's start-up calls, engine/api/tecl_startup.h) makes sure
// the cipher library's random generator is seeded and starts the TLS library with its error strings;
// it runs once until tecl_global_term, which lets a later tecl_global_init run again. The generator
// is seeded from the operating system's entropy (RAND_poll), never from the runtime library's rand():
// transaction ids, seeds and sequence numbers drawn from it must not be guessable. When the generator
// cannot be seeded or the TLS library cannot start, nothing is marked done (tecl_global_started
// stays 0), so a later call tries again.
//
// Called by the Transfer SDK's one-time start and end only (after sock_service_init and before
// msg_catalog_init); safe against concurrent calls.

#include <cstdint>

#include "engine/api/tecl_startup.h"

// 1 between a successful tecl_global_init and tecl_global_term.
int32_t tecl_global_started();
