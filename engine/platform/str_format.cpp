/*
 * Wraps the C library's bounded printf calls so that a cut text becomes a failure.
 */
#include "engine/platform/str_format.h"

#include <cstdio>
#include <cwchar>

int32_t str_vsnprintf(char* buffer, size_t size, const char* format, va_list args) {
  if (!buffer || size == 0 || !format) return 0;
  const int length = std::vsnprintf(buffer, size, format, args);
  // vsnprintf returns the length the whole text needs, so 8 characters already fail for a size of
  // 8.
  if (length < 0 || static_cast<size_t>(length) >= size) {
    buffer[0] = '\0';
    return 0;
  }
  return length;
}

int32_t str_snprintf(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int32_t length = str_vsnprintf(buffer, size, format, args);
  va_end(args);
  return length;
}

int32_t str_snwprintf(wchar_t* buffer, size_t size, const wchar_t* format, ...) {
  if (!buffer || size == 0 || !format) return -1;
  va_list args;
  va_start(args, format);
  const int length = std::vswprintf(buffer, size, format, args);
  va_end(args);
  // Unlike vsnprintf, vswprintf itself returns a negative value when the text does not fit.
  if (length < 0) {
    buffer[0] = L'\0';
    return -1;
  }
  return length;
}
