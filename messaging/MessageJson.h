#pragma once
// The JSON readings that the message classes share: how a member becomes a text or a part number,
// and the lenient reading of a content text.

#include <cstdint>
#include <string>

#include <json/value.h>

namespace messaging {
namespace message_json {

// The text of `object`'s member `key`: a string gives its text, a boolean "true" or "false", an absent
// or null member the empty text (so does every key of a value that is not an object). A number, array or object throws
// std::runtime_error "Type is not convertible to string".
std::string text_member(const Json::Value& object, const char* key);

// The 32-bit integer of `object`'s member `key`; `absent` when there is none. The JSON library's
// conversion decides the rest (null 0, booleans 0 and 1, integral numbers in range); a text, array,
// object or a number out of range throws std::runtime_error with the library's text ("Value is not
// convertible to Int.", "LargestInt out of Int range", ...).
std::int32_t int_member(const Json::Value& object, const char* key, std::int32_t absent);

// Reads the first JSON value of `text` (comments allowed and dropped, text after the value ignored)
// and never fails: empty text, or text that does not begin with a JSON value, gives null; text that
// breaks off inside an object or array gives what was read up to the break, as does nesting deeper
// than the reader allows.
Json::Value parse_lenient(const std::string& text);

// The compact writer's text: keys in ascending order, no blanks, a line feed at the end.
std::string compact_text(const Json::Value& value);

}  // namespace message_json
}  // namespace messaging
