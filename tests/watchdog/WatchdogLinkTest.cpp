// The watchdog's link to the transfer client (connector, dispatcher, command channel) against a stand-in
// client on the project's link test server: the reconnect rhythm, the session, what each frame the
// client sends changes, the quit and the close, command requests with their answers and time-outs, and
// the stop.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/LineCapture.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/watchdog/StandInClient.h"
#include "watchdog/TransferTracker.h"
#include "watchdog/WSWatchdogMessageDispatcher.h"
#include "watchdog/WatchdogRemoteCmdChannel.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using watchdog_test::StandInClient;

// A port on which nothing listens.
std::uint16_t deadPort() {
  std::uint16_t port = 0;
  ::close(listenLoopback(1, port));
  return port;
}

class WatchdogLink : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"WSConnector", "WSWatchdogConnector", "WSWatchdogMessageDispatcher",
                             "WSConnectorMessageDispatcher", "CmdChannel"})
      logger::get_logger(name)->set_level(logger::trace);
  }
  void TearDown() override {
    if (link_) link_->stop();
    if (channel_) channel_->stop();
  }

  // The link as the watchdog makes it, with the test's tracker, channel (time-outs of 30 seconds of
  // 10 ms) and callbacks, started.
  void startLink(std::uint16_t port, std::chrono::milliseconds pause = 50ms) {
    link_ = std::make_shared<WSWatchdogMessageDispatcher>(folder_.environment);
    link_->connector()->setRetryPause(pause);
    link_->configure(port, "http://127.0.0.1:9/analytics");
    link_->setTransferEventHandler(tracker_);
    channel_ = std::make_shared<WatchdogRemoteCmdChannel>(link_, 30, 10ms);
    channel_->initialize();
    channel_->start();
    link_->setCommandChannel(channel_);
    link_->setQuitCallback([this] { ++quits_; });
    link_->setLinkClosedCallback([this] { ++closes_; });
    link_->start();
  }
  bool waitSession() {
    return pollUntil([&] { return link_->connector()->getStatus() == SESSION_IN_PROGRESS; });
  }
  // Sends an API transfer's event for `id` and waits until the tracker has it: every frame sent before
  // it has been handled then (frames are handled in arrival order).
  void sync(StandInClient& client, const std::string& id, bool start) {
    const std::int32_t before = tracker_->apiTransferCount();
    client.send(StandInClient::transferEvent(id, start ? "status" : "event", start ? 1 : 6, "API"));
    ASSERT_TRUE(pollUntil([&] { return tracker_->apiTransferCount() == before + (start ? 1 : -1); }));
  }
  // Sends a request and waits for its callback's response.
  std::shared_ptr<CommandResponse> request(const std::string& name) {
    auto request = std::make_shared<CommandRequest>();
    request->setCommandName(name);
    std::mutex mutex;
    std::shared_ptr<CommandResponse> answer;
    channel_->sendRequest(request, [&](std::shared_ptr<CommandResponse> response) {
      std::lock_guard<std::mutex> lock(mutex);
      answer = response;
    });
    pollUntil([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return answer != nullptr;
    });
    std::lock_guard<std::mutex> lock(mutex);
    return answer;
  }

  LineCapture capture_;
  watchdog_test::LinkFolder folder_;
  std::shared_ptr<TransferTracker> tracker_ = std::make_shared<TransferTracker>();
  std::shared_ptr<WSWatchdogMessageDispatcher> link_;
  std::shared_ptr<WatchdogRemoteCmdChannel> channel_;
  std::atomic<int> quits_{0};
  std::atomic<int> closes_{0};
};

// Attempts at a client that is not there yet come two pauses apart (6 s with the program's 3 s pause);
// the first connection is reported once and begins exactly one session.
TEST_F(WatchdogLink, ALateClientIsTriedEveryTwoPausesThenGetsOneSession) {
  const auto pause = 60ms;
  const std::uint16_t port = deadPort();
  startLink(port, pause);
  ASSERT_TRUE(pollUntil([&] { return capture_.countLinesContaining("agentCommState = FAILED_NOT_CONNECTED") >= 3; }));
  const std::vector<Clock::time_point> attempts = capture_.timesOf("agentCommState = CONNECTING");
  StandInClient client(port);
  ASSERT_TRUE(waitSession());

  ASSERT_GE(attempts.size(), 3u);
  for (std::size_t i = 1; i < attempts.size(); ++i) EXPECT_GE(attempts[i] - attempts[i - 1], 2 * pause) << i;
  EXPECT_EQ(capture_.countLinesContaining("[WSWatchdogConnector-INFO] Connected to the TessarinClient"), 1u);
  const std::vector<Json::Value> begins = client.frames("begin_session");
  ASSERT_EQ(begins.size(), 1u);
  EXPECT_EQ(WSConnector::toJsonText(begins[0]),
            "{\"_sid\":\"\",\"cmd\":\"begin_session\",\"params\":{\"session_name\":\"TessarinWatchdog\"},"
            "\"type\":\"cmd\"}\n");
  EXPECT_TRUE(capture_.hasLineContaining("Session established with TessarinClient"));
  EXPECT_EQ(link_->sessionId(), "s-1");
}

// "ended" is no session: the link stays BEGINNING_SESSION and frames keep the empty session id.
TEST_F(WatchdogLink, AnEndedSessionIsNotTakenOver) {
  StandInClient client(0, "ended");
  startLink(client.port());
  ASSERT_TRUE(pollUntil([&] { return !client.frames("begin_session").empty(); }));
  sync(client, "t1", true);
  EXPECT_EQ(link_->connector()->getStatus(), BEGINNING_SESSION);
  EXPECT_EQ(link_->sessionId(), "");
  request("maintenance_shutdown");  // answered by the time-out
  ASSERT_EQ(client.frames("rmtcmd").size(), 1u);
  EXPECT_EQ(client.frames("rmtcmd")[0]["_sid"].asString(), "");
}

// What each frame of the client changes, and that a frame that is no frame of the link reaches no
// callback and is never answered.
TEST_F(WatchdogLink, EachFrameReachesOnlyItsOwnHandler) {
  StandInClient client;
  startLink(client.port());
  ASSERT_TRUE(waitSession());
  CommandRequest fromClient;
  fromClient.setCommandName("create_transfer");
  Json::Value command;
  command["type"] = "rmtcmd";
  command["payload"] = fromClient.toJson();
  Json::Value objectPayload;
  objectPayload["type"] = "rmtcmd";
  objectPayload["payload"]["key"] = "secret-value";

  client.send(StandInClient::systemStatus("paused"));
  client.send(StandInClient::systemStatus("resumed"));
  Json::Value progress;
  progress["type"] = "transfer_progress_event";
  progress["transfer_id"] = "t1";
  client.send(progress);
  client.send(command);
  client.send(objectPayload);
  client.sendText("not json");
  client.sendText("{\"no\":\"type\"}");
  client.send(StandInClient::transferEvent("t1", "nonsense", 1, "API"));
  sync(client, "t1", true);
  sync(client, "t1", false);

  EXPECT_EQ(quits_, 0);
  EXPECT_EQ(closes_, 0);
  EXPECT_TRUE(client.frames("rmtresp").empty());
  EXPECT_TRUE(capture_.hasLineContaining(
      "Failed to handle websocket message: did not find the message handler for: transfer_progress_event"));
  EXPECT_TRUE(capture_.hasLineContaining("handling rmtcmd, msg:"));
  EXPECT_TRUE(capture_.hasLineContaining("[WSWatchdogMessageDispatcher-ERROR] Failed to handle command request: "));
  EXPECT_FALSE(capture_.hasLineContaining("secret-value"));
  // A frame that does not parse is described by its length and error position, never shown.
  EXPECT_TRUE(capture_.hasLineContaining("Failed to handle websocket message: invalid message: "));
  EXPECT_FALSE(capture_.hasLineContaining("invalid message: not json"));
  EXPECT_TRUE(capture_.hasLineContaining("Failed to handle websocket message: no type key in message: "));
  EXPECT_EQ(link_->connector()->getStatus(), SESSION_IN_PROGRESS);
}

// A close is reported to the link-closed callback and redialled at once; after the callback was
// removed only the redial happens.
TEST_F(WatchdogLink, ACloseIsReportedUntilTheCallbackIsRemovedAndAlwaysRedialled) {
  StandInClient client;
  startLink(client.port(), 5min);  // a redial seen at all was made without a pause
  ASSERT_TRUE(waitSession());
  client.closeAll();
  ASSERT_TRUE(pollUntil([&] { return client.frames("begin_session").size() == 2 && closes_ == 1; }));
  ASSERT_TRUE(waitSession());
  ASSERT_TRUE(pollUntil([&] { return client.server().closes() == 1; }));  // only the new connection is open

  link_->clearLinkClosedCallback();
  client.closeAll();
  ASSERT_TRUE(pollUntil([&] { return client.frames("begin_session").size() == 3; }));
  EXPECT_EQ(closes_, 1);
  EXPECT_EQ(capture_.countLinesContaining("Connected to the TessarinClient"), 1u);
}

// The quit frame removes the link-closed callback before the quit callback runs: the close that
// follows is part of the quit.
TEST_F(WatchdogLink, AQuitFrameRunsTheQuitCallbackAndTheCloseAfterItIsNoLostLink) {
  StandInClient client;
  startLink(client.port(), 5min);
  ASSERT_TRUE(waitSession());
  client.send(StandInClient::systemStatus("shut_down"));
  client.closeAll();
  ASSERT_TRUE(pollUntil([&] { return client.frames("begin_session").size() == 2; }));
  EXPECT_EQ(quits_, 1);
  EXPECT_EQ(closes_, 0);
  EXPECT_TRUE(capture_.hasLineContaining("[WSWatchdogMessageDispatcher-DEBUG] Got quit event"));
}

// A request goes as {"payload": envelope} with the watchdog's session name and the session id; its
// callback gets the client's answer whatever the status, or "timeout" when none comes.
TEST_F(WatchdogLink, RequestsCarryTheSessionAndGetTheirAnswerOrATimeout) {
  StandInClient client(0, "begun", [](const CommandRequest&) { return "error"; });
  startLink(client.port());
  ASSERT_TRUE(waitSession());
  const auto answered = request("maintenance_shutdown");
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->getStatus(), "error");

  ASSERT_EQ(client.frames("rmtcmd").size(), 1u);
  const Json::Value frame = client.frames("rmtcmd")[0];
  EXPECT_EQ(frame["_sid"].asString(), "s-1");
  EXPECT_EQ(frame["params"].getMemberNames(), std::vector<std::string>{"payload"});
  const CommandRequest sent = client.requests()[0];
  EXPECT_EQ(sent.getCommandId().size(), 36u);
  EXPECT_EQ(sent.getCommandId(), answered->getCommandId());
  EXPECT_EQ(sent.getCommandName(), "maintenance_shutdown");
  EXPECT_EQ(sent.getSessionName(), "TessarinWatchdog");
  EXPECT_EQ(sent.getPayload(), "");

  client.setScript([](const CommandRequest&) { return ""; });
  const auto start = Clock::now();
  const auto unanswered = request("maintenance_shutdown");
  ASSERT_TRUE(unanswered);
  EXPECT_EQ(unanswered->getStatus(), "timeout");
  EXPECT_GE(Clock::now() - start, 30 * 10ms);
}

// A stop while the client cannot be reached cuts the pause short; a second stop only says so.
TEST_F(WatchdogLink, StopWhileUnreachableEndsPromptlyAndOnlyOnce) {
  startLink(deadPort(), WSWatchdogConnector::kRetryPause);
  ASSERT_TRUE(pollUntil([&] { return capture_.hasLineContaining("agentCommState = FAILED_NOT_CONNECTED"); }));
  const auto start = Clock::now();
  link_->stop();
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(capture_.hasLineContaining("[WSWatchdogConnector-TRACE] all network threads stopped"));
  EXPECT_FALSE(capture_.hasLineContaining("network threads failed to stop"));
  EXPECT_TRUE(capture_.hasLineContaining("Joined _websocketThread"));
  EXPECT_TRUE(capture_.hasLineContaining("Joined _asioThread"));
  capture_.clear();
  link_->stop();
  EXPECT_TRUE(capture_.hasLineEndingWith("[WSWatchdogConnector-TRACE] already stopped"));
  EXPECT_EQ(capture_.lines().size(), 1u);
}

}  // namespace
