#pragma once
// The pieces of a text between separator characters: path components, the words of a line. Runs of
// separators, and separators at either end, give no empty piece.

#include <string>
#include <vector>

namespace platform {

// The non-empty pieces of `text` between any of the characters of `separators`, in order.
std::vector<std::string> nonEmptyPieces(const std::string& text, const std::string& separators);

}  // namespace platform
