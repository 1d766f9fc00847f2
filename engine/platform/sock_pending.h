#pragma once
// The number of bytes waiting to be read on a socket (FIONREAD); 0 when the query fails. Safe on any
// thread.

#include <cstdint>

int32_t sock_bytes_pending(int32_t socket);
