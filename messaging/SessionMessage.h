#pragma once
// MessagingService::SessionMessage: a message together with the id of the messaging session that
// received it or is to send it. What the messaging sessions hand to the rest of the user process, and
// what the rest hands back for sending. `session` never travels: to_json and populate are the plain
// message's. Copies copy the seven message fields and `session`.

#include <string>

#include "messaging/Message.h"

class UserCommandMessage;

namespace MessagingService {

class SessionMessage : public messaging::message {
 public:
  // Empty texts, parts 1 of 1, no session.
  SessionMessage() = default;

  // The five texts of `msg` (content, context, messageid, type, originator) and `sessionId`; parts 1 of
  // 1 whatever `msg` held: a session message is always whole.
  SessionMessage(const messaging::message& msg, const std::string& sessionId);

  // An answer of the desktop user interface carried in a user command: its payload is the JSON text of
  // an object whose string members "context", "content", "session", "originator", "messageid" and
  // "type" become the fields (so "content" must arrive as a JSON string; booleans read "true" and
  // "false", absent and null members empty text). A payload that is no JSON object leaves the message
  // empty, without a report; a member holding a number, array or object throws std::runtime_error
  // "Type is not convertible to string".
  explicit SessionMessage(const UserCommandMessage& command);

  std::string session;
};

}  // namespace MessagingService
