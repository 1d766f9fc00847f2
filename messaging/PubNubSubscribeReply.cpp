/*
 * Reads a subscribe reply out of the JSON tree that the constructor parses once. The constructor
 * only records whether parsing worked; both readings check that flag before they touch the tree.
 * Items are paired by index with the channel names of the third element, and that pairing decides
 * between a message and a presence event.
 */
#include "messaging/PubNubSubscribeReply.h"

#include <cctype>
#include <stdexcept>

#include "config/JsonValueHelper.h"

namespace messaging {

namespace {

// Null passes because JsonCpp gives it size 0 and lets it be indexed like an empty array, while
// indexing an object or a text by number is an error.
bool isArrayOrNull(const Json::Value& value) { return value.isArray() || value.isNull(); }

std::vector<std::string> channelList(const Json::Value& root) {
  std::vector<std::string> names;
  if (!root.isArray() || root.size() <= 2) return names;
  const std::string text = root[2u].asString();
  std::size_t start = 0;
  // The last piece has no comma, so its end is the text's size and the next start lies one past
  // it, which ends the loop: "c1,c2" gives the pieces 0 to 2 and 3 to 5, then start is 6 against a
  // size of 5.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::size_t first = start, last = end;
    while (first < last && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
    while (last > first && std::isspace(static_cast<unsigned char>(text[last - 1]))) --last;
    if (last > first) names.push_back(text.substr(first, last - first));
    start = end + 1;
  }
  return names;
}

}  // namespace

pub_nub_subscribe_reply::pub_nub_subscribe_reply(const std::string& body)
    : parsed_(JsonValueHelper::parseText(body, root_, false)) {}

pub_nub_subscribe_reply::contents pub_nub_subscribe_reply::items(const std::string& presenceChannel) const {
  if (!parsed_) throw std::runtime_error("Invalid json string form pubnub message.");
  contents found;
  if (!isArrayOrNull(root_)) return found;
  const Json::Value& list = root_[0u];
  if (!isArrayOrNull(list)) return found;
  const std::vector<std::string> channels = channelList(root_);
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    const Json::Value& item = list[i];
    // The two operands yield a temporary string, whose life the const reference extends to the end
    // of this round.
    const std::string& channel = i < channels.size() ? channels[i] : std::string();
    // The check for an empty name keeps an item without a channel a message even if
    // presenceChannel is empty.
    if (!channel.empty() && channel == presenceChannel) {
      found.presence_actions.push_back(item.get("action", "").asString());
    } else {
      found.messages.emplace_back();
      found.messages.back().populate(item);
    }
  }
  return found;
}

std::string pub_nub_subscribe_reply::time_token() const {
  if (!parsed_) throw std::runtime_error("Invalid json string form time_token response.");
  if (isArrayOrNull(root_) && root_.size() < 2) throw std::runtime_error("Unexpected json string in time token");
  if (root_.isArray()) return root_[1u].asString();
  return std::string();
}

}  // namespace messaging
