#pragma once
// The address of a proxy setting, as the HTTP client dials it. Every place that turns a detected proxy
// (Proxy::Proxy::urlText: "scheme://[user[:password]@]host[:port]") into a rest::http_proxy goes
// through here, so a setting is read the same way everywhere:
// - a "user[:password]@" part is passed over (the client sends no proxy credentials), as
//   Proxy::Proxy::setUrl does when it splits the setting;
// - without a port the scheme's default applies (80 for http);
// - a setting that names no usable IPv4 proxy is refused with rest::invalid_proxy_setting, never
//   dialled: no scheme, no host, a bracketed (IPv6) host, or a port that is not a number from 1 to
//   65535 ("proxy.corp:", "proxy.corp:99999").
// The error's text names the setting with any credentials in it masked: it is meant for the log and
// for the caller's result.

#include <stdexcept>
#include <string>

#include "http/HttpRequest.h"

namespace rest {

class invalid_proxy_setting : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Throws invalid_proxy_setting: "invalid proxy setting \"<setting, credentials masked>\": <reason>".
http_proxy proxyFromSetting(const std::string& setting);

// The setting with the part before "@" of its authority replaced by "******".
std::string maskProxySetting(const std::string& setting);

}  // namespace rest
