#pragma once
// messaging::message_decryptor: the receiving direction of the encrypt channel. In mode "AES-256-CBC"
// a whole message's content, an envelope (messaging/AesEnvelope.h), becomes its plaintext; an empty
// content is handed on as it is. The failures of aes_envelope::open are thrown; none shows the
// content.

#include <string>

#include "messaging/MessageTransformer.h"

namespace messaging {

class message_decryptor : public message_transformer {
 public:
  explicit message_decryptor(const std::string& keyText);
};

}  // namespace messaging
