#pragma once
// messaging::message_encryptor: the sending direction of the encrypt channel. In mode "AES-256-CBC" a
// message's content becomes its envelope (messaging/AesEnvelope.h), under a fresh random IV; an empty
// content is sent as it is, unencrypted (the page's protocol has it so). The header stays in clear.
// Failures (a key of other than 32 bytes, the cipher library) are thrown.

#include <string>

#include "messaging/MessageTransformer.h"

namespace messaging {

class message_encryptor : public message_transformer {
 public:
  explicit message_encryptor(const std::string& keyText);
};

}  // namespace messaging
