#pragma once
// messaging::presence_channel: a channel that also tells of the web page's presence.
// - subscribe_presence(listener): registers the channel's presence listener; it runs on the delivery
//   worker like a message listener, but only ever for presence events: a message whose context is
//   "presence" never reaches it, nor a presence event a message listener of "presence".
// - unsubscribe_presence(): removes the presence listener registered last.
// - leave(): tells the messaging service that this client leaves (where the service knows of such).
// The defaults do nothing: a channel without presence news.

#include "messaging/Channel.h"

namespace messaging {

class presence_channel : public channel {
 public:
  virtual void subscribe_presence(presence_listener /*listener*/) {}
  virtual void unsubscribe_presence() {}
  virtual void leave() {}
};

}  // namespace messaging
