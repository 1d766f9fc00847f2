#pragma once
// messaging::encrypt_message_channel: the decorator at the top of every channel stack. It encrypts the
// content of each message it publishes and decrypts the content of each whole message it receives;
// the header stays in clear. It starts in pass-through ("NONE") and switches both directions to the
// configured mode at once when configure({"encrypt": true}) is called, for good; the sessions do so
// after their session-active message went out, so that one is always in clear.
//
// Construction takes the session's mode ("NONE" or "AES-256-CBC") and key text (Base64 of a 32-byte
// AES key) from the page's configuration.
//
// configure(options): "encrypt" true (as the JSON library converts a boolean, number or null) with the
// mode "AES-256-CBC" switches on; a key that does not decode to exactly 32 bytes is refused then:
// std::invalid_argument, and the channel stays in pass-through (so no session runs with a key that
// would fail every message). Any other mode, or any other options, change nothing. Not passed on.
//
// Failures never reach the caller:
// - publish: an encryption failure or one of the channel below ends in the error line
//   "message encryption failed: <text>" and one messaging_error of type 2 with <text>; nothing is sent.
// - receiving: a decryption failure, or an exception of the caller's listener, ends in the error line
//   "decrypting message failed: <text>" and one type 2 error with <text>; the message is dropped and
//   the next one is handled as usual. No text shows the content or the key.
// Errors are reported through report_error below, so they reach the concrete channel's callback.
//
// Threads: publish runs on the caller's thread, decryption on the delivery worker below; the mode is
// read once per message, so each message is handled wholly in one mode while configure runs.

#include <memory>
#include <string>

#include "messaging/MessageChannelDecorator.h"
#include "messaging/MessageDecryptor.h"
#include "messaging/MessageEncryptor.h"

namespace messaging {

class encrypt_message_channel : public message_channel_decorator {
 public:
  encrypt_message_channel(std::shared_ptr<presence_channel> inner, const std::string& mode, const std::string& keyText);

  subscription subscribe(const std::string& key, message_listener listener) override;
  void publish(const message& msg) override;
  void configure(const Json::Value& options) override;

  // The mode in force: "NONE" until the switch.
  std::string mode() const { return encryptor_->mode(); }

 private:
  const std::shared_ptr<message_encryptor> encryptor_;
  const std::shared_ptr<message_decryptor> decryptor_;
  const std::string mode_;
};

}  // namespace messaging
