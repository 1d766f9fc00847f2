#pragma once
// The long-path form of the engine's file layer, and the one place where an engine path meets the
// Linux file system.
//
// Engine paths use '\' as their separator (the wire form of manifests); '/' is accepted as well. The
// long form is "\\?\" followed by the absolute, lexically normalised path in '\' form: a path that
// begins with '\' or '/' is absolute (this platform has one root and no drive letters, so "C:" is an
// ordinary name and a leading "\\" is just the root), any other path is taken from the current
// folder; runs of separators collapse, "." components go and ".." removes the component before it
// (never above the root). Nothing is resolved through the file system, so the result does not depend
// on links. The root itself is "\\?\\". A path that already begins with "\\?\" is normalised the same
// way. Trailing dots and blanks of a name are kept (Linux keeps them).
//
// At the file-system boundary the prefix goes and every '\' becomes '/': a Linux name that contains a
// '\' cannot be reached through the engine.
//
// Containment: the path helpers (path_normalize and the others) never resolve "..", so a name given by
// a peer may still climb out of the folder it is meant for. fs_path_is_inside is the check: the
// session tests every received name against its destination folder with it before the name is used.
//
// Errors are the engine's runtime-library numbers: 22 for a missing or empty path or a capacity
// below 16, 38 for a result longer than the capacity or a path beyond FS_PATH_UNITS units, other
// numbers when the current folder cannot be read. Pure functions apart from reading the current folder;
// safe on any thread.

#include <cstdint>
#include <string>

// The capacity that callers of fs_long_path give, in UTF-16 units.
constexpr int32_t FS_LONG_PATH_CAPACITY = 1036;

// Writes the long form of path into out (NUL-terminated) and returns its length in units; 0 on failure
// with the reason left as the runtime-library last error.
int32_t fs_long_path(const char16_t* path, char16_t* out, int32_t capacity);

// The Linux path (UTF-8, '/' separators) of an engine path: 0 with `native` set, or an engine error
// number. Both record nothing; the fs_ operations record what these return.
int32_t fs_native_path_w(const char16_t* path, std::string& native);
int32_t fs_native_path(const char* path, std::string& native);

// 1 when path, in long form, is folder itself or lies below it; 0 otherwise, also when either cannot
// be put into long form. Lexical, by whole components: "\a\bc" is not inside "\a\b".
int32_t fs_path_is_inside(const char* folder, const char* path);
