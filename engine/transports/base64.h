#pragma once
// Base64 text of binary data for the engine's line and HTTP exchanges (RFC 4648): base64_encode with
// the standard alphabet (section 4, the logon's encrypted password), base64url_encode with the URL-safe
// alphabet (section 5, tunnel segments in a cookie).
//
// Both pad the last group with "=" (the URL-safe form too) and write no line breaks. The text takes
// 4 * ceil(length / 3) characters and a NUL; when output_size is smaller the call returns -1 and writes
// nothing. On success the text is NUL-terminated and the result is its length without the NUL.
// A null output, or null data with a non-zero length, is refused with -1.
//
// Pure functions, safe on any thread.

#include <cstddef>
#include <cstdint>

int32_t base64_encode(const void* data, size_t length, char* output, size_t output_size);
int32_t base64url_encode(const void* data, size_t length, char* output, size_t output_size);
