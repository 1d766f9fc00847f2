/*
 * Decodes the key once, then sends each message through whichever table entry current_ points to.
 */
#include "messaging/MessageTransformer.h"

#include <utility>
#include <vector>

#include "common/Base64Codec.h"

namespace messaging {

namespace {

tessarin::crypto::bytes_t decodeKey(const std::string& keyText) {
  std::vector<unsigned char> bytes;
  Base64Codec().decode(keyText, bytes);
  return tessarin::crypto::bytes_t(bytes.begin(), bytes.end());
}

}  // namespace

// Relies on the members' declaration order: current_ points into transforms_, so the map must be
// built first. The pointer stays valid because the map is const and the object cannot be copied.
message_transformer::message_transformer(const std::string& keyText, transform aes)
    : key_(decodeKey(keyText)),
      transforms_{{MODE_NONE, [](const message& msg) { return msg; }}, {MODE_AES_256_CBC, std::move(aes)}},
      current_(&*transforms_.find(MODE_NONE)) {}

void message_transformer::set_mode(const std::string& mode) {
  if (mode != MODE_AES_256_CBC) return;
  current_.store(&*transforms_.find(mode), std::memory_order_release);
}

std::string message_transformer::mode() const { return current_.load(std::memory_order_acquire)->first; }

message message_transformer::apply(const message& msg) const {
  return current_.load(std::memory_order_acquire)->second(msg);
}

}  // namespace messaging
