/*
 * Compares against the ASCII range directly, so the result does not depend on the locale.
 */
#include "engine/platform/str_lower.h"

void str_to_lower(char* buffer, int32_t length) {
  if (buffer == nullptr) return;
  for (int32_t i = 0; i < length; ++i) {
    if (buffer[i] >= 'A' && buffer[i] <= 'Z') buffer[i] = static_cast<char>(buffer[i] - 'A' + 'a');
  }
}
