/*
 * Builds a short description of a link frame by parsing its text and picking out a few named
 * members. The frame is parsed first, then the text in its "payload" as a second document, and
 * each value chosen from either passes through shown. Members that are absent, empty or not text
 * are passed over.
 */
#include "modules/LinkFrameSummary.h"

#include <json/value.h>

#include "config/JsonValueHelper.h"
#include "logging/LogText.h"

namespace {

constexpr std::size_t kShownLength = 64;

// Cuts before escaping, so the limit counts the value's own bytes and no escape sequence is split;
// 70 bytes show as the first 64 and "...".
std::string shown(const Json::Value& value) {
  std::string text = value.asString();
  if (text.size() > kShownLength) text = text.substr(0, kShownLength) + "...";
  return "\"" + logger::escaped(text) + "\"";
}

// The member `key` of `object` when it is a text that is not empty.
const Json::Value* textMember(const Json::Value& object, const char* key) {
  // Lets callers pass a null value, such as a command that was not found; a lookup in an array or
  // text would throw.
  if (!object.isObject()) return nullptr;
  const Json::Value* member = object.find(key, key + std::char_traits<char>::length(key));
  return member != nullptr && member->isString() && !member->asString().empty() ? member : nullptr;
}

}  // namespace

std::string linkFrameSummary(const std::string& text) {
  Json::Value frame;
  if (!JsonValueHelper::parseText(text, frame, false) || !frame.isObject())
    return "a text of " + std::to_string(text.size()) + " bytes";
  Json::Value command;
  if (const Json::Value* payload = textMember(frame, "payload"))
    if (!JsonValueHelper::parseText(payload->asString(), command, false) || !command.isObject()) command = Json::Value();

  std::string summary;
  if (const Json::Value* type = textMember(frame, "type"))
    summary = shown(*type) + " frame";
  else
    summary = "a frame without a type";
  const Json::Value* name = textMember(frame, "cmd");
  if (name == nullptr) name = textMember(command, "cmdname");
  if (name != nullptr) summary += ", command " + shown(*name);
  const Json::Value* id = textMember(command, "cmdid");
  if (id == nullptr) id = textMember(frame, "cmdid");
  if (id == nullptr) id = textMember(frame, "id");
  if (id != nullptr) summary += ", id " + shown(*id);
  return summary;
}
