/*
 * Gives the base class a lambda that seals contents; empty ones return before aes_envelope::seal,
 * as the decryptor expects.
 */
#include "messaging/MessageEncryptor.h"

#include "messaging/AesEnvelope.h"

namespace messaging {

message_encryptor::message_encryptor(const std::string& keyText)
    : message_transformer(keyText, [this](const message& msg) {
        if (msg.content.empty()) return message(msg);
        return msg.with_content(aes_envelope::seal(key_bytes(), msg.content));
      }) {}

}  // namespace messaging
