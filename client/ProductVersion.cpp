/*
 * Turns the version text compiled into the program into the dotted form shown to users, with a
 * fixed fallback for a text without digits.
 */
#include "client/ProductVersion.h"

#include <cctype>

#include "common/VersionChecker.h"

#ifndef TESSARIN_VERSION
#define TESSARIN_VERSION ""
#endif

namespace client {

std::string productVersionFrom(const std::string& versionText) {
  bool hasDigit = false;
  // The cast is needed because std::isdigit is undefined for negative char values.
  for (char c : versionText) hasDigit = hasDigit || std::isdigit(static_cast<unsigned char>(c));
  if (!hasDigit) return "1.0.0.0";
  // Short versions are filled with zeros to three numbers: 3 and 4 become 3, 4, 0.
  std::vector<std::uint32_t> numbers = VersionChecker::split(versionText);
  while (numbers.size() < 3) numbers.push_back(0);
  return VersionChecker::join(numbers);
}

std::string readProductVersion(const std::string& /*programFile*/) { return productVersionFrom(TESSARIN_VERSION); }

}  // namespace client
