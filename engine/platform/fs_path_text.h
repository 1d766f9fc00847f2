#pragma once
// Path text of the engine's file layer: UTF-8 at every interface, UTF-16 inside the _w operations and
// the path helpers.
//
// Linux names are bytes, not text, and there is no ANSI code page to fall back on. So that every
// existing name can still be reached, the conversion is lossless: each byte that is not part of a
// well-formed UTF-8 sequence becomes the lone surrogate U+DC00 + byte (U+DC80..U+DCFF) in UTF-16, and
// such a surrogate becomes that byte again on the way back. Well-formed UTF-8 (shortest forms, no
// encoded surrogates, at most U+10FFFF) converts exactly; any other lone surrogate becomes U+FFFD.
//
// Pure functions, safe on any thread.

#include <cstddef>
#include <string>

// The longest path the file layer takes, in UTF-16 units without the terminator.
constexpr size_t FS_PATH_UNITS = 1024;

// UTF-8 text (NUL-terminated) into UTF-16. False, with `out` unspecified, when the result would be
// longer than max_units.
bool fs_text_to_utf16(const char* text, std::u16string& out, size_t max_units = FS_PATH_UNITS);

// UTF-16 text into UTF-8 (the escaped bytes come back as they were).
std::string fs_text_from_utf16(const std::u16string& text);
std::string fs_text_from_utf16(const char16_t* text);

// Length of a NUL-terminated UTF-16 text.
size_t fs_text_length(const char16_t* text);
