#pragma once
// The transfer engine's secret properties: the one list of the properties whose values no log line
// shows and no peer receives. Every place that must keep them reads it here: the engine's log lines
// and the parameter block that its channels send to the transfer server (engine/platform/prop_table.h),
// the transfer library's transfer log (sdk/TransferImpl.h) and the log mask of transfer documents
// (TransferConfigMask).
//
// Header only and free of every other header of ours, so that the engine's ground layer
// (engine/platform) and every layer above it can use it without linking anything.
//
// Names are compared without regard to case, as the engine compares its fixed name lists.

#include <cstddef>
#include <string_view>

namespace config {

// The prefix of every engine property.
constexpr std::string_view kEnginePropertyPrefix = "com.tessarin.interactivetransfer.engine.";

// The secret properties, each under kEnginePropertyPrefix. The password travels only encrypted, in
// the logon's "userdata" line; the API key belongs to the service's statistics calls alone.
constexpr std::string_view kSecretPropertySuffixes[] = {
    "password", "service_data", "storage.config", "file_crypt_config", "api_key",
};

namespace secret_properties_detail {

constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace secret_properties_detail

// Whether `name` is kEnginePropertyPrefix followed by a suffix of the list, in any case.
constexpr bool isSecretProperty(std::string_view name) {
  using secret_properties_detail::equalIgnoringCase;
  if (name.size() <= kEnginePropertyPrefix.size() ||
      !equalIgnoringCase(name.substr(0, kEnginePropertyPrefix.size()), kEnginePropertyPrefix))
    return false;
  const std::string_view suffix = name.substr(kEnginePropertyPrefix.size());
  for (std::string_view secret : kSecretPropertySuffixes)
    if (equalIgnoringCase(suffix, secret)) return true;
  return false;
}

// Whether `name` ends with a suffix of the list, in any case: a member of a transfer document that
// names a secret property under any prefix, or under none.
constexpr bool endsWithSecretProperty(std::string_view name) {
  using secret_properties_detail::equalIgnoringCase;
  for (std::string_view secret : kSecretPropertySuffixes)
    if (name.size() >= secret.size() && equalIgnoringCase(name.substr(name.size() - secret.size()), secret))
      return true;
  return false;
}

}  // namespace config
