#pragma once
// Number parsing with range checks, and hexadecimal text.
//
// The integer parsers take an optional '-' (signed kinds only) and decimal digits, nothing else: no
// blanks, no '+', no empty text. Each returns 0 with the value stored, or -1 with the output unchanged.
// The digit limits follow the type's decimal width and the largest value is compared as text, so
// str_to_int32 refuses -2147483648 and str_to_int64 refuses -9223372036854775808.
//
// Pure functions, safe on any thread.

#include <cstddef>
#include <cstdint>

int32_t str_to_int32(const char* text, int32_t* out);    // at most 10 digits, up to 2147483647
int32_t str_to_int64(const char* text, int64_t* out);    // at most 19 digits, up to 9223372036854775807
int32_t str_to_uint32(const char* text, uint32_t* out);  // at most 10 digits, up to 4294967295
int32_t str_to_uint64(const char* text, uint64_t* out);  // at most 20 digits, up to 18446744073709551615

// An optional '-', then digits with at most one '.', at least one digit, under 240 characters; the
// value is the text scaled by 10 to the power of exponent. 0 with the value stored, else -1.
int32_t str_to_double_exp(const char* text, int32_t exponent, double* out);

// Two lower-case hexadecimal digits per byte and a NUL into buffer; returns 2 x count, or -1 when
// 2 x count is not below size (nothing written).
int32_t str_to_hex(const uint8_t* bytes, int32_t count, char* buffer, int32_t size);
