#pragma once
// Small readers of the peer's text lines and text payloads, shared by the server's dialogues.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/engine/transfer_server/WireCodec.h"

namespace linetext {

inline bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

inline bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The blank-separated words of a line (runs of blanks count as one).
inline std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> result;
  std::size_t at = 0;
  while (at < line.size()) {
    std::size_t end = line.find(' ', at);
    if (end == std::string::npos) end = line.size();
    if (end > at) result.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return result;
}

// The text between the first and the last double quote, or the whole text when it has no pair.
inline std::string quoted(const std::string& text) {
  const std::size_t first = text.find('"');
  const std::size_t last = text.rfind('"');
  if (first == std::string::npos || last == first) return text;
  return text.substr(first + 1, last - first - 1);
}

// The unsigned decimal at the start of a text payload (up to a blank or its end), or nothing.
inline std::optional<std::uint64_t> leadingNumber(const std::string& payload) {
  const std::string text = wire::textOf(payload);
  const std::string digits = text.substr(0, text.find(' '));
  if (digits.empty() || digits.size() > 19 || digits.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoull(digits);
}

}  // namespace linetext
