#pragma once
// The normal form of engine paths, the absolute-path test and the cleaning of names taken from
// properties. Text only: nothing here touches the file system, and "." and ".." are kept as names
// (containment is the file layer's check, fs_path_is_inside in fs_long_path.h).
//
// Normal form: '\' is the only separator and runs of separators collapse to one. A leading letter and
// ':' become "X:\" (one separator after the colon is taken into it, so "C:foo" becomes "C:\foo"); a
// leading separator gives '\' and a second one "\\" (network paths keep their two backslashes). The
// component count is the number of names after that root: 1 plus each separator written after it,
// less 1 when the text ends in a separator, except that a root alone ("C:\", "\", "\\") counts 1 and
// keeps its separator. With the strip flag a trailing separator is removed. The output holds at most
// 1023 characters (the UTF-8 forms: as many whole characters as fit 1023 bytes); the copy stops there.
//
// UTF-8 forms convert through the lossless path text of fs_path_text.h; their destinations are 1024
// bytes. Source and destination may be the same buffer. Pure functions, safe on any thread.

#include <cstdint>

// Size of the destinations of the UTF-8 forms (bytes) and of path_normalize_w (units).
constexpr int32_t PATH_BUFFER_SIZE = 1024;

// '\' and '/' are separators; returns the component count, writes the normal form when dst is given.
int32_t path_normalize(const char* src, char* dst, int32_t strip);
// As path_normalize; '/' is a separator only when slash is non-zero.
int32_t path_normalize_ex(const char* src, char* dst, int32_t strip, int32_t slash);
// The worker of both, on UTF-16 text. A null source counts 0 and writes an empty text.
int32_t path_normalize_w(const char16_t* src, char16_t* dst, int32_t strip, int32_t slash);

// 1 when path is absolute: its normal form (with '/' as a separator) begins with '\', or the path
// begins with a drive letter and ':' and has more than that. "\x", "C:\x" and "C:x" are absolute,
// "x\y" is not.
int32_t path_is_absolute(const char* path);

// Copies src (at most 1023 characters) into dst (PATH_BUFFER_SIZE bytes) without its leading and
// trailing '/' and '\' characters. 0 when 1 to 1022 characters remain; -1 for a null or empty source,
// nothing left, or 1023 characters and more.
int32_t path_strip_slashes(char* dst, const char* src);
