#pragma once
// Bounded formatting of the engine: printf into a caller's buffer that never overflows and never
// hands back a cut text as if it were whole.
//
// str_snprintf / str_vsnprintf: a null buffer, a size of 0 or a null format gives 0 and touches
// nothing. A text shorter than size is stored whole and its length returned. A text that does not fit
// (size characters or more, so the terminator would not fit either) and a formatting error both leave
// an empty string and give 0: a cut text is a failure, whatever its length.
//
// str_snwprintf formats wide text (wchar_t) into a buffer of size units and gives the count written,
// or -1 when the text does not fit or formatting fails; after -1 the buffer holds no usable text.
//
// Pure functions, safe on any thread.

#include <cstdarg>
#include <cstddef>
#include <cstdint>

int32_t str_snprintf(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int32_t str_vsnprintf(char* buffer, size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
int32_t str_snwprintf(wchar_t* buffer, size_t size, const wchar_t* format, ...);
