/*
 * Gives the base class a lambda that opens envelopes with key_bytes(), read at call time, after
 * construction has finished.
 */
#include "messaging/MessageDecryptor.h"

#include "messaging/AesEnvelope.h"

namespace messaging {

message_decryptor::message_decryptor(const std::string& keyText)
    : message_transformer(keyText, [this](const message& msg) {
        if (msg.content.empty()) return message(msg);
        return msg.with_content(aes_envelope::open(key_bytes(), msg.content));
      }) {}

}  // namespace messaging
