#pragma once
// Closing a system handle held in a variable. On this platform a handle is a descriptor.
//
// Safe on any thread.

#include <cstdint>

// Closes the descriptor in *handle and sets the variable to -1. Returns 1 when it closed, 0 when the
// close failed (the variable is still reset) or the variable held no descriptor.
int32_t sys_close_handle(int32_t* handle);
