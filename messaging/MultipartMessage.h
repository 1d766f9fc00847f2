#pragma once
// messaging::multipart_message: a message in its part form, the form in which channel stacks hand
// every message to the concrete channels. It differs from a plain message only in to_json: "content"
// is a JSON string holding the content text unchanged, byte for byte, so a fragment that is no JSON
// by itself travels intact. populate is the plain message's (it reads both forms).

#include <utility>

#include "messaging/Message.h"

namespace messaging {

class multipart_message : public message {
 public:
  multipart_message() = default;
  explicit multipart_message(const message& whole) : message(whole) {}
  explicit multipart_message(message&& whole) : message(std::move(whole)) {}

  Json::Value to_json() const override;
};

}  // namespace messaging
