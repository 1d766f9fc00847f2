/*
 * Drives a WebSocketChannel over a fake browser connection, where frame() plays the page,
 * socketClosed() plays the end of the websocket, and calls() and sent() show what the channel did.
 * Frames pass through the channel's queue to listeners that note them in a Seen, so the tests poll
 * before they compare. Where a test must show that something did not arrive, it sends a later
 * event and waits for that one, relying on delivery in order. The tests follow the channel's life
 * from filtering frames and carrying parts to closing, stopping and destruction.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "messaging/EncryptMessageChannel.h"
#include "messaging/MultipartMessage.h"
#include "messaging/SplitMessageChannel.h"
#include "messaging/WebSocketChannel.h"
#include "tests/messaging/FakeBrowserConnection.h"
#include "tests/messaging/Seen.h"
#include "tests/support/JsonText.h"
#include "tests/support/LineCapture.h"
#include "tests/support/PollUntil.h"

using MessagingService::WebSocketChannel;
using messaging::message;

namespace {

// A channel over a fake connection, listening, with listeners of "upload", "download" and "presence"
// (a message context) and a presence listener.
struct Listening {
  Listening() : connection(std::make_shared<FakeBrowserConnection>()), channel(std::make_unique<WebSocketChannel>(connection)) {
    // Message contexts are noted as "presence:" and presence events as "presence event:", so a
    // page's message that uses the context name "presence" can be told from a real event.
    for (const char* context : {"upload", "download", "presence"})
      channel->subscribe(context, [this, context](message& m) { seen.add(std::string(context) + ":" + m.content); });
    channel->subscribe_presence([this](messaging::presence_event& e) { seen.add("presence event:" + e.action); });
    // Listening starts last, so that the first frame already finds its listeners.
    channel->start_listening();
  }
  std::shared_ptr<FakeBrowserConnection> connection;
  std::unique_ptr<WebSocketChannel> channel;
  Seen seen;
};

}  // namespace

TEST(WebSocketChannel, OnlyRequestsReachTheListenersOfTheirContextAndNoFrameEndsTheSession) {
  logger::get_logger("WebSocketChannel")->set_level(logger::debug);
  LineCapture capture;
  Listening l;
  // String content reaches a listener as it is, other content as compact JSON text with a line
  // feed at its end, and missing content as "null" and a line feed. `reasonLogged` marks JSON that
  // cannot be read as a message; text that is not JSON, and messages that are not requests, leave
  // no such line.
  const struct {
    const char* frame;
    const char* reaches;  // nullptr: nobody
    bool reasonLogged;
  } cases[] = {
      {R"({"type":"request","context":"upload","content":{"a":1}})", "upload:{\"a\":1}\n", false},
      {R"({"type":"request","context":"download","content":"part text"})", "download:part text", false},
      {R"({"type":"event","context":"upload"})", nullptr, false},
      {R"({"type":"response","context":"upload"})", nullptr, false},
      {R"({"type":"Request","context":"upload"})", nullptr, false},
      {R"({"context":"upload"})", nullptr, false},
      {"not JSON at all", nullptr, false},
      {"", nullptr, false},
      {"[1]", nullptr, true},
      {"5", nullptr, true},
      {R"({"type":"request","context":5})", nullptr, true},
      {R"({"type":"request","context":"upload","currentpart":"x"})", nullptr, true},
      {R"({"type":"request","context":"presence"})", "presence:null\n", false},  // never a presence event
  };
  // A true result means the connection goes on, and even unreadable frames must give it.
  for (const auto& c : cases) EXPECT_TRUE(l.connection->frame(c.frame)) << c.frame;
  // This last frame is the marker: once it has arrived, all frames before it have been handled, so
  // a missing entry means a dropped frame and not a slow one.
  l.connection->frame(R"({"type":"request","context":"upload","content":"end"})");
  ASSERT_TRUE(pollUntil([&] { return l.seen.has("upload:end"); }));

  std::vector<std::string> expected;
  for (const auto& c : cases)
    if (c.reaches) expected.push_back(c.reaches);
  expected.push_back("upload:end");
  EXPECT_EQ(l.seen.get(), expected);

  EXPECT_FALSE(l.connection->closed());
  // Just the two callbacks were set; no frame made the channel close the connection or mark it
  // closed.
  EXPECT_EQ(l.connection->calls(), (std::vector<std::string>{"setOnMessage", "setOnClose"}));
  std::size_t dropped = 0;
  for (const auto& line : capture.lines()) {
    if (line.find("frame dropped, it is not a message: ") == std::string::npos) continue;
    ++dropped;
    EXPECT_NE(line.find("**msg redacted**"), std::string::npos) << line;
    // The "x" is the bad currentpart of one of the frames; the logged reason must not quote what
    // the page sent.
    EXPECT_EQ(line.find("\"x\""), std::string::npos) << line;
  }
  std::size_t logged = 0;
  for (const auto& c : cases) logged += c.reasonLogged ? 1 : 0;
  EXPECT_EQ(dropped, logged);
  logger::get_logger("WebSocketChannel")->set_level(logger::error);
}

TEST(WebSocketChannel, AStackOverTheChannelCarriesPartsBothWays) {
  auto connection = std::make_shared<FakeBrowserConnection>();
  auto bottom = std::make_shared<WebSocketChannel>(connection);
  // Mode "NONE" leaves the content readable, so the frames show the cut at 4 bytes directly.
  messaging::encrypt_message_channel top(std::make_shared<messaging::split_message_channel>(bottom, 4), "NONE", "");
  Seen seen;
  top.subscribe("upload", [&](message& m) { seen.add(m.messageid + "=" + m.content); });
  top.start_listening();

  message out;
  out.type = "event";
  out.context = "upload";
  out.messageid = "m-1";
  out.content = R"({"a":1})";
  top.publish(out);
  const auto frames = connection->sent();
  ASSERT_EQ(frames.size(), 2u);
  // The whole text is compared: JsonCpp writes an object's keys in sorted order, and the compact
  // text ends with a line feed.
  EXPECT_EQ(frames[0],
            R"({"content":"{\"a\"","context":"upload","currentpart":1,"messageid":"m-1","originator":"","totalparts":2,"type":"event"})"
            "\n");
  EXPECT_EQ(jsonOf(frames[1])["content"].asString(), ":1}");

  // The page's parts, the second first, in the part form.
  connection->frame(R"({"type":"request","context":"upload","messageid":"p-1","currentpart":2,"totalparts":2,"content":"\"b\"}"})");
  // This piece has 5 bytes although the channel cuts at 4: the maximum limits what is sent, not
  // what is received.
  connection->frame(R"({"type":"request","context":"upload","messageid":"p-1","currentpart":1,"totalparts":2,"content":"{\"a\":"})");
  ASSERT_TRUE(pollUntil([&] { return !seen.get().empty(); }));
  EXPECT_EQ(seen.get(), std::vector<std::string>{"p-1={\"a\":\"b\"}"});
}

TEST(WebSocketChannel, EachCloseOfTheConnectionDeliversOneLeave) {
  Listening l;
  l.connection->socketClosed();
  l.connection->socketClosed();  // a second report of the same close
  // Closing does not remove the frame callback, so this frame still arrives. It is queued after
  // both close reports, so a second leave would show up before it.
  l.connection->frame(R"({"type":"request","context":"upload","content":"after"})");
  ASSERT_TRUE(pollUntil([&] { return l.seen.has("upload:after"); }));
  EXPECT_EQ(l.seen.get(), (std::vector<std::string>{"presence event:leave", "upload:after"}));
}

TEST(WebSocketChannel, AfterStopListeningFramesReachNobody) {
  Listening l;
  l.channel->stop_listening();
  EXPECT_EQ(l.connection->calls().back(), "markClosed");
  EXPECT_TRUE(l.connection->socketOpen()) << "stopping does not end the websocket";
  // The connection refuses the frame once it is marked closed, even though its socket is still
  // open.
  EXPECT_FALSE(l.connection->frame(R"({"type":"request","context":"upload","content":"late"})"));
  // The worker still runs: the close of the websocket still arrives, after anything queued before it.
  l.connection->socketClosed();
  ASSERT_TRUE(pollUntil([&] { return !l.seen.get().empty(); }));
  EXPECT_EQ(l.seen.get(), std::vector<std::string>{"presence event:leave"});
}

TEST(WebSocketChannel, ADestroyedChannelClosesTheWebsocketAndIsNeverCalledAgain) {
  Listening l;
  // A frame callback as a server's call under way holds it while the channel goes.
  const auto held = l.connection->heldFrameCallback();
  l.channel.reset();

  const auto calls = l.connection->calls();
  // The range below starts four before the end, so fewer calls must stop the test here.
  ASSERT_GE(calls.size(), 4u);
  // The callbacks are cleared before the close, so that closing cannot call back into a channel
  // that is being destroyed.
  EXPECT_EQ(std::vector<std::string>(calls.end() - 4, calls.end()),
            (std::vector<std::string>{"markClosed", "clearOnMessage", "clearOnClose", "close"}));
  EXPECT_FALSE(l.connection->socketOpen());

  // Nothing of the channel runs any more (AddressSanitizer would see a call into the freed channel).
  held(R"({"type":"request","context":"upload","content":"late"})");
  EXPECT_FALSE(l.connection->frame(R"({"type":"request","context":"upload","content":"late"})"));
  l.connection->socketClosed();
  // `seen` outlives the channel, so an empty record also shows that the channel's own close
  // delivered no leave.
  EXPECT_TRUE(l.seen.get().empty());

  EXPECT_THROW(WebSocketChannel(nullptr), std::invalid_argument);
}
