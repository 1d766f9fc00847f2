#pragma once
// What a test page reported to its own server: the page calls fetch('/report?<kind>=<value>') with the
// value URI-encoded, and these read the query texts back, decoded, in the order they arrived.

#include <string>
#include <vector>

#include "tests/support/PathServer.h"

namespace browser_test {

inline std::vector<std::string> pageReports(const PathServer& server) {
  std::vector<std::string> found;
  for (const std::string& line : server.requestLines()) {
    const std::string prefix = "GET /report?";
    if (line.rfind(prefix, 0) != 0) continue;
    const std::string encoded = line.substr(prefix.size(), line.rfind(' ') - prefix.size());
    std::string decoded;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
      if (encoded[i] == '%' && i + 2 < encoded.size()) {
        decoded += static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        decoded += encoded[i];
      }
    }
    found.push_back(decoded);
  }
  return found;
}

}  // namespace browser_test
