#pragma once
#include <string>

namespace platform {

// Reads the whole file into `text` (replacing its content); 0, or the errno of the failing call
// (ENOENT for a missing file). Never throws.
int readWholeFile(const std::string& path, std::string& text);

}  // namespace platform
