#pragma once
// messaging::pub_nub_config: the flat settings record that the channels of the remote messaging
// service work from, made from the "pubnub" provider's "providerinfo" object. Held by shared pointer
// by every such channel; not changed once the channels are built.
//
// Copying copies every field but `uuid`: a copy draws a fresh random UUID (and an assignment keeps the
// target's own), so every channel made from a copy has a client identity of its own.
//
// fromProviderInfo(info), `info` an object or null (every read of null gives its default):
// - "serviceurl" (text): the origin's host with an optional port, "host" or "host:port" (a bracketed
//   IPv6 address with an optional port too); the scheme comes from "usessl". It must not be empty nor
//   hold "/", "?", "#", "@", a blank or a control character, and a port is 1 to 65535: otherwise
//   std::invalid_argument naming "serviceurl", so no request can be led elsewhere than to that origin.
// - "pubkey", "subkey" (texts, empty when absent), "usessl" (boolean, false), "appversion" (text,
//   "0.0.0"): read with the JSON library's conversions (a number or boolean read as text gives its
//   text; an array or object throws the library's error).
// - "maxsize", "heartbeat" (unsigned 32-bit; 4294967295, all bits set, when absent): a negative or too
//   large number, a text, an array or an object throws the JSON library's conversion error.
// - `signature` is "0", `channel`, `auth_key`, `encryption_mode` and `symmetric_key` are empty (the
//   channel creator sets them per channel), `uuid` is fresh.
// A providerinfo that is neither an object nor null throws std::invalid_argument.

#include <cstdint>
#include <string>

#include <json/value.h>

namespace messaging {

struct pub_nub_config {
  static constexpr std::uint32_t ALL_BITS = 0xFFFFFFFFu;

  pub_nub_config();
  pub_nub_config(const pub_nub_config& other);
  pub_nub_config& operator=(const pub_nub_config& other);

  static pub_nub_config fromProviderInfo(const Json::Value& info);
  // True for "host", "host:port", "[IPv6]" and "[IPv6]:port" (a port 1 to 65535) without blanks,
  // control characters, "/", "?", "#" or "@": nothing that would change where a connection goes.
  static bool isHostAndPort(const std::string& text);

  std::string service_url;
  std::string pub_key;
  std::string sub_key;
  std::string signature = "0";
  std::string channel;
  std::string auth_key;
  std::int32_t max_size = static_cast<std::int32_t>(ALL_BITS);
  bool use_ssl = false;
  std::int32_t heartbeat = static_cast<std::int32_t>(ALL_BITS);
  std::string uuid;
  std::string app_version = "0.0.0";
  std::string encryption_mode;
  std::string symmetric_key;
};

}  // namespace messaging
