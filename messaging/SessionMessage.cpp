/*
 * Fills a session message either from a plain message and a session id or from the JSON payload of
 * a user command. Neither way touches the part numbers, which keep their defaults.
 */
#include "messaging/SessionMessage.h"

#include "config/JsonValueHelper.h"
#include "messaging/MessageJson.h"
#include "modules/base/UserCommandMessage.h"

namespace MessagingService {

// The five texts are members of the base class, so they are assigned in the body, not in the
// initializer list.
SessionMessage::SessionMessage(const messaging::message& msg, const std::string& sessionId) : session(sessionId) {
  content = msg.content;
  context = msg.context;
  messageid = msg.messageid;
  type = msg.type;
  originator = msg.originator;
}

SessionMessage::SessionMessage(const UserCommandMessage& command) {
  Json::Value payload;
  if (!JsonValueHelper::parseText(command.getPayload(), payload, false) || !payload.isObject()) return;
  using messaging::message_json::text_member;
  // A throw from any of these reads leaves the constructor, so no half-filled message reaches the
  // caller.
  context = text_member(payload, "context");
  content = text_member(payload, "content");
  session = text_member(payload, "session");
  originator = text_member(payload, "originator");
  messageid = text_member(payload, "messageid");
  type = text_member(payload, "type");
}

}  // namespace MessagingService
