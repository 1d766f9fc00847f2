#pragma once
// The current user's proxy settings, as the system's Internet settings give them: the registry
// stand-in's values under HKCU "Software\Microsoft\Windows\CurrentVersion\Internet Settings"
// ("AutoConfigURL" text, "ProxyEnable" and "ProxyServer", "ProxyOverride" text, "AutoDetect" 32-bit),
// then, when the registry names neither a script nor a proxy, the proxy environment variables.

#include <optional>
#include <string>

#include "platform/RegistryStore.h"

namespace platform {

struct InternetSettings {
  bool autoDetect = false;
  std::optional<std::string> autoConfigUrl;  // a proxy script (PAC) address
  std::optional<std::string> proxy;          // a proxy list: "host:port", or "http=h:p;https=h:p"
  std::optional<std::string> proxyBypass;

  static constexpr const char* keyPath = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
};

// Settings for reaching an address of the given scheme ("https", "http"). Registry first: a non-empty
// "AutoConfigURL"; a non-empty "ProxyServer" when "ProxyEnable" is not 0; "AutoDetect" not 0. When the
// registry gives neither script nor proxy, the proxy is the first non-empty one of https_proxy,
// HTTPS_PROXY, http_proxy, HTTP_PROXY for "https", and of http_proxy, HTTP_PROXY otherwise.
InternetSettings readInternetSettings(const RegistryStore& registry, const std::string& targetScheme);

}  // namespace platform
