/*
 * Splits a URL text into its parts, lets setters change them and prints them again. Parsing runs
 * through fromString, parse, splitPort and parseQuery; the order matters, since an explicit port
 * must replace the one the scheme implies. The query is kept three times: as given, encoded, and
 * as a map. parseQuery and addQueryParameter update all three, and printing reads the two texts,
 * not the map.
 */
#include "http/Url.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "http/Trim.h"
#include "platform/RuntimeErrors.h"

namespace rest {

namespace {

const std::string schemeSeparator = "://";

// strchr also matches the terminating zero of the set, so a zero byte is ruled out first;
// otherwise it would stay unencoded.
bool staysUnencoded(unsigned char c, const char* set) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != '\0' && std::strchr(set, c) != nullptr);
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Both digits must lie within the text: in "a%2" the "%" at 1 fails the bound (1 + 2 < 3), so it
// counts as a plain byte.
bool isEscapeAt(const std::string& text, std::size_t i) {
  return text[i] == '%' && i + 2 < text.size() && isHexDigit(text[i + 1]) && isHexDigit(text[i + 2]);
}

std::string queryText(const std::string& text) { return url::encodeKeepingEscapes(text, url::querySet); }
std::string pathText(const std::string& text) { return url::encodeKeepingEscapes(text, url::pathSet); }

}  // namespace

url url::fromString(const std::string& text) {
  url result;
  result.scheme_.clear();
  result.text_ = text;
  result.parse();
  return result;
}

void url::parse() {
  trim(text_);
  const auto separator = text_.find(schemeSeparator);
  if (separator == std::string::npos) throw std::invalid_argument("no protocol specified");

  scheme_ = text_.substr(0, separator);
  if (scheme_ == "https") {
    port_ = 443;
    secure_ = true;
  }

  const std::string rest = text_.substr(separator + schemeSeparator.size());
  // With a rest of "h:81/a?b=1", authorityAndPath_ is "h:81/a" and authority "h:81"; splitPort
  // then leaves host_ "h" and port_ 81, and resource_ becomes "/a?b=1".
  authorityAndPath_ = rest.substr(0, rest.find('?'));
  const std::string authority = authorityAndPath_.substr(0, authorityAndPath_.find('/'));
  host_ = authority;
  splitPort();

  // What follows the host and its port: the path and the query. The query is kept also when a port is
  // followed directly by "?".
  resource_ = rest.substr(authority.size());
  if (resource_.empty()) {
    resource_ = "/";
  } else {
    const auto slash = authorityAndPath_.find('/');
    if (slash != std::string::npos) path_ = authorityAndPath_.substr(slash);
    const auto question = resource_.find('?');
    if (question != std::string::npos) parseQuery(resource_.substr(question + 1));
  }

  if (authorityAndPath_ == host_) {
    authorityAndPath_ += '/';
    path_ = "/";
  }
}

void url::splitPort() {
  const auto colon = host_.find(':');
  if (colon == std::string::npos) return;
  port_ = static_cast<std::uint16_t>(platform::stoi(host_.substr(colon + 1)));
  host_.erase(colon);
}

void url::parseQuery(const std::string& query) {
  if (!rawQuery_.empty()) rawQuery_ += '&';
  rawQuery_ += query;

  // With "a=1&b" the items are "a=1" and "b": the encoded form becomes "a=1&b=", while the raw one
  // keeps "a=1&b". A repeated key appears twice in both texts, but the map holds its last value.
  std::string separator = encodedQuery_.empty() ? "" : "&";
  std::size_t start = 0;
  while (start < query.size()) {
    auto end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string item = query.substr(start, end - start);
    const auto equals = item.find('=');
    if (equals == std::string::npos) {
      queryParameters_[item].clear();
      encodedQuery_ += separator + queryText(item) + "=";
    } else {
      const std::string key = item.substr(0, equals);
      const std::string value = item.substr(equals + 1);
      queryParameters_[key] = value;
      encodedQuery_ += separator + queryText(key) + "=" + queryText(value);
    }
    separator = "&";
    start = end + 1;
  }
}

std::string url::toString(bool encoded) {
  // A secure URL is printed as https even if setScheme has since stored another scheme.
  if (secure_) scheme_ = "https";
  if (path_.empty()) path_ = "/";
  text_ = scheme_ + schemeSeparator + host_ + ":" + std::to_string(port_) + (encoded ? pathText(path_) : path_);
  if (encoded && !encodedQuery_.empty()) text_ += "?" + encodedQuery_;
  if (!encoded && !rawQuery_.empty()) text_ += "?" + rawQuery_;
  return text_;
}

std::string url::requestTarget() const {
  std::string target = pathText(path_);
  if (!encodedQuery_.empty()) target += "?" + encodedQuery_;
  return target;
}

void url::setScheme(const std::string& scheme) {
  scheme_ = scheme;
  if (scheme_ == "https") {
    secure_ = true;
    port_ = 443;
  }
}

void url::setHost(const std::string& host) {
  host_ = host;
  splitPort();
}

void url::setPath(const std::string& path) {
  if (path.empty())
    path_ = "/";
  else if (path[0] != '/')
    path_ = "/" + path;
  else
    path_ = path;
}

void url::addQueryParameter(const std::string& key, const std::string& value) {
  if (encodedQuery_.empty()) resource_ += '?';
  queryParameters_.emplace(key, value);
  if (!encodedQuery_.empty()) encodedQuery_ += '&';
  encodedQuery_ += encodeQuery(key) + "=" + encodeQuery(value);
  if (!rawQuery_.empty()) rawQuery_ += '&';
  rawQuery_ += key + "=" + value;
}

std::string url::encode(const std::string& text, const char* set) {
  static const char hex[] = "0123456789ABCDEF";
  std::string result;
  result.reserve(text.size() * 3);
  for (const char ch : text) {
    // A signed char above 0x7F would be negative and its shifted value would index outside hex,
    // hence the unsigned byte.
    const auto c = static_cast<unsigned char>(ch);
    if (staysUnencoded(c, set)) {
      result += ch;
    } else {
      result += '%';
      result += hex[c >> 4];
      result += hex[c & 0x0F];
    }
  }
  return result;
}

std::string url::encodeKeepingEscapes(const std::string& text, const char* set) {
  std::string result;
  result.reserve(text.size() * 3);
  // plainStart marks the first byte not yet written. In "a b%2Fc" the escape at 3 flushes "a b" as
  // "a%20b", "%2F" is copied, and "c" follows after the loop.
  std::size_t plainStart = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!isEscapeAt(text, i)) continue;
    result += encode(text.substr(plainStart, i - plainStart), set);
    result.append(text, i, 3);
    i += 2;
    plainStart = i + 1;
  }
  result += encode(text.substr(plainStart), set);
  return result;
}

std::string url::decode(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      result += text[i];
      continue;
    }
    result += static_cast<char>(platform::stoi(text.substr(i + 1, 2), nullptr, 16));
    // Skips the digits just read, or what is left of them: for "%4" at the end one character
    // remains, so i moves by 1 and not past the text.
    i += std::min<std::size_t>(2, text.size() - i - 1);
  }
  return result;
}

}  // namespace rest
