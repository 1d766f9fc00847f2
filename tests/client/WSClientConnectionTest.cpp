// The local server's connection object: sends after the close, refused sends, the masked log forms
// and the line feed of every frame, a close waiting for a send in progress, the guarded session member.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <json/reader.h>

#include "client/WSClientConnection.h"
#include "modules/ISession.h"
#include "tests/client/FakeEndpoint.h"
#include "tests/support/Latch.h"
#include "tests/support/LineCapture.h"
#include "tests/support/JsonText.h"

using client::WSClientConnection;

namespace {

// Drives one connection object over a fake endpoint that records the texts it accepts for each
// handle, so every test can compare three things: what send or sendJson returned, what reached the
// endpoint, and what was logged. The fixture sets the connection's logger to trace, because the
// masking checks also read the line written for each send. The later tests build their own
// connection and use threads: one holds a send inside the endpoint while another thread closes,
// the other lets two threads compete for the session member.
Json::Value parse(const std::string& text) { return jsonOf(text); }

class WSClientConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { logger::get_logger("WSClientConnection")->set_level(logger::trace); }

  FakeEndpoint endpoint;
  ITextMessageEndpoint::Handle handle = endpoint.newHandle();
  WSClientConnection connection{endpoint, handle};
  LineCapture lines;
};

TEST_F(WSClientConnectionTest, SendsUntilMarkedClosedThenRefusesWithoutTouchingTheLibrary) {
  // A ready text goes out exactly as given, so the caller supplies the line feed here, while
  // sendJson adds its own.
  EXPECT_TRUE(connection.send("{\"type\":\"a\"}\n"));
  EXPECT_TRUE(connection.sendJson(parse(R"({"type":"b","n":1})")));
  connection.markClosed();
  EXPECT_FALSE(connection.send("late"));
  EXPECT_FALSE(connection.sendJson(parse(R"({"type":"c"})")));
  // Two texts remain after four calls: the refused ones never reached the endpoint. The writer
  // sorts keys, so {"type":"b","n":1} arrives with "n" first.
  EXPECT_EQ(endpoint.sent(handle), (std::vector<std::string>{"{\"type\":\"a\"}\n", "{\"n\":1,\"type\":\"b\"}\n"}));
  EXPECT_TRUE(lines.hasLineEndingWith("Connection is already closed"));
}

TEST_F(WSClientConnectionTest, EveryJsonTextIsOneCompactLineEndedByALineFeed) {
  // In the third value \n is a JSON escape, so the parsed text holds a real line feed that the
  // writer must escape again to keep the frame on one line.
  for (const char* value : {R"({"type":"session_event","state":"begun","_sid":"x"})", R"({"a":{"b":[1,2,{"c":"d"}]}})",
                            R"({"text":"two\nlines"})", "[]", "{}"}) {
    ASSERT_TRUE(connection.sendJson(parse(value)));
    const std::string text = endpoint.sent(handle).back();
    // The first line feed must also be the last character; one inside the text would be found
    // earlier and fail.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << value;
    EXPECT_EQ(parse(text), parse(value));
  }
}

TEST_F(WSClientConnectionTest, ARefusedSendIsLoggedMaskedWithTheLibrarysMessage) {
  endpoint.breakHandle(handle);
  EXPECT_FALSE(connection.sendJson(parse(R"({"type":"cmd","params":{"password":"hunter2"}})")));
  // The reason is built from the error code rather than written out, since its wording depends on
  // the platform's library.
  EXPECT_TRUE(lines.hasLineContaining(
      R"(WS client connection send failed for {"params":{"password":"******"},"type":"cmd"}, error message: )" +
      std::make_error_code(std::errc::broken_pipe).message()));
  for (const auto& line : lines.lines()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

TEST_F(WSClientConnectionTest, MaskForLog) {
  struct Case {
    const char* name;
    const char* value;
    const char* logged;
  };
  // The presence of "config" selects the fixed form, even with no "type". Unlisted fields such as
  // "further" and "other" are dropped, missing ones appear as "", and the keys show as masked even
  // when the message has none. A log level of 7 stays a number.
  const Case cases[] = {
      {"a configuration message keeps its selection and hides the keys",
       R"({"type":"config","further":"left out","config":{"api-key":"k1","log-level":7,
           "hot-folder":{"folder":"/in","access-key":"k2","other":"x"}}})",
       R"({"config":{"api-key":"******","hot-folder":{"access-key":"******","bucket":"","folder":"/in",)"
       R"("secret-key":"******","server":""},"log-level":7},"invalid_params":{},"type":"config"})"},
      {"a configuration message without a hot folder", R"({"config":{}})",
       R"({"config":{"api-key":"******","hot-folder":{"access-key":"******","bucket":"","folder":"",)"
       R"("secret-key":"******","server":""},"log-level":""},"invalid_params":{},"type":""})"},
      {"secrets inside the invalid parameters", R"({"config":{},"invalid_params":{"token":"t0k"},"type":"x"})",
       R"({"config":{"api-key":"******","hot-folder":{"access-key":"******","bucket":"","folder":"",)"
       R"("secret-key":"******","server":""},"log-level":""},"invalid_params":{"token":"******"},"type":"x"})"},
      {"any other message is kept whole", R"({"type":"transfer_event","transfer_id":"t1","code":5})",
       R"({"code":5,"transfer_id":"t1","type":"transfer_event"})"},
      {"but its secrets are masked, also inside a carried command text",
       R"({"type":"cmd","cmd":"rmtcmd","params":{"payload":"{\"cmdname\":\"create_transfer\",\"payload\":{\"password\":\"p4ss\"}}"}})",
       R"({"cmd":"rmtcmd","params":{"payload":"{\"cmdname\":\"create_transfer\",\"payload\":{\"password\":\"******\"}}"},"type":"cmd"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(connection.maskForLog(parse(c.value)), c.logged);  // one line, the writer's line feed left out
  }
}

TEST_F(WSClientConnectionTest, TheTraceLineOfASendIsMasked) {
  ASSERT_TRUE(connection.sendJson(parse(R"({"type":"cmd","params":{"apiKey":"s3cret"}})")));
  EXPECT_TRUE(lines.hasLineEndingWith(R"(sending msg: {"params":{"apiKey":"******"},"type":"cmd"})"));
  EXPECT_NE(endpoint.sent(handle).at(0).find("s3cret"), std::string::npos);  // the peer gets the real text
}

// An endpoint whose first send waits until the test lets it go.
class HeldEndpoint : public FakeEndpoint {
 public:
  std::error_code queueText(const Handle& connection, const std::string& text) override {
    // The exchange yields true to the first caller alone, so later sends go straight through and
    // cannot block the test.
    if (first_.exchange(false)) {
      entered.open();
      release.wait();
      // Set after the wait and before the text is recorded: a closer that reads true knows the
      // held send has been let go.
      returned = true;
    }
    return FakeEndpoint::queueText(connection, text);
  }
  Latch entered, release;
  std::atomic<bool> returned{false};

 private:
  std::atomic<bool> first_{true};
};

TEST(WSClientConnectionClose, MarkClosedWaitsForTheSendInProgress) {
  HeldEndpoint endpoint;
  const auto handle = endpoint.newHandle();
  WSClientConnection connection(endpoint, handle);
  std::thread sender([&] { EXPECT_TRUE(connection.send("first")); });
  // From here on the sender is inside queueText, past the connection's check for closed. Starting
  // the closer earlier could let the close win, and the first send would be refused.
  endpoint.entered.wait();
  std::atomic<bool> sendHadReturned{false};
  std::thread closer([&] {
    connection.markClosed();
    // Read directly after markClosed comes back. Had the close not waited for the held send, this
    // could still be false.
    sendHadReturned = endpoint.returned.load();
  });
  // Gives the closer a chance to reach markClosed while the send is held. The expectations hold in
  // either order.
  std::this_thread::yield();
  endpoint.release.open();
  sender.join();
  closer.join();
  EXPECT_TRUE(sendHadReturned);
  EXPECT_FALSE(connection.send("second"));
  EXPECT_EQ(endpoint.sent(handle), std::vector<std::string>{"first"});
}

struct NamedSession : ISession {
  // Counts the living sessions in the test's own counter, which must outlive every one of them.
  explicit NamedSession(std::atomic<int>& alive) : alive_(alive) { ++alive_; }
  ~NamedSession() override { --alive_; }
  SessionId id() const override { return SessionId("id"); }
  std::string name() const override { return "n"; }
  bool send(const Json::Value&) override { return true; }
  bool send(const std::string&) override { return true; }
  std::atomic<int>& alive_;
};

TEST(WSClientConnectionSession, TheMemberMayBeReplacedAndTakenFromTwoThreads) {
  FakeEndpoint endpoint;
  auto connection = std::make_shared<WSClientConnection>(endpoint, endpoint.newHandle());
  std::atomic<int> alive{0};
  auto replace = [&] {
    for (int i = 0; i < 2000; ++i) connection->setSession(std::make_shared<NamedSession>(alive));
  };
  auto take = [&] {
    for (int i = 0; i < 2000; ++i) {
      // May be null when no session is set at that moment. Holding the result keeps the session
      // alive through name(), even if the other thread replaces the member meanwhile.
      if (auto held = connection->session()) {
        EXPECT_EQ(held->name(), "n");
      }
      connection->takeSession();
    }
  };
  std::thread a(replace), b(take);
  a.join();
  b.join();
  // The last replacement may come after the last take and leave a session behind. It must go now:
  // the counter is declared after the connection and so destroyed first, and the session's
  // destructor still writes to it.
  connection->takeSession();
  EXPECT_EQ(alive.load(), 0);
  EXPECT_EQ(connection->session(), nullptr);
}

}  // namespace
