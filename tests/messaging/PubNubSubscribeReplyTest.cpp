// The reading of subscribe replies: messages, presence actions and the next time token, and the
// errors of replies that cannot be read.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messaging/PubNubSubscribeReply.h"

using messaging::pub_nub_subscribe_reply;

namespace {

struct Reading {
  std::vector<std::string> contexts;  // of the messages, in order
  std::vector<std::string> actions;
  std::string itemsError;  // "" when the items were read
  std::string token;
  std::string tokenError;  // "" when the token was read
};

Reading read(const std::string& body) {
  Reading r;
  const pub_nub_subscribe_reply reply(body);
  try {
    const auto contents = reply.items("c1-pnpres");
    for (const auto& m : contents.messages) r.contexts.push_back(m.context);
    r.actions = contents.presence_actions;
  } catch (const std::exception& e) {
    r.itemsError = e.what();
  }
  try {
    r.token = reply.time_token();
  } catch (const std::exception& e) {
    r.tokenError = e.what();
  }
  return r;
}

}  // namespace

TEST(PubNubSubscribeReply, ReadingTable) {
  using V = std::vector<std::string>;
  const struct {
    const char* body;
    V contexts;
    V actions;
    const char* itemsError;
    const char* token;
    const char* tokenError;
  } cases[] = {
      // Without element 2 every item is a message of the channel.
      {R"([[{"type":"request","context":"a"}],"T"])", {"a"}, {}, "", "T", ""},
      {R"([[{"action":"join"},{"context":"b"}],"T2","c1-pnpres,c1"])", {"b"}, {"join"}, "", "T2", ""},
      // The blank piece is dropped: the second item belongs to the presence channel.
      {R"([[{"context":"x"},{"action":"leave"}],"T3","c1, ,c1-pnpres"])", {"x"}, {"leave"}, "", "T3", ""},
      // Items past the end of the channel list are messages; a presence event without action gives "".
      {R"([[{},{"context":"y"},{"context":"z"}],"T4","c1-pnpres"])", {"y", "z"}, {""}, "", "T4", ""},
      // A presence name of another channel is a message of that name.
      {R"([[{"context":"w","action":"join"}],"T5","c2-pnpres"])", {"w"}, {}, "", "T5", ""},
      {R"([[],"16000000000000001"])", {}, {}, "", "16000000000000001", ""},
      {R"([[{"context":"n"}],123])", {"n"}, {}, "", "123", ""},
      {"/* a comment */ [[],\"T6\"]", {}, {}, "", "T6", ""},
      {R"(["not a list","T7"])", {}, {}, "", "T7", ""},
      {"{}", {}, {}, "", "", ""},
      {R"("text")", {}, {}, "", "", ""},
      {"null", {}, {}, "", "", "Unexpected json string in time token"},
      {R"([[{"context":"a"}]])", {"a"}, {}, "", "", "Unexpected json string in time token"},
      // One item of the wrong kind loses the whole reply; the token is still read.
      {R"([[{"context":"a"},5,{"context":"b"}],"T"])", {}, {}, "Invalid JSON format - message is not a JSON object", "T", ""},
      {R"([[{"context":7}],"T8"])", {}, {}, "Type is not convertible to string", "T8", ""},
      {R"([[{"action":{"x":1}}],"T9","c1-pnpres"])", {}, {}, "Type is not convertible to string", "T9", ""},
      {R"([[],["T"]])", {}, {}, "", "", "Type is not convertible to string"},
      {"not json", {}, {}, "Invalid json string form pubnub message.", "", "Invalid json string form time_token response."},
      {"", {}, {}, "Invalid json string form pubnub message.", "", "Invalid json string form time_token response."},
  };
  for (const auto& c : cases) {
    const Reading r = read(c.body);
    EXPECT_EQ(r.contexts, c.contexts) << c.body;
    EXPECT_EQ(r.actions, c.actions) << c.body;
    EXPECT_EQ(r.itemsError, c.itemsError) << c.body;
    EXPECT_EQ(r.token, c.token) << c.body;
    EXPECT_EQ(r.tokenError, c.tokenError) << c.body;
  }
}

// A message item is read in either wire form, whole fields and all.
TEST(PubNubSubscribeReply, MessagesKeepTheirFields) {
  const pub_nub_subscribe_reply reply(
      R"([[{"type":"REQUEST","context":"upload","messageid":"m1","originator":"page","currentpart":2,"totalparts":3,"content":"part"}],"T"])");
  const auto contents = reply.items("c1-pnpres");
  ASSERT_EQ(contents.messages.size(), 1u);
  const auto& m = contents.messages[0];
  EXPECT_EQ(m.type, "REQUEST");  // lower-casing is the channel's
  EXPECT_EQ(m.context, "upload");
  EXPECT_EQ(m.messageid, "m1");
  EXPECT_EQ(m.originator, "page");
  EXPECT_EQ(m.currentpart, 2);
  EXPECT_EQ(m.totalparts, 3);
  EXPECT_EQ(m.content, "part");
}
