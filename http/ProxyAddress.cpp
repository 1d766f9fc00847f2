#include "http/ProxyAddress.h"

#include "http/RestLogMask.h"

namespace rest {

namespace {

const std::string schemeSeparator = "://";

// Where the authority of the setting starts and ends (before the first "/", "?" or "#").
std::string::size_type authorityStart(const std::string& setting) {
  const auto separator = setting.find(schemeSeparator);
  return separator == std::string::npos ? 0 : separator + schemeSeparator.size();
}

std::string::size_type authorityEnd(const std::string& setting, std::string::size_type start) {
  const auto end = setting.find_first_of("/?#", start);
  return end == std::string::npos ? setting.size() : end;
}

[[noreturn]] void refuse(const std::string& setting, const std::string& reason) {
  throw invalid_proxy_setting("invalid proxy setting \"" + maskProxySetting(setting) + "\": " + reason);
}

}  // namespace

std::string maskProxySetting(const std::string& setting) {
  const auto start = authorityStart(setting);
  const auto at = setting.rfind('@', authorityEnd(setting, start));
  if (at == std::string::npos || at < start) return setting;
  return setting.substr(0, start) + secretMask + setting.substr(at);
}

http_proxy proxyFromSetting(const std::string& setting) {
  const auto separator = setting.find(schemeSeparator);
  if (separator == std::string::npos || separator == 0) refuse(setting, "no scheme");
  const std::string scheme = setting.substr(0, separator);
  auto start = separator + schemeSeparator.size();
  const auto end = authorityEnd(setting, start);
  const auto at = setting.rfind('@', end);
  if (at != std::string::npos && at >= start) start = at + 1;  // credentials: passed over

  const std::string authority = setting.substr(start, end - start);
  if (!authority.empty() && authority.front() == '[') refuse(setting, "IPv6 proxy addresses are not supported");
  const auto colon = authority.find(':');
  const std::string host = authority.substr(0, colon);
  if (host.empty()) refuse(setting, "no host");

  std::string address = scheme + schemeSeparator + host;
  if (colon != std::string::npos) {
    const std::string port = authority.substr(colon + 1);
    unsigned long value = 0;
    bool digits = !port.empty() && port.size() <= 5;
    for (const char c : port) {
      if (c < '0' || c > '9') digits = false;
      if (digits) value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (!digits || value == 0 || value > 65535) refuse(setting, "the port is not a number from 1 to 65535");
    address += ":" + std::to_string(value);
  }
  return http_proxy{url::fromString(address)};
}

}  // namespace rest
