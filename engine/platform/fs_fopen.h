#pragma once
// Buffered streams on engine paths, for the engine's own text files (the local host list).
//
// The mode text (at most 31 characters) maps to open flags: a first character 'r' reads, 'w' writes
// (create, truncate), 'a' appends (create); any other first character fails with 22. Each further
// character: '+' reads and writes, 'b' binary, 't' text (the same thing here); any other fails with
// 22. The file is opened as fs_open does (mode 0666 when creating: share modes and the read-only rule
// included) and the stream is made on its descriptor; the stream owns the descriptor, which takes no
// engine descriptor slot, and fclose ends both. Null on failure, with the runtime-library last error.

#include <cstdio>

std::FILE* fs_fopen(const char* path, const char* mode);
std::FILE* fs_fopen_w(const char16_t* path, const char* mode);
