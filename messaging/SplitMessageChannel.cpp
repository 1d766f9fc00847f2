#include "messaging/SplitMessageChannel.h"

#include <stdexcept>
#include <string_view>
#include <utility>

namespace messaging {

namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Cuts the next piece, at most `max` bytes, off the front of `remaining`, moving a cut that would
// split a UTF-8 character back to the character's first byte.
std::string_view take_chunk(std::string_view& remaining, std::uint64_t max) {
  if (max >= remaining.size()) {
    const std::string_view piece = remaining;
    remaining = std::string_view();
    return piece;
  }
  auto cut = static_cast<std::size_t>(max);
  const auto before = static_cast<unsigned char>(remaining[cut - 1]);
  const auto at = static_cast<unsigned char>(remaining[cut]);
  if ((before & 0x80) != 0 && is_continuation(at)) {
    // The character's first byte is at most four back; the first byte that is no continuation byte is
    // it (or, in broken text, the last character before). A piece is never empty.
    for (std::size_t back = 1; back <= 4 && back <= cut; ++back) {
      if (!is_continuation(static_cast<unsigned char>(remaining[cut - back]))) {
        if (cut - back > 0) cut -= back;
        break;
      }
    }
  }
  const std::string_view piece = remaining.substr(0, cut);
  remaining.remove_prefix(cut);
  return piece;
}

}  // namespace

split_message_channel::split_message_channel(std::shared_ptr<presence_channel> inner, std::uint32_t maxSize,
                                             assembly_settings settings)
    : message_channel_decorator(std::move(inner), "split_message_channel"),
      maxPartSize_(maxSize < MIN_PART_SIZE ? MIN_PART_SIZE : maxSize),
      settings_(std::move(settings)) {}

std::vector<multipart_message> split_message_channel::split(const message& msg) const {
  std::vector<multipart_message> parts;
  if (msg.content.size() < maxPartSize_) {
    parts.emplace_back(msg);
    return parts;
  }
  multipart_message header;
  header.originator = msg.originator;
  header.messageid = msg.messageid;
  header.type = msg.type;
  header.context = msg.context;
  std::string_view remaining(msg.content);
  for (std::int32_t number = message::FIRST_PART_NUMBER; !remaining.empty(); ++number) {
    parts.push_back(header);
    parts.back().content = std::string(take_chunk(remaining, maxPartSize_));
    parts.back().currentpart = number;
  }
  for (auto& part : parts) part.totalparts = static_cast<std::int32_t>(parts.size());
  return parts;
}

void split_message_channel::publish(const message& msg) {
  for (const auto& part : split(msg)) inner()->publish(part);
}

subscription split_message_channel::subscribe(const std::string& key, message_listener listener) {
  if (!listener) throw std::invalid_argument("split_message_channel: a message listener must not be empty");
  auto assembler = std::make_shared<message_assembler>(settings_);
  return inner()->subscribe(key, [assembler, listener = std::move(listener)](message& received) {
    assembler->add_part(multipart_message(std::move(received)), listener);
  });
}

}  // namespace messaging
