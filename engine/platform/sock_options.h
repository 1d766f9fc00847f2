#pragma once
// Small socket helpers of the engine's socket layer: close, inheritance, blocking mode, Nagle, and
// waits for one socket to become readable or writable.
//
// A socket is a descriptor; SOCK_INVALID (-1) is no socket. Failures return -1 and leave the reason as
// the calling thread's socket-kind last error (Winsock numbering, err_code.h), translated from errno
// at this boundary; sock_set_no_inherit reports a Windows-kind code instead, as designed.
//
// The waits use poll(), never select(): select's descriptor sets stop at descriptor 1023, and a larger
// descriptor would be written past their end. A hang-up or an error condition on the socket counts as
// ready, so that the caller's next receive or send reports it.
//
// Safe on any thread; no state.

#include <cstdint>

constexpr int32_t SOCK_INVALID = -1;

// Closes the socket. 0, or -1 with the socket error.
int32_t sock_close(int32_t socket);

// Marks the descriptor not inherited by programs this process starts. Returns the descriptor, or -1
// with the tagged Windows-kind error (kind 3) in *error when error is given.
int32_t sock_set_no_inherit(int32_t handle, int32_t* error);

// flag 1 blocking, 0 non-blocking. 0 or -1.
int32_t sock_set_blocking(int32_t socket, int32_t flag);

// Nagle's algorithm on (flag 1) or off (flag 0: TCP_NODELAY set). 0 or -1.
int32_t sock_set_nagle(int32_t socket, int32_t flag);

// Wait up to milliseconds (negative: without limit) for the socket to become readable / writable. An
// interrupted wait goes on with the time that is left. 0 ready, 1 timed out, -1 error.
int32_t sock_wait_readable(int32_t socket, int32_t milliseconds);
int32_t sock_wait_writable(int32_t socket, int32_t milliseconds);
