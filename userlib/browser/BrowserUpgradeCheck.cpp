/*
 * Decides from the Origin and Host texts of a browser's opening request whether it may go on. The
 * constructor parses the configured origins into normalised parts, and originAllowed puts the
 * request's Origin through the same parse, so that matching is a plain comparison of strings.
 * hostIsLocal needs no configuration and judges the Host text alone. Text off the expected form is
 * refused, not repaired.
 */
#include "userlib/browser/BrowserUpgradeCheck.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace {

// ASCII only and independent of the locale, unlike std::tolower; other bytes stay as they are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerCase(std::string text) {
  for (char& c : text) c = lower(c);
  return text;
}

// No blank, control character or NUL (which would also cut the text short for the address parser).
bool isVisible(const std::string& text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// 1 to 5 digits of a value 1-65535.
bool isPort(const std::string& text) {
  // Five digits keep the value at 99999 or below, so the sum cannot overflow; "65536" passes this
  // test and fails the range test at the end.
  if (text.empty() || text.size() > 5) return false;
  unsigned long value = 0;
  for (char c : text) {
    if (!isDigit(c)) return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

// A name of labels (letters, digits, '-', '_') joined by single dots.
bool isDomainName(const std::string& host) {
  if (host.empty() || host.front() == '.' || host.back() == '.') return false;
  char previous = '.';
  for (char c : host) {
    const bool labelChar = isAlpha(c) || isDigit(c) || c == '-' || c == '_';
    if (!labelChar && c != '.') return false;
    if (c == '.' && previous == '.') return false;
    previous = c;
  }
  return true;
}

bool isBracketedIpv6(const std::string& host, in6_addr* address = nullptr) {
  if (host.size() < 3 || host.front() != '[' || host.back() != ']') return false;
  in6_addr parsed{};
  if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &parsed) != 1) return false;
  if (address != nullptr) *address = parsed;
  return true;
}

const char* defaultPort(const std::string& scheme) {
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  // Equal only to an absent port, so for other schemes parse keeps whatever port is given.
  return "";
}

// Splits "host[:port]" (the host possibly a bracketed IPv6 address); false when the port part is
// present but not a port.
bool splitHostPort(const std::string& text, std::string& host, std::string& port) {
  std::size_t colon = std::string::npos;
  // Colons inside the brackets belong to the address, so the port is looked for only after ']':
  // "[::1]:8080" gives the host "[::1]" and the port "8080".
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return false;
      colon = close + 1;
    }
  } else {
    // An IPv6 address without brackets fails here: "::1" splits into an empty host and the port
    // ":1", which isPort refuses.
    colon = text.find(':');
  }
  host = text.substr(0, colon);
  port = colon == std::string::npos ? std::string() : text.substr(colon + 1);
  // A colon with nothing after it is refused as well, since isPort rejects an empty text.
  return colon == std::string::npos || isPort(port);
}

}  // namespace

BrowserUpgradeCheck::BrowserUpgradeCheck(const std::vector<std::string>& allowedOrigins,
                                         std::vector<std::string>* refused) {
  for (const std::string& text : allowedOrigins) {
    Origin origin;
    if (parse(text, true, origin)) {
      allowed_.push_back(origin);
    } else if (refused != nullptr) {
      refused->push_back(text);
    }
  }
}

bool BrowserUpgradeCheck::parse(const std::string& text, bool pattern, Origin& out) {
  if (!isVisible(text)) return false;
  const std::size_t separator = text.find("://");
  if (separator == std::string::npos || separator == 0) return false;
  const std::string scheme = lowerCase(text.substr(0, separator));
  // front() is valid because a separator at position 0 was refused above.
  if (!isAlpha(scheme.front())) return false;
  for (char c : scheme)
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;

  std::string host;
  std::string port;
  if (!splitHostPort(text.substr(separator + 3), host, port)) return false;
  host = lowerCase(host);
  bool subdomains = false;
  if (pattern && host.rfind("*.", 0) == 0) {
    subdomains = true;
    host.erase(0, 2);
  }
  // The wildcard goes with names only: "*.[::1]" is refused although "[::1]" alone is accepted.
  if (!isDomainName(host) && (subdomains || !isBracketedIpv6(host))) return false;
  if (port == defaultPort(scheme)) port.clear();

  // Written only once every check has passed, so a refused text leaves out unchanged.
  out.scheme = scheme;
  out.host = host;
  out.port = port;
  out.subdomains = subdomains;
  return true;
}

bool BrowserUpgradeCheck::originAllowed(const std::string& text) const {
  Origin origin;
  // Parsed with pattern off, so a request that itself sends "*." fails on the '*' and cannot match
  // a wildcard entry literally.
  if (!parse(text, false, origin)) return false;
  for (const Origin& allowed : allowed_) {
    if (allowed.scheme != origin.scheme || allowed.port != origin.port) continue;
    if (!allowed.subdomains) {
      if (allowed.host == origin.host) return true;
      continue;
    }
    // The leading dot makes the match end at a label boundary. For "*.example.com" the suffix is
    // ".example.com": "a.example.com" matches, "badexample.com" does not, and "example.com" is too
    // short.
    const std::string suffix = "." + allowed.host;
    if (origin.host.size() > suffix.size() &&
        origin.host.compare(origin.host.size() - suffix.size(), suffix.size(), suffix) == 0)
      return true;
  }
  return false;
}

bool BrowserUpgradeCheck::hostIsLocal(const std::string& text) {
  std::string host;
  std::string port;
  if (!isVisible(text) || !splitHostPort(text, host, port)) return false;
  if (lowerCase(host) == "localhost") return true;
  in6_addr v6{};
  if (isBracketedIpv6(host, &v6)) return IN6_IS_ADDR_LOOPBACK(&v6);
  in_addr v4{};
  // inet_pton takes only the full four-number form, so a short form such as "127.1" is refused.
  if (::inet_pton(AF_INET, host.c_str(), &v4) != 1) return false;
  return (ntohl(v4.s_addr) >> 24) == 127;
}
