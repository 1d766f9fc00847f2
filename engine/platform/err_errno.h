#pragma once
// Translation of Linux errno values into the engine's error numbers (err_numbers.h), one table per
// boundary: the socket layer's (Winsock numbers), the file layer's (the runtime library's numbers),
// and Windows codes for the few system calls that the design reports as Windows errors. getaddrinfo's
// EAI_ results map to the Winsock codes that Windows' getaddrinfo gives.
//
// Each table maps an errno it does not know to a general code of its numbering (socket: WSAEINVAL
// 10022, runtime: EOTHER 131, Windows: ERROR_GEN_FAILURE 31). The reverse look-ups give the errno
// whose system text describes an engine number, or 0 when there is none.
//
// Pure functions, safe on any thread.

#include <cstdint>

int32_t err_socket_from_errno(int linux_errno);
// saved_errno is the errno that came with EAI_SYSTEM.
int32_t err_socket_from_eai(int eai_result, int saved_errno);
int32_t err_runtime_from_errno(int linux_errno);
int32_t err_windows_from_errno(int linux_errno);

int err_errno_from_socket(int32_t number);
int err_errno_from_runtime(int32_t number);
int err_errno_from_windows(int32_t number);

// Translates linux_errno by the table of the kind (1 runtime, 2 socket, 3 Windows) and stores the
// result as the calling thread's last error of that kind. Returns the stored engine number.
int32_t err_set_last_from_errno(int linux_errno, int32_t kind);
