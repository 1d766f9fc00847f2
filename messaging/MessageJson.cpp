#include "messaging/MessageJson.h"

#include <memory>
#include <stdexcept>

#include <json/reader.h>

#include "config/JsonValueHelper.h"

namespace messaging {
namespace message_json {

std::string text_member(const Json::Value& object, const char* key) {
  const Json::Value* member = JsonValueHelper::findMember(object, key);
  if (member == nullptr) return std::string();
  switch (member->type()) {
    case Json::nullValue:
      return std::string();
    case Json::stringValue:
      return member->asString();
    case Json::booleanValue:
      return member->asBool() ? "true" : "false";
    default:
      // The library itself would write numbers as text; a message's texts never take them.
      throw std::runtime_error("Type is not convertible to string");
  }
}

std::int32_t int_member(const Json::Value& object, const char* key, std::int32_t absent) {
  const Json::Value* member = JsonValueHelper::findMember(object, key);
  if (member == nullptr) return absent;
  try {
    return member->asInt();
  } catch (const Json::Exception& e) {
    // The library's logic errors are no std::runtime_error; callers catch that one.
    throw std::runtime_error(e.what());
  }
}

Json::Value parse_lenient(const std::string& text) {
  // One reader per thread: making one costs more than most contents take to read.
  thread_local const std::unique_ptr<Json::CharReader> reader = [] {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;  // a comment must never be written back into a message
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
  }();
  Json::Value root;
  std::string errors;
  try {
    reader->parse(text.data(), text.data() + text.size(), &root, &errors);
  } catch (const Json::Exception&) {
    // Nested deeper than the reader's limit: keep what was read.
  }
  return root;
}

std::string compact_text(const Json::Value& value) { return JsonValueHelper::compactText(value); }

}  // namespace message_json
}  // namespace messaging
