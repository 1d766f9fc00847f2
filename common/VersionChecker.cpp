/*
 * Reads version texts into up to three unsigned numbers, and rewrites or compares them in that
 * form. split does the reading, and the other text functions build on it, with join for the way
 * back.
 */
#include "common/VersionChecker.h"

#include <cctype>

namespace VersionChecker {

namespace {

// atoi's reading of one part, wrapped to 32 bits as an unsigned number.
std::uint32_t partValue(const std::string& part) {
  std::size_t at = 0;
  while (at < part.size() && std::isspace(static_cast<unsigned char>(part[at]))) ++at;
  bool negative = false;
  if (at < part.size() && (part[at] == '+' || part[at] == '-')) negative = part[at++] == '-';
  std::uint32_t value = 0;
  // Unsigned arithmetic wraps instead of overflowing: "4294967296" gives 0, and "-1" ends as
  // 4294967295.
  for (; at < part.size() && part[at] >= '0' && part[at] <= '9'; ++at)
    value = value * 10u + static_cast<std::uint32_t>(part[at] - '0');
  return negative ? 0u - value : value;
}

}  // namespace

std::vector<std::uint32_t> split(const std::string& text) {
  std::vector<std::uint32_t> numbers;
  std::string rest = text;
  while (!rest.empty() && numbers.size() < 3) {
    const std::size_t dot = rest.find('.');
    if (dot == std::string::npos) {
      numbers.push_back(partValue(rest));
      rest.clear();
    } else {
      numbers.push_back(partValue(rest.substr(0, dot)));
      // Dropping the dot with the part makes "1..3" give 1, 0, 3, while "1." leaves nothing to
      // read and gives 1 alone.
      rest.erase(0, dot + 1);
    }
  }
  return numbers;
}

std::string join(const std::vector<std::uint32_t>& numbers) {
  std::string text;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i) text += '.';
    text += std::to_string(numbers[i]);
  }
  return text;
}

std::string normalize(const std::string& text) { return join(split(text)); }

void normalizeInPlace(std::string& text) { text = normalize(text); }

bool isNewer(const std::string& a, const std::string& b) {
  const std::vector<std::uint32_t> first = split(a);
  const std::vector<std::uint32_t> second = split(b);
  for (std::size_t i = 0; i < first.size(); ++i) {
    // The size test has to come first, as it keeps second[i] in range. Comparing numbers makes
    // 1.10 newer than 1.9, which comparing text would not.
    if (i == second.size() || first[i] > second[i]) return true;
    if (first[i] < second[i]) return false;
  }
  return false;
}

std::string productVersion(const std::string& compiledIn) {
  const std::string version = normalize(compiledIn);
  // Only an empty text normalizes to nothing; "abc" becomes "0" and is returned so.
  return version.empty() ? std::string("1.0.0") : version;
}

}  // namespace VersionChecker
