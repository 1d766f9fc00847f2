// The heartbeat channel against the stand-in, its heartbeats on a timer of the test's own: the period,
// stopping, leaving, failing rounds; and the times taken from the configured heartbeat.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "http/HttpClient.h"
#include "messaging/PubNubHeartbeatChannel.h"
#include "messaging/PubNubTiming.h"
#include "tests/messaging/PubNubFixtures.h"
#include "tests/messaging/Seen.h"
#include "tests/support/PollUntil.h"
#include "tests/support/PubNubStandIn.h"

using messaging::message;
using messaging::messaging_error;
using messaging::pub_nub_config;
using messaging::pub_nub_heartbeat_channel;
using Kind = PubNubStandIn::Kind;
using std::chrono::seconds;

namespace {

struct Beating {
  explicit Beating(std::int32_t heartbeat = 10) {
    config = standInConfig(standIn.serviceUrl(), "tok");
    config->heartbeat = heartbeat;
    channel = std::make_shared<pub_nub_heartbeat_channel>(config, client, beats, std::make_shared<TickTimer>());
    channel->set_error_handler(errors.handler());
  }
  std::size_t heartbeats() { return standIn.requests(Kind::heartbeat).size(); }

  PubNubStandIn standIn{seconds(30)};
  std::shared_ptr<rest::http_client> client = std::make_shared<rest::http_client>();
  std::shared_ptr<TickTimer> beats = std::make_shared<TickTimer>();
  Errors errors;
  Seen seen;
  std::shared_ptr<pub_nub_config> config;
  std::shared_ptr<pub_nub_heartbeat_channel> channel;
};

}  // namespace

// A heartbeat of 10 sends one request every 4 ticks, on one kept connection, with the channel's query.
TEST(PubNubHeartbeat, OneRequestPerPeriod) {
  Beating b;
  b.channel->start_heartbeat();
  b.channel->start_heartbeat();
  ASSERT_TRUE(b.beats->ticks(3));
  EXPECT_EQ(b.heartbeats(), 0u);
  ASSERT_TRUE(b.beats->tick());
  ASSERT_TRUE(b.standIn.waitForAnswers(Kind::heartbeat, 1));
  ASSERT_TRUE(b.beats->ticks(3));
  EXPECT_EQ(b.heartbeats(), 1u);
  ASSERT_TRUE(b.beats->tick());
  ASSERT_TRUE(b.standIn.waitForAnswers(Kind::heartbeat, 2));
  ASSERT_TRUE(b.beats->waitForRuns(3));
  EXPECT_EQ(b.beats->waits(), (std::vector<std::chrono::milliseconds>{seconds(4), seconds(4), seconds(4)}));
  for (const auto& request : b.standIn.requests(Kind::heartbeat)) {
    EXPECT_EQ(request.channel, "c1");
    EXPECT_EQ(request.query.at("heartbeat"), "10");
    EXPECT_EQ(request.query.at("auth"), "tok");
    EXPECT_EQ(request.query.at("uuid"), b.config->uuid);
  }
  EXPECT_EQ(b.standIn.connectionsOf(Kind::heartbeat), 1u);
  EXPECT_TRUE(b.errors.get().empty());
}

// The period from the configured heartbeat: half of it less one second, at least one second.
TEST(PubNubHeartbeat, PeriodOfTheConfiguredHeartbeat) {
  const struct {
    std::uint32_t heartbeat;
    seconds period;
  } cases[] = {{10, seconds(4)}, {60, seconds(29)}, {5, seconds(1)}, {3, seconds(1)}, {0, seconds(1)},
               {4294967294u, seconds(2147483646)}};
  for (const auto& c : cases) {
    Beating b(static_cast<std::int32_t>(c.heartbeat));
    b.channel->start_heartbeat();
    ASSERT_TRUE(b.beats->waitForRuns(1)) << c.heartbeat;
    EXPECT_EQ(b.beats->waits()[0], c.period) << c.heartbeat;
  }
}

// Without a configured heartbeat none is sent.
TEST(PubNubHeartbeat, NoneWithoutAConfiguredHeartbeat) {
  Beating b(static_cast<std::int32_t>(pub_nub_config::ALL_BITS));
  b.channel->start_heartbeat();
  EXPECT_FALSE(b.beats->waitForRuns(1, std::chrono::milliseconds(300)));
  b.channel.reset();
  EXPECT_EQ(b.heartbeats(), 0u);
}

// A stop during the wait sends nothing and returns at once, a second one is harmless, a start after it
// does nothing; the poll loop goes on and still delivers.
TEST(PubNubHeartbeat, StopDuringTheWait) {
  Beating b;
  b.channel->subscribe("upload", [&](message& m) { b.seen.add(m.content); });
  b.channel->start_listening();
  b.channel->start_heartbeat();
  ASSERT_TRUE(b.beats->waitForRuns(1));
  b.channel->stop_listening();
  b.channel->stop_listening();
  b.channel->start_heartbeat();
  EXPECT_FALSE(b.beats->waitForRuns(2, std::chrono::milliseconds(300)));
  ASSERT_TRUE(b.standIn.waitForHeldPolls(1));
  b.standIn.inject("c1", R"({"type":"request","context":"upload","content":"still"})");
  ASSERT_TRUE(pollUntil([&] { return b.seen.has("still"); }));
  b.channel.reset();
  EXPECT_EQ(b.heartbeats(), 0u);
}

// leave sends the leave request, without the heartbeat key, and the heartbeat goes on.
TEST(PubNubHeartbeat, LeaveWhileTheHeartbeatRuns) {
  Beating b;
  b.channel->start_heartbeat();
  ASSERT_TRUE(b.beats->waitForRuns(1));
  b.channel->leave();
  const auto leaves = b.standIn.requests(Kind::leave);
  ASSERT_EQ(leaves.size(), 1u);
  EXPECT_EQ(leaves[0].status, 200);
  EXPECT_EQ(leaves[0].channel, "c1");
  EXPECT_EQ(leaves[0].query.count("heartbeat"), 0u);
  EXPECT_EQ(leaves[0].query.at("auth"), "tok");
  ASSERT_TRUE(b.beats->ticks(4));
  ASSERT_TRUE(b.standIn.waitForAnswers(Kind::heartbeat, 1));
  EXPECT_TRUE(b.errors.get().empty());

  // A leave that fails is reported on the caller's thread.
  b.standIn.arm(Kind::leave, {403, "gone", false, {}, -1});
  b.channel->leave();
  ASSERT_EQ(b.errors.get().size(), 1u);
  EXPECT_EQ(b.errors.get()[0].text, "Authorization error, check auth tokengone");
}

// A round that fails is reported and the next round still sends.
TEST(PubNubHeartbeat, FailingRoundIsReportedAndTheNextOneRuns) {
  const struct {
    const char* name;
    bool timerThrows;
    const char* text;
  } cases[] = {
      {"refused", false, "Unexpected messaging service error: busy"},
      {"exception", true, "Unexpected messaging service error: timer broke"},
  };
  for (const auto& c : cases) {
    Beating b;
    if (c.timerThrows) {
      b.beats->failNext();
    } else {
      // All three attempts of the round's retry policy.
      b.standIn.arm(Kind::heartbeat, {500, "busy", false, {}, 3});
    }
    b.channel->start_heartbeat();
    if (!c.timerThrows) {
      ASSERT_TRUE(b.beats->ticks(4)) << c.name;
    }
    ASSERT_TRUE(b.errors.waitFor(1)) << c.name;
    EXPECT_EQ(b.errors.get()[0].type, messaging_error::OTHER_FAILURE) << c.name;
    EXPECT_EQ(b.errors.get()[0].text, c.text) << c.name;
    ASSERT_TRUE(b.beats->ticks(4)) << c.name;
    ASSERT_TRUE(b.standIn.waitForAnswers(Kind::heartbeat, c.timerThrows ? 1 : 4)) << c.name;
    EXPECT_EQ(b.standIn.requests(Kind::heartbeat).back().status, 200) << c.name;
  }
}

// An error callback that stops the heartbeat on the heartbeat thread only ends its loop; the join
// comes with the channel's end.
TEST(PubNubHeartbeat, StopFromTheErrorCallbackOnTheHeartbeatThread) {
  Beating b;
  b.standIn.arm(Kind::heartbeat, {500, "busy", false, {}, -1});
  std::atomic<int> calls{0};
  pub_nub_heartbeat_channel* channel = b.channel.get();
  b.channel->set_error_handler([channel, &calls](messaging_error&) {
    channel->stop_listening();
    ++calls;
  });
  b.channel->start_heartbeat();
  ASSERT_TRUE(b.beats->ticks(4));
  ASSERT_TRUE(pollUntil([&] { return calls == 1; }));
  EXPECT_FALSE(b.beats->waitForRuns(2, std::chrono::milliseconds(300)));
  b.channel.reset();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(b.heartbeats(), 3u);  // one round: the three attempts of its retry policy
}

// The times a configuration gives its publishes and heartbeats.
TEST(PubNubTiming, FromTheConfiguredHeartbeat) {
  using messaging::pub_nub_timing;
  const struct {
    std::uint32_t heartbeat;
    seconds publishTimeout;
    std::uint32_t retryDelayOfThreeAttempts;
    bool heartbeats;
  } cases[] = {
      {10, seconds(10), 3, true},
      {300, seconds(300), 100, true},
      {0, seconds(60), 0, true},  // 0 s would fail every publish at once
      {pub_nub_config::ALL_BITS, seconds(60), 100, false},
      {4294967294u, seconds(4294967294ll), 1431655764, true},
  };
  for (const auto& c : cases) {
    pub_nub_config config;
    config.heartbeat = static_cast<std::int32_t>(c.heartbeat);
    EXPECT_EQ(pub_nub_timing::publish_timeout(config), c.publishTimeout) << c.heartbeat;
    EXPECT_EQ(pub_nub_timing::retry_base_delay(config, 3), c.retryDelayOfThreeAttempts) << c.heartbeat;
    EXPECT_EQ(pub_nub_timing::heartbeat_period(config).has_value(), c.heartbeats) << c.heartbeat;
  }
}
