/*
 * Splits by alternating two searches, for the next non-separator and then the next separator, so
 * no empty piece can arise.
 */
#include "platform/TextPieces.h"

namespace platform {

std::vector<std::string> nonEmptyPieces(const std::string& text, const std::string& separators) {
  std::vector<std::string> pieces;
  std::size_t start = text.find_first_not_of(separators);
  while (start != std::string::npos) {
    const std::size_t end = text.find_first_of(separators, start);
    pieces.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    // For "/a//b" split at "/", start goes 1, 4, npos.
    start = end == std::string::npos ? end : text.find_first_not_of(separators, end);
  }
  return pieces;
}

}  // namespace platform
