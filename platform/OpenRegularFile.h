#pragma once
// Opens a file for reading in binary mode only when it is a regular file. The path may come from a
// download or another program's folder, so it may name a FIFO that no one writes or a device: the open
// never blocks, and the type counted is that of the open descriptor, so a path replaced between a
// check and the open is caught too. Symbolic links are followed, as std::fopen does.

#include <cstdio>
#include <string>

namespace platform {

// The stream (the caller closes it), or nullptr when the file cannot be opened or is not a regular file.
std::FILE* openRegularFileForReading(const std::string& path);

}  // namespace platform
