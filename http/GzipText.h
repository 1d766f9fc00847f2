#pragma once
#include <string>

namespace rest {

// text compressed in memory as one gzip member (RFC 1952): best compression, 15-bit window, memory
// level 8, default strategy, no file name, no comment, modification time 0.
std::string gzipText(const std::string& text);

}  // namespace rest
