// The connector's message dispatcher: inbound frames to the handler of their type, outbound commands
// in posting order from one worker with the session id of the moment they leave.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "modules/WSConnectorMessageDispatcher.h"
#include "tests/support/LineCapture.h"
#include "tests/support/PollUntil.h"

namespace {

// Stands in for the connector by recording each command instead of sending it, so the queue, its
// worker and the routing can be tested without a connection.
class TestDispatcher : public WSConnectorMessageDispatcher {
 public:
  TestDispatcher() {
    registerHandler("session_event", [this](Json::Value& value) {
      std::lock_guard<std::mutex> lock(mutex_);
      handled_.push_back(value["state"].asString());
    });
    // Throws on purpose, to show that a failing handler ends in a log line and not in an exception
    // out of onMessage().
    registerHandler("boom", [](Json::Value&) { throw std::runtime_error("handler failed"); });
  }
  // The worker calls sendJson() on this class, which uses the members below. It must be stopped
  // here, before they are destroyed and the base destructor runs.
  ~TestDispatcher() override { stop(); }

  // Runs on the worker's thread while the test reads the list, hence the lock. The record joins
  // command and session id, as in "rmtcmd/sid-1".
  bool sendJson(const Json::Value& value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(value["cmd"].asString() + "/" + value["_sid"].asString());
    return true;
  }
  std::vector<std::string> sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  std::vector<std::string> handled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return handled_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
  std::vector<std::string> handled_;
};

}  // namespace

TEST(WSConnectorMessageDispatcher, SendsInPostingOrderWithTheSessionIdOfTheirDeparture) {
  TestDispatcher dispatcher;
  // Posted before start(), so it has to wait in the queue until there is a worker.
  dispatcher.post(AgentCommand("begin_session"));
  dispatcher.start();
  // The id may be set only after this command has left; otherwise it could go out with "sid-1"
  // instead of an empty id.
  ASSERT_TRUE(pollUntil([&] { return dispatcher.sent().size() == 1; }));
  EXPECT_EQ(dispatcher.sent()[0], "begin_session/");

  dispatcher.setSessionId("sid-1");
  for (const char* name : {"rmtcmd", "rmtresp", "end_session"}) dispatcher.post(AgentCommand(name));
  dispatcher.stop();
  // No polling is needed, because stop() returns only after the queue has been sent.
  EXPECT_EQ(dispatcher.sent(),
            (std::vector<std::string>{"begin_session/", "rmtcmd/sid-1", "rmtresp/sid-1", "end_session/sid-1"}));

  // A command posted after stop() is dropped, and a new start() does not bring it back: the count
  // stays at four.
  dispatcher.post(AgentCommand("interactive_request"));
  dispatcher.start();
  EXPECT_EQ(dispatcher.sent().size(), 4u);
}

TEST(WSConnectorMessageDispatcher, CommandsQueuedBeforeAStopRightAfterTheStartAreAllSent) {
  TestDispatcher dispatcher;
  for (const char* name : {"a", "b", "c"}) dispatcher.post(AgentCommand(name));
  dispatcher.start();
  // The worker may not have run at all by now, yet stop() must still let it send all three.
  dispatcher.stop();
  EXPECT_EQ(dispatcher.sent(), (std::vector<std::string>{"a/", "b/", "c/"}));
}

TEST(WSConnectorMessageDispatcher, InboundFramesReachTheirHandlerOrOneTraceLine) {
  LineCapture capture;
  logger::get_logger("WSConnectorMessageDispatcher")->set_level(logger::trace);
  TestDispatcher dispatcher;
  // Both forms of onMessage() are used, text here and a message object below. The trailing comment
  // shows that the parser accepts comments.
  dispatcher.onMessage("{\"type\":\"session_event\",\"state\":\"begun\"} // comment\n");
  auto message = std::make_shared<WSConnector::Message>();
  message->payload = "{\"type\":\"session_event\",\"state\":\"ended\"}";
  dispatcher.onMessage(message);
  EXPECT_EQ(dispatcher.handled(), (std::vector<std::string>{"begun", "ended"}));

  // Unreadable text is logged by size and position only, so a password in it stays out of the log.
  // The second text has 43 bytes, and its unclosed string opens at byte 35, after 24 bytes for the
  // first member and 11 for the next key. Readable frames are quoted with the token masked and
  // line breaks escaped, which keeps each report on one line.
  const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"not json", "invalid message: 8 bytes, not JSON at byte 0"},
      {"{\"type\":\"session_event\",\"password\":\"hunter2", "invalid message: 43 bytes, not JSON at byte 35"},
      {"{\"state\":1}", "no type key in message: {\"state\":1}"},
      {"[1,2]", "no type key in message: [1,2]"},
      {"{\"type\":\"rmtcmd\"}", "did not find the message handler for: rmtcmd"},
      {"{\"type\":\"a\\nb\"}", "did not find the message handler for: a\\nb"},
      {"{\"state\":\"\\n\",\"token\":\"t-1\"}", "no type key in message: {\"state\":\"\\n\",\"token\":\"******\"}"},
      {"{\"type\":[1]}", "Failed to handle websocket message: "},
      {"{\"type\":\"boom\"}", "handler failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Cleared for each text, so that the count of one below belongs to this case alone.
    capture.clear();
    dispatcher.onMessage(c.text);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_TRUE(capture.hasLineContaining(std::string("Failed to handle websocket message: ")));
    EXPECT_TRUE(capture.hasLineContaining(c.why)) << capture.lines()[0];
    EXPECT_FALSE(capture.hasLineContaining("hunter2"));
  }
  // Still the two from the start: none of the faulty frames got through to the recording handler.
  EXPECT_EQ(dispatcher.handled().size(), 2u);
}
