/*
 * Picks single element values out of a document by plain text search. The number and version
 * readers both build on getValue: the number reader parses the text it returns, while the version
 * readers first strip the white space from a copy of the document. No state is kept, so every read
 * searches from the beginning again.
 */
#include "userlib/update/XmlHttpConfig.h"

#include <algorithm>
#include <iterator>
#include <limits>

namespace {

// The "C" locale's isspace, whatever locale the process has set.
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string XmlHttpConfig::getValue(const std::string& document, const std::string& name) const {
  const std::string opening = "<" + name + ">";
  const std::size_t open = document.find(opening);
  if (open == std::string::npos) return std::string();
  const std::size_t start = open + opening.size();
  const std::size_t end = document.find("</" + name + ">", start);
  // In "<version>1.2</version>" the text starts at 9 and the closing tag at 12, so 3 characters
  // are taken.
  return document.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::int32_t XmlHttpConfig::getIntValue(const std::string& document, const std::string& name) const {
  const std::string text = getValue(document, name);
  std::size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || !isDigit(text[i])) return -1;
  // Accumulated as a magnitude that may reach 2^31 for the most negative number.
  const std::int64_t most = negative ? std::int64_t(1) << 31 : std::numeric_limits<std::int32_t>::max();
  std::int64_t value = 0;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    value = value * 10 + (text[i] - '0');
    // Tested after each digit, so the 64-bit value cannot overflow however long the number is:
    // 2147483648 gives -1, while -2147483648 is still accepted.
    if (value > most) return -1;
  }
  return static_cast<std::int32_t>(negative ? -value : value);
}

std::string XmlHttpConfig::getVersion(const std::string& document) const {
  // Stripping the whole document also closes gaps inside tags, so "< version >" is found as well.
  return getValue(removeWhitespace(document), "version");
}

std::string XmlHttpConfig::getMinimumVersion(const std::string& document) const {
  return getValue(removeWhitespace(document), "minimum-version");
}

std::string XmlHttpConfig::removeWhitespace(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::copy_if(text.begin(), text.end(), std::back_inserter(out), [](char c) { return !isSpace(c); });
  return out;
}
