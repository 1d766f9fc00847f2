#pragma once
// messaging::message: one message between the user process and the web page, the unit that every
// channel moves. A polymorphic value: copies are deep and copy all seven fields.
//
// Wire form: one JSON object of seven members, "content", "context", "currentpart", "messageid",
// "originator", "totalparts" and "type" (the compact writer puts them in that order). to_json writes
// the whole form, with "content" parsed as JSON; a messaging::multipart_message writes the part form,
// with "content" as a JSON string. populate reads either form.
//
// Guarantees:
// - to_json never fails: content that is empty or not JSON gives null, content that breaks off
//   inside an object or array gives what could be read.
// - populate either fills every field or, when it throws, changes nothing. It throws
//   std::runtime_error for a value that is neither an object nor null ("Invalid JSON format - message
//   is not a JSON object"), for a text member holding a number, array or object ("Type is not
//   convertible to string") and for a part number that is no 32-bit integer (the JSON library's text).
// - No field is checked for meaning: a message with empty texts or odd part numbers is still a message.
//   Channels that cut and join messages bound what they hold (split_message_channel).

#include <cstdint>
#include <string>

#include <json/value.h>

namespace messaging {

class message {
 public:
  // The JSON keys of the wire form.
  static constexpr const char* ORIGINATOR = "originator";
  static constexpr const char* MESSAGEID = "messageid";
  static constexpr const char* MESSAGE_TYPE = "type";
  static constexpr const char* CONTEXT = "context";
  static constexpr const char* CONTENT = "content";
  static constexpr const char* CURRENT_PART = "currentpart";
  static constexpr const char* TOTAL_PARTS = "totalparts";
  static constexpr std::int32_t FIRST_PART_NUMBER = 1;

  message() = default;
  message(const message&) = default;
  message(message&&) = default;
  message& operator=(const message&) = default;
  message& operator=(message&&) = default;
  virtual ~message() = default;

  // The whole form: "content" is the value that the content text reads as (parse_lenient).
  virtual Json::Value to_json() const;

  // Fills the message from a JSON object (or null), in either form:
  // - "originator", "messageid", "type", "context": a string gives its text, a boolean "true" or
  //   "false", an absent or null member the empty text;
  // - "currentpart", "totalparts": the integer; an absent member gives 1;
  // - "content": an object or null (also when absent) becomes its compact text, a line feed at the end
  //   (so an absent content reads "null\n"); a string is taken as its text; a number, boolean or array
  //   leaves `content` as it was.
  virtual void populate(const Json::Value& value);

  // A plain message with this one's header (the four texts and the part numbers) and `newContent`:
  // what the decorators make when they replace a content, without copying the old one.
  message with_content(std::string newContent) const;

  std::int32_t currentpart = FIRST_PART_NUMBER;  // number of this part, counting from 1
  std::int32_t totalparts = 1;                   // number of parts of the whole message
  std::string originator;                        // who sent it; the application's own: "tessarin-app"
  std::string messageid;                         // every part of a message carries the same id
  std::string type;                              // "request", "response" or "event"
  std::string context;                           // the topic that listeners subscribe to
  std::string content;                           // the payload as JSON text; in a part, a fragment of it

 protected:
  // The six members other than "content".
  Json::Value header_json() const;
};

}  // namespace messaging
