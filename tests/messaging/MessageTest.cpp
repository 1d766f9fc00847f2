/*
 * Checks how a message is read from JSON by populate, written by to_json and turned into a
 * SessionMessage. Reading and writing are not mirror images: to_json of a plain message parses the
 * content into a JSON value, while a multipart_message writes the same content as a string.
 * expectFields compares all seven fields, so an unwanted change shows as well as a missing one.
 * Generated ids are checked for form and for repeats.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <stdexcept>
#include <string>

#include "config/JsonValueHelper.h"
#include "messaging/GenerateUuidString.h"
#include "messaging/Message.h"
#include "messaging/MultipartMessage.h"
#include "messaging/SessionMessage.h"
#include "modules/base/UserCommandMessage.h"
#include "tests/support/ErrorOf.h"
#include "tests/support/JsonText.h"

using messaging::message;
using messaging::multipart_message;
using MessagingService::SessionMessage;

namespace {

// A message whose every field is set, so that a reading that leaves a field alone shows.
message filled() {
  message m;
  // Part numbers other than 1, the value populate gives when they are absent, so a field that was
  // skipped can be told from one that was reset.
  m.currentpart = 7;
  m.totalparts = 8;
  m.originator = "old-originator";
  m.messageid = "old-id";
  m.type = "old-type";
  m.context = "old-context";
  m.content = "old-content";
  return m;
}

// The tables fill this by position, five strings and then the part numbers: the row ending in
// "frag{", 2, 3 expects part 2 of 3.
struct fields {
  std::string originator, messageid, type, context, content;
  int currentpart, totalparts;
};

void expectFields(const message& m, const fields& f, const std::string& where) {
  EXPECT_EQ(m.originator, f.originator) << where;
  EXPECT_EQ(m.messageid, f.messageid) << where;
  EXPECT_EQ(m.type, f.type) << where;
  EXPECT_EQ(m.context, f.context) << where;
  EXPECT_EQ(m.content, f.content) << where;
  EXPECT_EQ(m.currentpart, f.currentpart) << where;
  EXPECT_EQ(m.totalparts, f.totalparts) << where;
}

}  // namespace

TEST(Message, PopulateReadsEachKindOfMember) {
  // Absent and null differ by field. An absent part number becomes 1, but a null currentpart
  // becomes 0; an absent or null originator becomes empty, while absent or null content becomes
  // the text "null" with a line end. Object content is rewritten compactly with sorted keys, so b
  // before a comes out as a before b.
  const struct {
    const char* json;
    fields expected;
  } cases[] = {
      {R"({"type":"request","context":"upload","content":{"b":1,"a":"x"}})",
       {"", "", "request", "upload", "{\"a\":\"x\",\"b\":1}\n", 1, 1}},
      {R"({"originator":"page","messageid":"m1","currentpart":2,"totalparts":3,"content":"frag{"})",
       {"page", "m1", "", "", "frag{", 2, 3}},
      {R"({"content":"plain words"})", {"", "", "", "", "plain words", 1, 1}},
      {R"({"type":true,"context":false,"originator":null})", {"", "", "true", "false", "null\n", 1, 1}},
      {R"({"content":null,"currentpart":null})", {"", "", "", "", "null\n", 0, 1}},
      {"null", {"", "", "", "", "null\n", 1, 1}},
      // An array, number or boolean under "content" keeps the content it replaces.
      {R"({"content":[1,2]})", {"", "", "", "", "old-content", 1, 1}},
      {R"({"content":5})", {"", "", "", "", "old-content", 1, 1}},
      {R"({"content":true})", {"", "", "", "", "old-content", 1, 1}},
  };
  for (const auto& c : cases) {
    message m = filled();
    m.populate(jsonOf(c.json));
    expectFields(m, c.expected, c.json);
  }
}

// Several rows pair a bad member with a good one. With currentpart "2" and type "request", type
// must still read "old-type" afterwards, so no field may be assigned until every member has been
// read. Numbers are refused as strings here, though booleans are accepted. 4294967296 is 2 to the
// power 32, beyond a 32-bit int.
TEST(Message, PopulateRefusesWhatIsNoMessageAndThenChangesNothing) {
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {"[1,2]", "Invalid JSON format - message is not a JSON object"},
      {"5", "Invalid JSON format - message is not a JSON object"},
      {R"("text")", "Invalid JSON format - message is not a JSON object"},
      {R"({"type":5})", "Type is not convertible to string"},
      {R"({"context":[1],"type":"request"})", "Type is not convertible to string"},
      {R"({"originator":{},"content":{"a":1}})", "Type is not convertible to string"},
      {R"({"messageid":1.5})", "Type is not convertible to string"},
      {R"({"currentpart":"2","type":"request"})", "Value is not convertible to Int."},
      {R"({"totalparts":4294967296})", "LargestInt out of Int range"},
  };
  const message before = filled();
  for (const auto& c : cases) {
    message m = before;
    EXPECT_EQ(errorOf<std::runtime_error>([&] { m.populate(jsonOf(c.json)); }), c.error) << c.json;
    expectFields(m, {"old-originator", "old-id", "old-type", "old-context", "old-content", 7, 8}, c.json);
  }
}

TEST(Message, CompactWriterGivesTheMembersInOrderInBothForms) {
  message m;
  m.currentpart = 2;
  m.totalparts = 3;
  m.originator = "page";
  m.messageid = "id-1";
  m.type = "request";
  m.context = "upload";
  m.content = "{\"b\":[1],\"a\":\"x\"}";
  // The content is parsed here, so its keys come out sorted. The multipart form below keeps it as
  // an escaped string with b still before a.
  EXPECT_EQ(JsonValueHelper::compactText(m.to_json()),
            R"({"content":{"a":"x","b":[1]},"context":"upload","currentpart":2,"messageid":"id-1",)"
            R"("originator":"page","totalparts":3,"type":"request"})"
            "\n");
  EXPECT_EQ(JsonValueHelper::compactText(multipart_message(m).to_json()),
            R"({"content":"{\"b\":[1],\"a\":\"x\"}","context":"upload","currentpart":2,"messageid":"id-1",)"
            R"("originator":"page","totalparts":3,"type":"request"})"
            "\n");
}

TEST(Message, ToJsonReadsWhatItCanOfTheContentAndNeverFails) {
  // A null expected value asks only that to_json does not throw. The other rows show lenient
  // reading: unclosed brackets are closed, text after the first value is dropped, and words that
  // are no JSON give null.
  const struct {
    std::string content;
    const char* expected;  // compact text of "content"
  } cases[] = {
      {"", "null"},
      {"plain words", "null"},
      {"{\"k\":[1,2]}", "{\"k\":[1,2]}"},
      {"{\"a\":1,\"b\":[1,2", "{\"a\":1,\"b\":[1,2]}"},
      {"{\"a\":1} and more", "{\"a\":1}"},
      {"// a note\n{\"x\":/* inner */2}", "{\"x\":2}"},  // comments are read and not kept
      {std::string(5000, '['), nullptr},                   // deeper than the reader goes
  };
  for (const auto& c : cases) {
    message m;
    m.content = c.content;
    Json::Value json;
    // The failure text is cut to 40 characters because one row is 5000 long.
    ASSERT_NO_THROW(json = m.to_json()) << c.content.substr(0, 40);
    if (c.expected) {
      EXPECT_EQ(JsonValueHelper::compactText(json["content"]), std::string(c.expected) + "\n");
    }
  }
}

TEST(Message, APartKeepsItsFragmentByteForByteOverTheWire) {
  // A multipart_message, since a plain message would try to parse the fragment. The content is
  // built with explicit lengths, 16 and 3 bytes, because a string made from the bare literal would
  // end at the NUL.
  multipart_message part;
  // Not JSON by itself: an open object, a quote, a backslash, a control character and a NUL.
  part.content = std::string("{\"name\":\"caf\xc3\xa9 \"", 16) + std::string("\\\x01\0", 3);
  part.messageid = "m";
  const std::string wire = JsonValueHelper::compactText(part.to_json());
  message back;
  back.populate(jsonOf(wire));
  EXPECT_EQ(back.content, part.content);
  EXPECT_EQ(back.messageid, "m");
}

TEST(SessionMessage, IsAlwaysWholeAndKeepsItsSessionOutOfTheWire) {
  message part = filled();
  // Part 2 of 3 goes in, and the SessionMessage must come out as part 1 of 1.
  part.currentpart = 2;
  part.totalparts = 3;
  const SessionMessage made(part, "session-1");
  expectFields(made, {"old-originator", "old-id", "old-type", "old-context", "old-content", 1, 1}, "from part");
  EXPECT_EQ(made.session, "session-1");
  const SessionMessage copy(made);
  EXPECT_EQ(copy.session, "session-1");
  EXPECT_FALSE(made.to_json().isMember("session"));
}

TEST(SessionMessage, FromAUserCommandTakesTheStringMembersOfItsPayload) {
  UserCommandMessage command;
  command.setPayload(R"({"context":"fileselect","content":"{\"a\":1}","session":"s1","originator":"page",)"
                     R"("messageid":"m1","type":"response","other":5})");
  const SessionMessage answer(command);
  expectFields(answer, {"page", "m1", "response", "fileselect", "{\"a\":1}", 1, 1}, "payload");
  EXPECT_EQ(answer.session, "s1");

  // populate throws for an array or a number, but this constructor gives an empty message instead.
  // Its content is then empty too, not the text "null".
  for (const char* notAMessage : {"", "not json", "[1,2]", "5"}) {
    command.setPayload(notAMessage);
    const SessionMessage empty(command);
    expectFields(empty, {"", "", "", "", "", 1, 1}, notAMessage);
    EXPECT_EQ(empty.session, "");
  }

  // An object with a wrongly typed member is still an error, so the constructor throws.
  command.setPayload(R"({"type":5})");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { SessionMessage bad(command); }), "Type is not convertible to string");
}

TEST(GenerateUuidString, GivesDistinctVersion4IdsInLowerCase) {
  // The 4 opening the third group is the version, and 8, 9, a or b opening the fourth marks the
  // standard variant.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) {
    const std::string id = generateUuidString();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // A set keeps one copy of equal ids, so a single repeat would leave 9999.
  EXPECT_EQ(seen.size(), 10000u);
}
