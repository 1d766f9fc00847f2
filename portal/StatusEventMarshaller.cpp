/*
 * Maps a status record's state number to the page's message context and its code text to the
 * content.
 */
#include "portal/StatusEventMarshaller.h"

#include <cstdint>

#include "messaging/MessageKeys.h"

namespace {

constexpr std::uint32_t kStarted = 1;
constexpr std::uint32_t kConnecting = 2;
constexpr std::uint32_t kDisconnected = 7;

}  // namespace

std::string StatusEventMarshaller::getContext(EventPtr event) {
  const std::uint32_t state = transferEvent(event).getCode();
  if (state == kStarted) return MessageKeys::CONTEXT_STARTED;
  // Disconnecting and disconnected still count as connection changes; state 0 and states from 8 up
  // get the empty context.
  if (state >= kConnecting && state <= kDisconnected) return MessageKeys::CONTEXT_STATUS;
  return std::string();
}

std::string StatusEventMarshaller::getContent(EventPtr event) {
  Json::Value content(Json::objectValue);
  content[MessageKeys::STATUS_KEY] = transferEvent(event).getCodeMessage();
  return contentText(content);
}
