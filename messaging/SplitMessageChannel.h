#pragma once
// messaging::split_message_channel: the decorator directly over the concrete channel of every stack.
// It cuts a message whose content is too long for the page into numbered parts of one message id
// before they are sent, and gathers received parts until a message is whole. It changes only
// `content`, `currentpart` and `totalparts`, and looks inside the content only to keep UTF-8
// characters whole. Everything it sends is in the part form (multipart_message).
//
// Cutting (split):
// - The maximum part size is the configured 32-bit value taken as unsigned, at least 4: -1 (all bits
//   set) means in practice "never cut".
// - Content shorter than the maximum goes as one part, header unchanged. Otherwise the content is cut
//   into pieces of at most the maximum, numbered from 1, each with `totalparts` the number of pieces;
//   a cut that would split a UTF-8 character moves back to the character's first byte (never to the
//   piece's start). Valid UTF-8 gives valid UTF-8 pieces; the pieces always join to the content.
// - publish hands the parts to the inner channel in order, on the caller's thread, without a lock:
//   parts of messages published at once from two threads may interleave; their ids keep them apart.
//
// Gathering (subscribe): each subscription gets its own message_assembler (bounds and order there);
// the listener receives each whole message once, as a plain message.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "messaging/MessageAssembler.h"
#include "messaging/MessageChannelDecorator.h"
#include "messaging/MultipartMessage.h"

namespace messaging {

class split_message_channel : public message_channel_decorator {
 public:
  static constexpr std::uint64_t MIN_PART_SIZE = 4;

  split_message_channel(std::shared_ptr<presence_channel> inner, std::uint32_t maxSize,
                        assembly_settings settings = {});

  subscription subscribe(const std::string& key, message_listener listener) override;
  void publish(const message& msg) override;

  // The parts that publish sends for `msg`.
  std::vector<multipart_message> split(const message& msg) const;

  std::uint64_t max_part_size() const { return maxPartSize_; }

 private:
  const std::uint64_t maxPartSize_;
  const assembly_settings settings_;
};

}  // namespace messaging
