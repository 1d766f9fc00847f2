/*
 * Splits a URL with plain left-to-right searches: the scheme before "://", the authority up to the
 * next "/", then host and port inside the authority. Each field is stored as soon as it is found,
 * so a throw leaves the record partly filled.
 */
#include "sdk/Url.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace Plx {
namespace {

std::string lowerCase(std::string text) {
  // tolower is undefined for negative values, hence the detour through unsigned char for bytes
  // above 127.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The port text as strtol reads it in base 10, which must consume it whole and give 0 to 65535.
uint16_t parsePort(const std::string& portText) {
  const char* begin = portText.c_str();
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(begin, &end, 10);
  // end == begin catches an empty port, as in "host:", and a leftover character catches "80x".
  const bool converted = end != begin && *end == '\0' && errno != ERANGE;
  if (!converted || value < 0 || value > 65535) {
    throw MalformedUrlException("invalid port number: " + portText);
  }
  return static_cast<uint16_t>(value);
}

}  // namespace

void Url::parse(Url& url) {
  const std::string& text = url.text;
  const std::size_t separator = text.find("://");
  if (separator == std::string::npos) throw MalformedUrlException("'://' not found in input: " + text);
  url.scheme = text.substr(0, separator);

  const std::size_t authorityStart = separator + 3;
  const std::size_t slash = text.find('/', authorityStart);
  const std::size_t authorityEnd = slash == std::string::npos ? text.size() : slash;
  const std::string authority = text.substr(authorityStart, authorityEnd - authorityStart);

  std::size_t colon = std::string::npos;
  // An IPv6 literal has colons of its own, so its port is sought after the bracket: "[::1]:8443"
  // gives close 4, host "::1" and colon 5.
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos || (close + 1 < authority.size() && authority[close + 1] != ':')) {
      throw MalformedUrlException("invalid IPv6 address: " + authority);
    }
    url.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) colon = close + 1;
  } else {
    colon = authority.find(':');
    // Without a colon, npos makes substr take the whole authority.
    url.host = authority.substr(0, colon);
  }

  if (colon == std::string::npos) {
    const std::string scheme = lowerCase(url.scheme);
    if (scheme == "http") url.port = 80;
    if (scheme == "https") url.port = 443;
  } else {
    url.port = parsePort(authority.substr(colon + 1));
  }
  url.path = slash == std::string::npos ? std::string("/") : text.substr(slash);
}

}  // namespace Plx
