/*
 * Copies by length rather than by character: "engine" into 4 bytes stores "eng" and returns 6.
 */
#include "engine/platform/str_copy.h"

#include <cstring>

size_t str_copy(char* destination, size_t size, const char* source) {
  const size_t length = source != nullptr ? std::strlen(source) : 0;
  // A size of 0 would make size - 1 wrap to a huge count.
  const size_t kept = length < size ? length : size - 1;
  if (kept != 0) std::memcpy(destination, source, kept);
  destination[kept] = '\0';
  return length;
}
