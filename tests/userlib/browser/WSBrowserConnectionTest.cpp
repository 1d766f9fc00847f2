// The browser connection over a fake endpoint: the handshake's state table, what is sent and
// logged, the relay of an established session, and closes from other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/IVersionChecker.h"
#include "config/JsonValueHelper.h"
#include "tests/support/LineCapture.h"
#include "tests/userlib/browser/FakeBrowserEndpoint.h"
#include "userlib/browser/WSBrowserConnection.h"

namespace {

using Close = FakeBrowserEndpoint::Close;
using State = BrowserSessionState;

// "splitSize" also serves as a mark: the table searches the log for it to find out whether a frame
// was written there.
const std::string kAck = R"({"sessionid":"s-1","apiVersion":"1.6","provider":"websocket","splitSize":2048})";
// The content is spliced in as raw JSON, so a case can pass an object, an array, a number or
// quoted text: "5" gives a frame ending in "content":5}.
std::string ackAckAck(const std::string& content) {
  return R"({"originator":"page","messageid":"m-2","type":"event","context":"ackackack","content":)" + content + "}";
}
const std::string kAckAckAck = ackAckAck(R"({"provider":"websocket","encryptionInfo":{"key":"k1","iv":"v1"}})");
// The ending of log lines about a refused or unreadable frame, with a fixed text in place of the
// frame.
const std::string kRedacted = ", message: \"**msg redacted**\"";

// Drives one connection by handing it frames directly, and reads the results from the fake
// endpoint, which records texts and closes per handle, from the counters of the callbacks and from
// the captured log. No socket is involved.
class WSBrowserConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lets the connection's lines of every level through, since tests look for them in the
    // capture.
    logger::get_logger("WSBrowserConnection")->set_level(logger::trace);
    reset();
  }

  // A new endpoint and connection, wired as the server wires them.
  void reset() {
    // With a new endpoint and handle, the recorded texts and closes start out empty; the table
    // calls this before each of its rows.
    endpoint = std::make_shared<FakeBrowserEndpoint>();
    handle = endpoint->newHandle();
    connection = std::make_shared<WSBrowserConnection>(endpoint, handle);
    established = 0;
    errors = 0;
    sameHandle = true;
    throwOnMessage = false;
    relayed.clear();
    // As the server does: a completed handshake loses the on-established and on-error callbacks.
    connection->setOnEstablished([this](const WSBrowserConnection::Handle& called) {
      ++established;
      // Handles are compared by owner: if neither orders before the other, they belong to the same
      // object. The first operand keeps an earlier mismatch from being overwritten by a later
      // match.
      sameHandle = sameHandle && !called.owner_before(handle) && !handle.owner_before(called);
      // Clears the callback that is running at this moment, so the connection has to stand that.
      // With on-error cleared as well, a failure after the handshake no longer counts in `errors`.
      connection->clearOnEstablished();
      connection->clearOnError();
    });
    connection->setOnError([this](const WSBrowserConnection::Handle&) { ++errors; });
    connection->setOnMessage([this](const std::string& text) {
      // Recorded before the throw, so the text that made the callback fail still shows up as
      // relayed.
      relayed.push_back(text);
      // The line break in the text lets the table check that exception texts are escaped before
      // they reach the log.
      if (throwOnMessage) throw std::runtime_error("boom\nforged line");
    });
  }

  // The session-active frames among the sent texts.
  int sessionActiveFrames() {
    // Each comparison adds 0 or 1.
    int count = 0;
    for (const std::string& text : endpoint->sent(handle)) count += text.find("\"session-active\"") != std::string::npos;
    return count;
  }

  std::shared_ptr<FakeBrowserEndpoint> endpoint;
  WSBrowserConnection::Handle handle;
  std::shared_ptr<WSBrowserConnection> connection;
  int established = 0;
  int errors = 0;
  bool sameHandle = true;
  bool throwOnMessage = false;
  std::vector<std::string> relayed;
  LineCapture lines;
};

// Each row feeds its frames to a new connection and states everything that may be seen afterwards:
// state, texts sent, callbacks, relayed texts, closes and log endings.
TEST_F(WSBrowserConnectionTest, FollowsTheHandshakeTable) {
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    State state;
    int sessionActive;
    int errors;
    int established;
    std::vector<std::string> relayed;
    std::vector<Close> closes;
    std::vector<std::string> lineEndings;
    bool throwOnMessage = false;
  };
  // The session is blank here because no Ack has been accepted yet; in the next line the id is
  // known from the valid Ack before it.
  const std::string invalidAck = "Invalid Ack message in session: " + kRedacted;
  const std::string invalidAckAckAck = "Invalid AckAckAck message in session: s-1" + kRedacted;
  const std::string failedBefore = "connection error in session: , error: \"**msg redacted**\"";
  const std::string failedAfterAck = "connection error in session: s-1, error: \"**msg redacted**\"";
  // Expected in one row alone, where the on-message callback throws. A failed handshake calls
  // on-error and requests no close from the endpoint; once the handshake is complete that callback
  // is gone, and the connection closes the websocket itself.
  const Close sessionFailed{1011, "session failed"};
  // In the last row "bad" closes the connection and counts one error. The valid Ack and AckAckAck
  // after it change nothing: no session-active frame, no second error, nothing relayed.
  const Case cases[] = {
      {"a valid Ack", {kAck}, State::ACK_SENT, 1, 0, 0, {}, {}, {"got ACK from TAPI session: s-1, version: 1.6"}},
      {"provider pubnub", {R"({"sessionid":"s-1","apiVersion":"1.6","provider":"pubnub"})"}, State::CLOSED, 0, 1, 0, {}, {},
       {invalidAck, failedBefore}},
      {"provider in other letter case", {R"({"sessionid":"s-1","apiVersion":"1.6","provider":"Websocket"})"},
       State::CLOSED, 0, 1, 0, {}, {}, {invalidAck}},
      {"no apiVersion", {R"({"sessionid":"s-1","provider":"websocket"})"}, State::CLOSED, 0, 1, 0, {}, {}, {invalidAck}},
      {"a numeric sessionid", {R"({"sessionid":7,"apiVersion":"1.6","provider":"websocket"})"}, State::CLOSED, 0, 1, 0,
       {}, {}, {invalidAck}},
      {"text that is no JSON", {"hello"}, State::CLOSED, 0, 1, 0, {}, {},
       {"could not parse message in session: " + kRedacted, invalidAck}},
      {"a JSON array", {"[1,2]"}, State::CLOSED, 0, 1, 0, {}, {}, {invalidAck}},
      {"Ack, then a valid AckAckAck", {kAck, kAckAckAck}, State::ESTABLISHED, 1, 0, 1, {}, {},
       {"got ACKACKACK from TAPI session: s-1"}},
      {"an AckAckAck with a null encryptionInfo", {kAck, ackAckAck(R"({"provider":"websocket","encryptionInfo":null})")},
       State::ESTABLISHED, 1, 0, 1, {}, {}, {}},
      {"a second Ack", {kAck, kAck}, State::CLOSED, 1, 1, 0, {}, {}, {invalidAckAckAck, failedAfterAck}},
      {"an AckAckAck without encryptionInfo", {kAck, ackAckAck(R"({"provider":"websocket"})")}, State::CLOSED, 1, 1, 0,
       {}, {}, {invalidAckAckAck}},
      {"encryptionInfo as text", {kAck, ackAckAck(R"({"provider":"websocket","encryptionInfo":"k"})")}, State::CLOSED,
       1, 1, 0, {}, {}, {invalidAckAckAck}},
      {"an AckAckAck of another provider", {kAck, ackAckAck(R"({"provider":"pubnub","encryptionInfo":{}})")},
       State::CLOSED, 1, 1, 0, {}, {}, {invalidAckAckAck}},
      {"content a number", {kAck, ackAckAck("5")}, State::CLOSED, 1, 1, 0, {}, {}, {invalidAckAckAck}},
      {"content an array", {kAck, ackAckAck("[1]")}, State::CLOSED, 1, 1, 0, {}, {}, {invalidAckAckAck}},
      {"content text that is no JSON", {kAck, ackAckAck(R"("not json")")}, State::CLOSED, 1, 1, 0, {}, {},
       {invalidAckAckAck}},
      {"content text of a JSON number", {kAck, ackAckAck(R"("42")")}, State::CLOSED, 1, 1, 0, {}, {}, {invalidAckAckAck}},
      {"an AckAckAck whose type is a number", {kAck, R"({"type":3,"content":{"provider":"websocket","encryptionInfo":{}}})"},
       State::CLOSED, 1, 1, 0, {}, {}, {invalidAckAckAck}},
      {"established: text that is no JSON is relayed as it came", {kAck, kAckAckAck, "not json {", "{\"a\": 1}"},
       State::ESTABLISHED, 1, 0, 1, {"not json {", "{\"a\": 1}"}, {}, {"could not parse message in session: s-1" + kRedacted}},
      {"established: an on-message callback that throws", {kAck, kAckAckAck, "x", "y"}, State::CLOSED, 1, 0, 1, {"x"},
       {sessionFailed},
       {"exception thrown when handling message in session: s-1, error: \"boom\\nforged line\"" + kRedacted,
        failedAfterAck},
       true},
      {"closed: later frames are ignored", {"bad", kAck, kAckAckAck, "z"}, State::CLOSED, 0, 1, 0, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    throwOnMessage = c.throwOnMessage;
    lines.clear();
    // The frames go in without a look at the state in between, so rows can also show what happens
    // to frames after a failure.
    for (const std::string& frame : c.frames) connection->onMessage(frame);
    EXPECT_EQ(connection->getState(), c.state);
    EXPECT_EQ(sessionActiveFrames(), c.sessionActive);
    // The total equals the number of session-active frames, so the connection sent nothing else.
    EXPECT_EQ(endpoint->sent(handle).size(), static_cast<std::size_t>(c.sessionActive));
    EXPECT_EQ(errors, c.errors);
    EXPECT_EQ(established, c.established);
    EXPECT_TRUE(sameHandle);
    EXPECT_EQ(relayed, c.relayed);
    EXPECT_EQ(endpoint->closes(handle), c.closes);
    for (const std::string& ending : c.lineEndings) EXPECT_TRUE(lines.hasLineEndingWith(ending)) << ending;
    for (const std::string& line : lines.lines()) {
      EXPECT_EQ(line.find("splitSize"), std::string::npos) << line;  // no frame in the log
      EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    }
    // The id is set exactly when the Ack was accepted, and it survives a later failure: after a
    // second Ack the connection is CLOSED but still names "s-1".
    EXPECT_EQ(connection->sessionId(), c.sessionActive == 1 ? "s-1" : "");
  }
}

TEST_F(WSBrowserConnectionTest, TheSessionActiveFrameAndTheSessionInformation) {
  connection->onMessage(kAck);
  const std::vector<std::string> sent = endpoint->sent(handle);
  ASSERT_EQ(sent.size(), 1u);
  const std::string& frame = sent.front();
  ASSERT_FALSE(frame.empty());
  EXPECT_EQ(frame.back(), '\n');
  // The first line break is the last character, so a frame is one line and its end can be found by
  // the break.
  EXPECT_EQ(frame.find('\n'), frame.size() - 1);
  EXPECT_EQ(frame.find(' '), std::string::npos);
  Json::Value value;
  ASSERT_TRUE(JsonValueHelper::parseText(frame, value, false));
  EXPECT_EQ(value["type"], "event");
  EXPECT_EQ(value["context"], "session-active");
  EXPECT_EQ(value["originator"], "tessarin-app");
  EXPECT_EQ(value["messageid"].asString().size(), 36u);
  EXPECT_EQ(value["currentpart"], 1);
  EXPECT_EQ(value["totalparts"], 1);
  ASSERT_TRUE(value["content"].isObject());
  EXPECT_EQ(value["content"]["app_api_version"], "1.6");
  EXPECT_EQ(value["content"]["app_encryption"], "AES-256-CBC");
  EXPECT_EQ(value["content"]["app_version"], createVersionChecker()->getCurrentVersion());
  // Together with the three members checked above, this rules out any further one in the content.
  EXPECT_EQ(value["content"].size(), 3u);

  Json::Value ack;
  ASSERT_TRUE(JsonValueHelper::parseText(kAck, ack, false));
  // After the Ack, the session information is the Ack itself, including members the handshake does
  // not check, such as "splitSize".
  EXPECT_EQ(connection->sessionInfo(), ack);
  connection->onMessage(kAckAckAck);
  // From the AckAckAck, "encryptionInfo" is added to the Ack; its envelope, such as "messageid",
  // must not get in.
  ack["encryptionInfo"]["key"] = "k1";
  ack["encryptionInfo"]["iv"] = "v1";
  EXPECT_EQ(connection->sessionInfo(), ack);
  EXPECT_EQ(connection->sessionId(), "s-1");
}

TEST_F(WSBrowserConnectionTest, SendsSkipOnceClosedAndReportRefusedFrames) {
  // Sent before any Ack: sending depends on the connection not being closed, not on a completed
  // handshake.
  EXPECT_TRUE(connection->sendJson(Json::Value(Json::objectValue)));
  Json::Value one;
  // The space inside the name must survive, while the writer adds none of its own around the
  // colon.
  one["a b"] = 1;
  EXPECT_TRUE(connection->sendJson(one));
  EXPECT_EQ(endpoint->sent(handle), (std::vector<std::string>{"{}\n", "{\"a b\":1}\n"}));

  // From here on the endpoint refuses the handle's frames, and the connection has to report that
  // through its return value and a log line.
  endpoint->breakHandle(handle);
  EXPECT_FALSE(connection->send("x"));
  EXPECT_TRUE(lines.hasLineEndingWith("sending message failed in session: , message: \"Broken pipe\""));
  EXPECT_FALSE(connection->isClosed());  // a refused send changes no state

  connection->markClosed();
  lines.clear();
  EXPECT_FALSE(connection->sendJson(one));
  EXPECT_FALSE(connection->send("x"));
  EXPECT_TRUE(lines.hasLineEndingWith("Skip sending message in session: ; Connection is already closed"));
  // Still the two frames from the beginning: neither the refused send nor the skipped ones were
  // recorded.
  EXPECT_EQ(endpoint->sent(handle).size(), 2u);
  EXPECT_TRUE(endpoint->closes(handle).empty());  // marking closed leaves the websocket open

  // Closing still reaches the endpoint after markClosed, so the closed state must not make close()
  // return early.
  connection->close();
  EXPECT_EQ(endpoint->closes(handle), (std::vector<Close>{{1000, "session ended"}}));
}

TEST_F(WSBrowserConnectionTest, PageTextsInLogLinesHaveTheirControlCharactersEscaped) {
  // In this raw string \n and \r are JSON escapes, which the parser turns into real control
  // characters. The log has to escape them again, or the id would start a line of its own.
  connection->onMessage(R"({"sessionid":"s\n2024-01-01 forged","apiVersion":"1\r6","provider":"websocket"})");
  EXPECT_TRUE(lines.hasLineEndingWith("got ACK from TAPI session: s\\n2024-01-01 forged, version: 1\\r6"));
  // Not a valid AckAckAck, so the id is logged a second time, now through the error line.
  connection->onMessage("second frame");
  EXPECT_TRUE(lines.hasLineEndingWith("Invalid AckAckAck message in session: s\\n2024-01-01 forged" + kRedacted));
  for (const std::string& line : lines.lines()) EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
  EXPECT_EQ(connection->sessionId(), "s\n2024-01-01 forged");  // kept as the page sent it
}

TEST_F(WSBrowserConnectionTest, AnAckWhoseSessionIdIsHeldElsewhereIsRefused) {
  std::vector<std::string> claimed;
  // Stands in for the server's check of the id and answers that another connection has it.
  connection->setSessionClaim([&](const std::string& id) {
    claimed.push_back(id);
    return false;
  });
  connection->onMessage(kAck);
  EXPECT_EQ(claimed, std::vector<std::string>{"s-1"});
  EXPECT_TRUE(connection->isClosed());
  EXPECT_EQ(errors, 1);
  // The claim has to be asked before the session-active frame goes out; otherwise the page would
  // be told of a session it does not get.
  EXPECT_TRUE(endpoint->sent(handle).empty());
  EXPECT_TRUE(lines.hasLineEndingWith(
      "Refused Ack in session: s-1: another connection holds this session id" + kRedacted));
  // The refused id is named in the log, yet this connection does not count as its holder.
  EXPECT_FALSE(connection->holdsSession("s-1"));

  // Claimed: taken, and held from then on.
  auto other = std::make_shared<WSBrowserConnection>(endpoint, endpoint->newHandle());
  other->setSessionClaim([](const std::string&) { return true; });
  // Before its Ack the connection has an empty id, which must not match a question for the empty
  // id.
  EXPECT_FALSE(other->holdsSession(""));
  other->onMessage(kAck);
  EXPECT_TRUE(other->holdsSession("s-1"));
  EXPECT_FALSE(other->holdsSession("s-2"));
  other->markClosed();
  // Closing gives the id up, though the websocket itself has not been closed.
  EXPECT_FALSE(other->holdsSession("s-1"));
}

TEST_F(WSBrowserConnectionTest, ACloseFromAnotherThreadDuringTheAckLeavesItClosed) {
  // The close comes after the session-active frame went out and before the Ack's handling ended.
  endpoint->setQueueHook([this](const std::string&) { std::thread([this] { connection->markClosed(); }).join(); });
  // The hook waits for the closing thread while the frame is being queued. If the connection kept
  // a lock over the queueing that markClosed needs too, this call would never return.
  connection->onMessage(kAck);
  EXPECT_TRUE(connection->isClosed());
  EXPECT_EQ(sessionActiveFrames(), 1);
  // A valid AckAckAck after the close must not bring the session back to life.
  connection->onMessage(kAckAckAck);
  EXPECT_EQ(established, 0);

  // Racing closes: whatever the order, the end is CLOSED, and nothing is sent after a close that
  // came before the frame's check.
  endpoint->setQueueHook(nullptr);
  for (int round = 0; round < 200; ++round) {
    // Its own handle keeps the frames of each round apart.
    auto racing = std::make_shared<WSBrowserConnection>(endpoint, endpoint->newHandle());
    std::atomic<bool> go{false};
    std::thread closer([&] {
      // Spins until the flag is set, so that the close and the Ack start as close together as
      // possible and the order varies over the rounds.
      while (!go.load()) {
      }
      racing->markClosed();
    });
    go = true;
    racing->onMessage(kAck);
    closer.join();
    EXPECT_TRUE(racing->isClosed());
    // No frame if the close came first, one if the Ack's handling got past its check before it.
    EXPECT_LE(endpoint->sent(racing->handle()).size(), 1u);
  }
}

TEST_F(WSBrowserConnectionTest, CallbacksMayBeClearedFromInsideAndOnCloseReportsTheSocket) {
  int closes = 0;
  connection->setOnClose([&] {
    ++closes;
    connection->clearOnClose();
  });
  // The second call finds the callback cleared by the first, so the count stays at one.
  connection->onClose();
  connection->onClose();
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(connection->isAwaitingAck());  // the websocket's close changes no state

  // The handshake still completes after the two onClose calls, since they left the state waiting
  // for an Ack.
  connection->onMessage(kAck);
  connection->onMessage(kAckAckAck);
  // Replaces the callback from reset() and removes itself on its first text.
  connection->setOnMessage([&](const std::string& text) {
    relayed.push_back(text);
    connection->clearOnMessage();
  });
  connection->onMessage("1");
  connection->onMessage("2");
  EXPECT_EQ(relayed, std::vector<std::string>{"1"});
  // The text "2" had no callback to go to; it is dropped without an error and the session stays
  // established.
  EXPECT_TRUE(connection->isEstablished());
}

}  // namespace
