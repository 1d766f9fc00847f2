#pragma once
// Whether a path in the engine's long form names a root.
//
// The text after the four-character "\\?\" prefix (taken as it is when the prefix is missing) is a root
// when it is a drive root ("C:\", also followed by "." or ".."), a network share root ("UNC\server\share"
// or "GLOBALROOT\server\share", prefixes in any case, with nothing, a lone '\', or '\' and "." or ".."
// behind the share), or the file-system root of this platform ("/", "/." or "/..").
//
// Pure functions, safe on any thread.

#include <cstdint>

int32_t path_is_root(const char16_t* long_path);
int32_t path_is_root(const char* long_path);
