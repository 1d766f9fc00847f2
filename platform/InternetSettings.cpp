/*
 * Gathers the proxy settings from the registry store and falls back on environment variables. An
 * empty text counts as absent in both places, so an empty value never blocks a later choice.
 */
#include "platform/InternetSettings.h"

#include <cstdlib>
#include <initializer_list>

namespace platform {

namespace {

std::optional<std::string> nonEmpty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::optional<std::string> firstVariable(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value && *value) return std::string(value);
  }
  return std::nullopt;
}

}  // namespace

InternetSettings readInternetSettings(const RegistryStore& registry, const std::string& targetScheme) {
  const auto hive = RegistryHive::CurrentUser;
  const std::string key = InternetSettings::keyPath;
  InternetSettings settings;
  settings.autoConfigUrl = nonEmpty(registry.readString(hive, key, "AutoConfigURL"));
  // A missing switch counts as 0. The stored server and its exceptions are then left unread, and
  // the environment can still supply a proxy.
  if (registry.readDword(hive, key, "ProxyEnable").value_or(0) != 0) {
    settings.proxy = nonEmpty(registry.readString(hive, key, "ProxyServer"));
    settings.proxyBypass = nonEmpty(registry.readString(hive, key, "ProxyOverride"));
  }
  settings.autoDetect = registry.readDword(hive, key, "AutoDetect").value_or(0) != 0;
  // Automatic detection does not count here: with "AutoDetect" 1 and nothing else stored, a proxy
  // from the environment is still added.
  if (!settings.autoConfigUrl && !settings.proxy) {
    settings.proxy = targetScheme == "https"
                         ? firstVariable({"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"})
                         : firstVariable({"http_proxy", "HTTP_PROXY"});
  }
  return settings;
}

}  // namespace platform
