#pragma once
// messaging::presence_event: news of the web page's presence on a channel. `action` is "leave" when a
// browser websocket closes, or the action of a presence event of the remote messaging service
// ("leave", "timeout", ...).

#include <string>

namespace messaging {

struct presence_event {
  std::string action;
};

}  // namespace messaging
