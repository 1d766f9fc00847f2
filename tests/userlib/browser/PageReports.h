#pragma once
// What a test page reported to its own server: each report is a GET "/report?<kind>=<value>" whose
// query the page encoded with encodeURIComponent; here decoded, "<kind>=<value>", in arrival order.

#include <string>
#include <vector>

#include "tests/support/PathServer.h"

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

// The values of the reports of `kind`.
inline std::vector<std::string> pageReportsOf(const PathServer& server, const std::string& kind) {
  std::vector<std::string> values;
  for (const std::string& report : pageReports(server))
    if (report.rfind(kind + "=", 0) == 0) values.push_back(report.substr(kind.size() + 1));
  return values;
}
