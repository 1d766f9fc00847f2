#include "config/UrlMask.h"

#include <cstring>

#include "config/LogLineMask.h"

namespace config {

namespace {

const char kMask[] = "******";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// (strchr finds the terminator too: a NUL byte is no delimiter here)
bool endsName(char c) { return c != '\0' && (isBlank(c) || std::strchr("?&;#/\"'<>,=", c) != nullptr); }
bool endsValue(char c) { return c != '\0' && (isBlank(c) || std::strchr("&;#\"'<>", c) != nullptr); }

bool endsAuthority(char c) { return c != '\0' && (isBlank(c) || std::strchr("/?#\"'<>", c) != nullptr); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One round of percent-decoding, "+" read as a blank.
std::string percentDecoded(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '%' && at + 2 < text.size() && hexValue(text[at + 1]) >= 0 && hexValue(text[at + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[at + 1]) * 16 + hexValue(text[at + 2]));
      at += 2;
    } else {
      out += text[at] == '+' ? ' ' : text[at];
    }
  }
  return out;
}

// Whether a parameter of this name (as it stands in the text) is secret: decoded up to three times
// (a name encoded twice is still read), brackets breaking words.
bool secretParameter(const std::string& raw, const std::function<bool(const std::string&)>& isSecret) {
  std::string name = raw;
  for (int round = 0; round < 4; ++round) {
    std::string words = name;
    for (char& c : words)
      if (c == '[' || c == ']') c = ' ';
    if (holdsSecretName(words, isSecret)) return true;
    const std::string decoded = percentDecoded(name);
    if (decoded == name) break;
    name = decoded;
  }
  return false;
}

std::string maskCredentialsAt(const std::string& text, std::size_t start, std::size_t& next) {
  // The authority runs to the first "/?#", blank or quote.
  std::size_t end = start;
  while (end < text.size() && !endsAuthority(text[end])) ++end;
  next = end;
  const std::size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start || at >= end) return std::string();
  const std::size_t colon = text.find(':', start);
  if (colon == std::string::npos || colon > at) return std::string();
  next = at;
  return text.substr(start, colon + 1 - start) + kMask;
}

}  // namespace

std::string maskUrlCredentials(const std::string& url) {
  std::size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  auto at = url.rfind('@', url.find_first_of("/?#", start));
  if (at == std::string::npos || at < start) return url;
  auto colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + kMask + url.substr(at);
}

std::string maskUrl(const std::string& text, const std::function<bool(const std::string&)>& isSecret) {
  // First the user parts' passwords.
  std::string credentialsMasked;
  std::size_t from = 0;
  for (std::size_t scheme = text.find("://"); scheme != std::string::npos; scheme = text.find("://", from)) {
    const std::size_t start = scheme + 3;
    credentialsMasked.append(text, from, start - from);
    std::size_t next = start;
    const std::string masked = maskCredentialsAt(text, start, next);
    if (masked.empty()) {
      credentialsMasked.append(text, start, next - start);
    } else {
      credentialsMasked += masked;
    }
    from = next;
  }
  credentialsMasked.append(text, from, std::string::npos);
  if (text.find("://") == std::string::npos) credentialsMasked = maskUrlCredentials(text);

  // Then every secret parameter's value.
  const std::string& in = credentialsMasked;
  std::string out;
  out.reserve(in.size());
  std::size_t copied = 0;
  for (std::size_t equals = in.find('='); equals != std::string::npos; equals = in.find('=', equals + 1)) {
    if (equals < copied) continue;
    std::size_t name = equals;
    while (name > copied && !endsName(in[name - 1])) --name;
    if (name == equals || !secretParameter(in.substr(name, equals - name), isSecret)) continue;
    std::size_t end = equals + 1;
    while (end < in.size() && !endsValue(in[end])) ++end;
    out.append(in, copied, equals + 1 - copied);
    out += kMask;
    copied = end;
    equals = end == 0 ? 0 : end - 1;
  }
  out.append(in, copied, std::string::npos);
  return out;
}

}  // namespace config
