/*
 * Converts messages to and from their JSON form. to_json builds on header_json and adds the
 * content parsed as JSON, while populate goes the other way and overwrites the fields of an
 * existing message. with_content copies the header fields around a new content.
 */
#include "messaging/Message.h"

#include <stdexcept>
#include <utility>

#include "config/JsonValueHelper.h"
#include "messaging/MessageJson.h"

namespace messaging {

Json::Value message::header_json() const {
  Json::Value json(Json::objectValue);
  json[ORIGINATOR] = originator;
  json[MESSAGEID] = messageid;
  json[MESSAGE_TYPE] = type;
  json[CONTEXT] = context;
  json[CURRENT_PART] = currentpart;
  json[TOTAL_PARTS] = totalparts;
  return json;
}

// Fields are copied one by one, so a large old content is never duplicated. The result is a plain
// message even when called on a derived type, and a field added to the class must be added here
// too.
message message::with_content(std::string newContent) const {
  message result;
  result.currentpart = currentpart;
  result.totalparts = totalparts;
  result.originator = originator;
  result.messageid = messageid;
  result.type = type;
  result.context = context;
  result.content = std::move(newContent);
  return result;
}

Json::Value message::to_json() const {
  Json::Value json = header_json();
  json[CONTENT] = message_json::parse_lenient(content);
  return json;
}

void message::populate(const Json::Value& value) {
  if (!value.isObject() && !value.isNull())
    throw std::runtime_error("Invalid JSON format - message is not a JSON object");

  // Everything is read before anything is stored, so a member of the wrong kind changes nothing.
  std::string newOriginator = message_json::text_member(value, ORIGINATOR);
  std::string newMessageid = message_json::text_member(value, MESSAGEID);
  std::string newType = message_json::text_member(value, MESSAGE_TYPE);
  std::string newContext = message_json::text_member(value, CONTEXT);
  const std::int32_t newCurrentpart = message_json::int_member(value, CURRENT_PART, 1);
  const std::int32_t newTotalparts = message_json::int_member(value, TOTAL_PARTS, 1);

  // Content is the first field stored: if building its text throws, the header fields still hold
  // their old values, and the moves below cannot throw.
  const Json::Value* member = JsonValueHelper::findMember(value, CONTENT);
  if (member == nullptr || member->isNull() || member->isObject())
    content = message_json::compact_text(member ? *member : Json::Value());
  else if (member->isString())
    content = member->asString();
  // A number, boolean or array keeps the content it replaces.

  originator = std::move(newOriginator);
  messageid = std::move(newMessageid);
  type = std::move(newType);
  context = std::move(newContext);
  currentpart = newCurrentpart;
  totalparts = newTotalparts;
}

}  // namespace messaging
