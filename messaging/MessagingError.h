#pragma once
// messaging::messaging_error: a failure of a channel, handed to the channel's error callback; channels
// never throw it. Types:
//   0 the messaging service could not be reached,
//   1 authorization refused,
//   2 a message or reply could not be processed (encryption, decryption, reading a reply),
//   3 any other failure of the messaging service.

#include <cstdint>
#include <functional>
#include <string>

namespace messaging {

struct messaging_error {
  static constexpr std::int32_t SERVICE_UNREACHABLE = 0;
  static constexpr std::int32_t AUTHORIZATION_REFUSED = 1;
  static constexpr std::int32_t MESSAGE_NOT_PROCESSED = 2;
  static constexpr std::int32_t OTHER_FAILURE = 3;

  std::int32_t type = OTHER_FAILURE;
  std::string text;
};

// The error callback of a channel; each call gets its own copy of the error. It may run on any thread
// that reports (a sender's, a receiver's, a delivery worker).
using messaging_error_handler = std::function<void(messaging_error&)>;

}  // namespace messaging
