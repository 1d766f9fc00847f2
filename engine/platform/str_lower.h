#pragma once
// In-place lower-casing of the ASCII letters of a byte buffer.
//
// Only the bytes 'A' to 'Z' change; every other byte (UTF-8 sequences included) stays as it is. A
// length of 0 or less does nothing. Pure function, safe on any thread.

#include <cstdint>

void str_to_lower(char* buffer, int32_t length);
