#pragma once
// messaging::subscription: what a channel's subscribe returns and its unsubscribe takes: the
// listener's id and the key it was registered under. Ids come from one counter per channel, starting
// at 0, shared by message and presence listeners, so an id names one listener of its channel. The
// default value (id -1) names no listener.

#include <cstdint>
#include <string>

namespace messaging {

struct subscription {
  std::int32_t id = -1;
  std::string key;
};

}  // namespace messaging
