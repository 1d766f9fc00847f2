#pragma once
// messaging::pub_nub_subscribe_reply: the reading of one subscribe reply (status 200) of the remote
// messaging service, a JSON array:
//   [ [item, ...], "<time token>", "<channel of item 0>,<channel of item 1>,..." ]
// Element 2 is optional. An item whose channel (from element 2) is the presence channel, the
// listened channel followed by "-pnpres", is a presence event, of which only "action" is read; every
// other item is a message in its wire form (messaging::message::populate). Without element 2 every
// item is a message.
//
// The body is parsed once, at construction (comments allowed, text after the value ignored); the
// two readings then throw, never the constructor:
// - items(presenceChannel) throws std::runtime_error "Invalid json string form pubnub message." for a
//   body that is no JSON, and passes on what the JSON library or populate throws for an item of the
//   wrong kind (every such error is a std::exception). Nothing is returned then: one bad item loses
//   the whole reply. A root or element 0 that is neither an array nor null gives no items.
//   Channel names are split at "," with blanks (isspace) trimmed and empty pieces dropped, so
//   "c1, ,c1-pnpres" names c1 and c1-pnpres; an item past the end of the list has no channel.
// - time_token() throws std::runtime_error "Invalid json string form time_token response." for a
//   body that is no JSON and "Unexpected json string in time token" for an array (or null) of fewer
//   than two elements; element 1 is read as text (a number gives its digits, an array or object makes
//   the JSON library throw). Any other root (an object, a string) gives the empty token.

#include <string>
#include <vector>

#include <json/value.h>

#include "messaging/Message.h"

namespace messaging {

class pub_nub_subscribe_reply {
 public:
  struct contents {
    std::vector<message> messages;              // in reply order
    std::vector<std::string> presence_actions;  // in reply order; "" for an event without "action"
  };

  explicit pub_nub_subscribe_reply(const std::string& body);

  contents items(const std::string& presenceChannel) const;
  std::string time_token() const;

 private:
  Json::Value root_;
  bool parsed_ = false;
};

}  // namespace messaging
