#pragma once
// The account the process runs as, in the form "domain\user", lower case, UTF-8.
//
// On this platform the domain of a local account is the machine's short host name, as it is for a
// local Windows account. Safe on any thread.

#include <cstdint>

// Returns 1 with the account in buffer and *size set to its length without the NUL. Returns 0 when it
// cannot be found or does not fit: then the Windows-kind last error is set (122 insufficient buffer,
// with *size set to the bytes needed including the NUL).
int32_t sys_get_user_account(char* buffer, uint32_t* size);
