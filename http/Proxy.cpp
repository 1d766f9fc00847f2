/*
 * Splits a proxy address into host and port and completes its url. setUrl stores the text as given
 * and derives host_ and port_ from it; normalizeUrl later changes url_ alone.
 */
#include "http/Proxy.h"

namespace Proxy {

namespace {

// Keeps the low byte of each unit, which leaves ASCII text unchanged.
std::string narrow(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (char16_t unit : text) out.push_back(static_cast<char>(unit & 0xFF));
  return out;
}

// Where the host of an address starts: after "scheme://" when there is one, and after the last "@"
// of the part before the first "/".
std::u16string::size_type hostStart(const std::u16string& text) {
  auto start = text.find(u"://");
  start = start == std::u16string::npos ? 0 : start + 3;
  auto at = text.rfind(u'@', text.find(u'/', start));
  if (at != std::u16string::npos && at >= start) start = at + 1;
  return start;
}

// Skips blanks, takes an optional sign and stops at the first other character: " 80/x" gives 80,
// "x" gives 0.
std::int32_t leadingNumber(const std::u16string& text, std::u16string::size_type from) {
  while (from < text.size() && (text[from] == u' ' || text[from] == u'\t')) ++from;
  bool negative = false;
  if (from < text.size() && (text[from] == u'+' || text[from] == u'-')) negative = text[from++] == u'-';
  std::int64_t value = 0;
  bool any = false;
  for (; from < text.size() && text[from] >= u'0' && text[from] <= u'9'; ++from) {
    any = true;
    value = value * 10 + (text[from] - u'0');
    // Checked after each digit, so the 64-bit value cannot overflow: 2147483647 passes, 2147483648
    // gives 0.
    if (value > 0x7FFFFFFF) return 0;  // out of range: no number can be read
  }
  if (!any) return 0;
  return static_cast<std::int32_t>(negative ? -value : value);
}

}  // namespace

std::string Proxy::hostText() const { return narrow(host_); }
std::string Proxy::urlText() const { return narrow(url_); }

std::string Proxy::kindName() const {
  switch (kind_) {
    case autoDetect: return "auto-detect";
    case autoConfig: return "auto-config";
    case manual: return "manual";
    case none: return "no proxy";
    default: return "unknown";
  }
}

void Proxy::setUrl(const std::u16string& text) {
  url_ = text;
  auto start = hostStart(text);
  auto end = text.find_first_of(u":/", start);
  host_ = text.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
  // Without ":" or "/" the whole rest is read as the number: "8080" gives port 8080, "proxy" gives
  // 0.
  if (end != std::u16string::npos && text[end] == u':')
    port_ = leadingNumber(text, end + 1);
  else
    port_ = end == std::u16string::npos ? leadingNumber(text, start) : 0;
}

void Proxy::normalizeUrl() {
  // An existing scheme is kept, so a repeated call changes nothing.
  if (url_.find(u"://") != std::u16string::npos) return;
  url_ = std::u16string(scheme_.begin(), scheme_.end()) + u"://" + url_;
}

}  // namespace Proxy
