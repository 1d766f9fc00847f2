/*
 * Holds the connection settings of a channel and builds them from the provider's JSON.
 * fromProviderInfo reads the members with defaults and admits a service address only if
 * isHostAndPort accepts it. Copies carry the settings but not the uuid, so each object keeps an
 * identity of its own.
 */
#include "messaging/PubNubConfig.h"

#include <stdexcept>

#include "messaging/GenerateUuidString.h"

namespace messaging {

namespace {

bool isDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// The length test comes before std::stoul and keeps the number small enough not to overflow.
// "65535" passes; "0", "65536" and "123456" do not.
bool isPort(const std::string& text) {
  return isDigits(text) && text.size() <= 5 && std::stoul(text) >= 1 && std::stoul(text) <= 65535;
}

std::uint32_t unsignedMember(const Json::Value& info, const char* key) {
  return info.get(key, Json::Value(pub_nub_config::ALL_BITS)).asUInt();
}

}  // namespace

// "example.org", "example.org:443" and "[::1]:443" are accepted. The characters refused first are
// those that could end the host part of a URI or add a user to it.
bool pub_nub_config::isHostAndPort(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == ' ' || c == '/' || c == '?' || c == '#' || c == '@') return false;
  }
  if (text[0] == '[') {
    const std::size_t close = text.find(']');
    // A missing bracket and the empty "[]" are both refused.
    if (close == std::string::npos || close == 1) return false;
    // The first character outside the address alphabet has to be the closing bracket itself. For
    // "[::1]:443" that is index 4, leaving ":" at index 5 and "443" for isPort.
    if (text.find_first_not_of("0123456789abcdefABCDEF:.", 1) != close) return false;
    if (close + 1 == text.size()) return true;
    return text[close + 1] == ':' && isPort(text.substr(close + 2));
  }
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return true;
  // Everything after the first colon must be a port, so an IPv6 address without brackets fails:
  // "::1" has its colon at 0, and "fe80::1" leaves ":1".
  return colon > 0 && isPort(text.substr(colon + 1));
}

pub_nub_config::pub_nub_config() : uuid(generateUuidString()) {}

// The assignment does the copying and skips uuid, so the fresh one survives. A field added to the
// struct must be added to operator= too, or copies will silently lack it.
pub_nub_config::pub_nub_config(const pub_nub_config& other) : uuid(generateUuidString()) { *this = other; }

pub_nub_config& pub_nub_config::operator=(const pub_nub_config& other) {
  // Every field but the client identity, which stays the target's own.
  service_url = other.service_url;
  pub_key = other.pub_key;
  sub_key = other.sub_key;
  signature = other.signature;
  channel = other.channel;
  auth_key = other.auth_key;
  max_size = other.max_size;
  use_ssl = other.use_ssl;
  heartbeat = other.heartbeat;
  app_version = other.app_version;
  encryption_mode = other.encryption_mode;
  symmetric_key = other.symmetric_key;
  return *this;
}

// A null value passes the first check but yields an empty "serviceurl", which is then refused with
// std::invalid_argument.
pub_nub_config pub_nub_config::fromProviderInfo(const Json::Value& info) {
  if (!info.isObject() && !info.isNull())
    throw std::invalid_argument("\"providerinfo\" of the pubnub provider is not a JSON object");
  pub_nub_config config;
  config.pub_key = info.get("pubkey", "").asString();
  config.sub_key = info.get("subkey", "").asString();
  config.use_ssl = info.get("usessl", false).asBool();
  config.service_url = info.get("serviceurl", "").asString();
  if (!isHostAndPort(config.service_url))
    throw std::invalid_argument(
        "\"serviceurl\" of the pubnub provider must be a host with an optional port (host[:port]), without "
        "scheme, path, query, user or blanks");
  // Values above 2147483647 turn negative in the signed field; code that needs the unsigned number
  // has to cast it back.
  config.max_size = static_cast<std::int32_t>(unsignedMember(info, "maxsize"));
  config.heartbeat = static_cast<std::int32_t>(unsignedMember(info, "heartbeat"));
  config.app_version = info.get("appversion", "0.0.0").asString();
  return config;
}

}  // namespace messaging
