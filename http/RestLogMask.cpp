#include "http/RestLogMask.h"

#include "config/SecretMask.h"
#include "config/SecretProperties.h"

namespace rest {

bool isSecretName(const std::string& name) { return config::isSecretName(name); }

std::string maskUrlCredentials(const std::string& url) {
  auto start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  auto at = url.rfind('@', url.find_first_of("/?#", start));
  if (at == std::string::npos || at < start) return url;
  auto colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + secretMask + url.substr(at);
}

std::string maskUrl(const std::string& url) {
  std::string text = maskUrlCredentials(url);
  auto query = text.find('?');
  if (query == std::string::npos) return text;
  auto fragment = text.find('#', query);
  std::string out = text.substr(0, query + 1);
  std::size_t start = query + 1;
  const std::size_t end = fragment == std::string::npos ? text.size() : fragment;
  while (start <= end) {
    auto amp = text.find('&', start);
    if (amp == std::string::npos || amp > end) amp = end;
    std::string item = text.substr(start, amp - start);
    auto equals = item.find('=');
    if (equals != std::string::npos && isSecretName(item.substr(0, equals)))
      item = item.substr(0, equals + 1) + secretMask;
    out += item;
    if (amp == end) break;
    out += '&';
    start = amp + 1;
  }
  return out + text.substr(end);
}

std::string maskBody(const std::string& body) { return config::maskForLogLine(body, isSecretName); }

}  // namespace rest
