#pragma once
// Bounded text copy for the engine's fixed-size name fields: copies as much of source as fits size
// bytes with the terminator (nothing but the terminator for a null source) and answers the length of
// the whole source, so a caller can tell a cut (result >= size). size must be at least 1.

#include <cstddef>

size_t str_copy(char* destination, size_t size, const char* source);
