#pragma once
// Version texts: at most three decimal numbers joined by ".", such as 5.12.3. Texts that are not
// version numbers are never refused: each part converts as described at split. Nothing here throws.

#include <cstdint>
#include <string>
#include <vector>

namespace VersionChecker {

// The numbers of `text`, at most three: each "."-separated part is read as atoi reads it (leading
// blanks, a sign, the leading digits; 0 without digits), stored as an unsigned 32-bit number; whatever
// follows the third number is ignored.
std::vector<std::uint32_t> split(const std::string& text);
// The numbers joined by "."; empty for no numbers.
std::string join(const std::vector<std::uint32_t>& numbers);
// join(split(text)).
std::string normalize(const std::string& text);
// The same, in place.
void normalizeInPlace(std::string& text);
// True when version `a` is newer than `b`: their numbers compared in order, unsigned; on an equal
// prefix the one with more numbers is newer (1.2.0 is newer than 1.2). Equal texts give false, and an
// empty `a` is never newer.
bool isNewer(const std::string& a, const std::string& b);
// The version a program reports for the version text compiled into it: normalized, or "1.0.0" when the
// text holds no number (no version known).
std::string productVersion(const std::string& compiledIn);

}  // namespace VersionChecker
