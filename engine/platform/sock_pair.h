#pragma once
// Socket pairs: two connected stream sockets, the wake-up channel of every event context
// (sev_context.h), which writes one byte on the first and reads it from the second.
//
// A pair is made with socketpair() over a local stream socket, both ends closed on exec. Nothing
// listens, so no other process can take the place of either end, and no lock is needed. Both ends are
// blocking; the event contexts send and receive on them without waiting.
//
// Safe on any thread.

#include <cstdint>

// Fills pair (connecting end first, accepted end second) and returns 0; -1 with the socket-kind last
// error (10024 when the process has no descriptor left), both entries SOCK_INVALID and nothing open.
int32_t sock_pair_create(int32_t pair[2]);
