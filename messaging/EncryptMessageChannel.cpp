/*
 * Wraps a channel so that message contents are encrypted on the way down and decrypted on the way
 * up. One encryptor and one decryptor, built from the same key text, hold the mode; configure
 * moves both from pass-through to the configured one. Subscriptions share the decryptor, so
 * listeners registered before configure follow the switch too.
 */
#include "messaging/EncryptMessageChannel.h"

#include <stdexcept>
#include <utility>

#include "common/SecurityKey.h"
#include "config/JsonValueHelper.h"
#include "logging/Logger.h"

namespace messaging {

namespace {

// "encrypt" as the JSON library reads a boolean; texts, arrays and objects are no answer.
bool switchesOn(const Json::Value& options) {
  const Json::Value* encrypt = JsonValueHelper::findMember(options, "encrypt");
  // The kind is tested first because asBool throws for a string, array or object. Null and 0
  // convert to false, 2 to true.
  if (!encrypt || !(encrypt->isBool() || encrypt->isNumeric() || encrypt->isNull())) return false;
  return encrypt->asBool();
}

}  // namespace

encrypt_message_channel::encrypt_message_channel(std::shared_ptr<presence_channel> inner, const std::string& mode,
                                                 const std::string& keyText)
    : message_channel_decorator(std::move(inner), "encrypt_message_channel"),
      encryptor_(std::make_shared<message_encryptor>(keyText)),
      decryptor_(std::make_shared<message_decryptor>(keyText)),
      mode_(mode) {}

void encrypt_message_channel::configure(const Json::Value& options) {
  if (!switchesOn(options)) return;
  if (mode_ == message_transformer::MODE_AES_256_CBC) {
    try {
      // Built only for its length check, before either set_mode call, so a refused key leaves both
      // directions as they were.
      tessarin::crypto::aes_security_key<32> check(encryptor_->key_bytes());
    } catch (const std::length_error& e) {
      throw std::invalid_argument(std::string("message encryption cannot be enabled: the symmetric key is not 32 bytes: ") +
                                  e.what());
    }
  }
  if (log_->is_enabled(logger::trace)) log_->trace("message encryption enabled");
  encryptor_->set_mode(mode_);
  decryptor_->set_mode(mode_);
}

void encrypt_message_channel::publish(const message& msg) {
  try {
    // apply runs first, so when it throws, the inner publish is never called.
    inner()->publish(encryptor_->apply(msg));
  } catch (const std::exception& e) {
    log_->error("message encryption failed: ", e.what());
    inner()->report_error(messaging_error{messaging_error::MESSAGE_NOT_PROCESSED, e.what()});
  }
}

subscription encrypt_message_channel::subscribe(const std::string& key, message_listener listener) {
  if (!listener) throw std::invalid_argument("encrypt_message_channel: a message listener must not be empty");
  // The listener lives in the channel below and may outlive this decorator: it holds what it uses, and
  // the channel below only weakly (that channel holds the listener).
  std::weak_ptr<presence_channel> below = inner();
  // The shared copies keep decryptor and logger alive for deliveries that run after this decorator
  // is destroyed.
  return inner()->subscribe(key, [decryptor = decryptor_, log = log_, below, listener = std::move(listener)](message& received) {
    try {
      message plain = decryptor->apply(received);
      listener(plain);
    } catch (const std::exception& e) {
      log->error("decrypting message failed: ", e.what());
      // Once the channel below is gone, the log line is the only report.
      if (const auto channel = below.lock())
        channel->report_error(messaging_error{messaging_error::MESSAGE_NOT_PROCESSED, e.what()});
    }
  });
}

}  // namespace messaging
