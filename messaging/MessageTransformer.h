#pragma once
// messaging::message_transformer: the table of content transforms that the encrypt channel applies in
// one direction, keyed by encryption mode, with the mode in force. The base of message_encryptor and
// message_decryptor.
//
// - The key is the page's key text decoded from Base64 (an empty text gives no bytes); it is not
//   checked here: a transform that needs 32 bytes fails on each message, and the encrypt channel
//   refuses to switch on with a key of another length.
// - The mode starts as "NONE" (an unchanged copy of the message). set_mode switches to "AES-256-CBC"
//   and to nothing else: any other text leaves the mode as it is, and there is no way back.
// - apply reads the mode once, atomically, so a message is handled wholly in the old or wholly in the
//   new mode while set_mode runs on another thread. apply may run on any number of threads at once.

#include <atomic>
#include <functional>
#include <map>
#include <string>

#include "common/SecurityKey.h"
#include "messaging/Message.h"

namespace messaging {

class message_transformer {
 public:
  static constexpr const char* MODE_NONE = "NONE";
  static constexpr const char* MODE_AES_256_CBC = "AES-256-CBC";

  using transform = std::function<message(const message&)>;

  message_transformer(const message_transformer&) = delete;
  message_transformer& operator=(const message_transformer&) = delete;
  virtual ~message_transformer() = default;

  void set_mode(const std::string& mode);
  std::string mode() const;
  message apply(const message& msg) const;

  const tessarin::crypto::bytes_t& key_bytes() const { return key_; }

 protected:
  // `aes` is the transform of "AES-256-CBC"; it may use key_bytes().
  message_transformer(const std::string& keyText, transform aes);

 private:
  using entry = std::map<std::string, transform>::value_type;

  const tessarin::crypto::bytes_t key_;
  const std::map<std::string, transform> transforms_;
  std::atomic<const entry*> current_;
};

}  // namespace messaging
