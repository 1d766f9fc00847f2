// The channel over the remote messaging service against its stand-in: polling with time tokens,
// delivery, poll failures and their pauses, stopping, publishing.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/HttpClient.h"
#include "messaging/MultipartMessage.h"
#include "messaging/PubNubChannel.h"
#include "messaging/PubNubUri.h"
#include "tests/messaging/PubNubFixtures.h"
#include "tests/messaging/Seen.h"
#include "tests/support/PollUntil.h"
#include "tests/support/PubNubStandIn.h"

using messaging::message;
using messaging::messaging_error;
using messaging::pub_nub_channel;
using Kind = PubNubStandIn::Kind;

namespace {

std::string item(const std::string& type, const std::string& context, const std::string& content) {
  return R"({"type":")" + type + R"(","context":")" + context + R"(","messageid":"m","originator":"page","content":)" +
         content + "}";
}

// A stand-in that holds polls for long (the tests end them), a channel on it with a timer of the
// test's own for its pauses, and listeners of "upload" and of presence.
struct Listening {
  explicit Listening(const std::string& token = "") {
    config = standInConfig(standIn.serviceUrl(), token);
    channel = std::make_shared<pub_nub_channel>(config, client, pauses);
    channel->set_error_handler(errors.handler());
    channel->subscribe("upload", [this](message& m) { seen.add(m.type + ":" + m.content); });
    channel->subscribe_presence([this](messaging::presence_event& e) { seen.add("presence:" + e.action); });
  }
  std::vector<PubNubStandIn::Request> polls() { return standIn.requests(Kind::subscribe); }

  PubNubStandIn standIn{std::chrono::seconds(30)};
  std::shared_ptr<rest::http_client> client = std::make_shared<rest::http_client>();
  std::shared_ptr<TickTimer> pauses = std::make_shared<TickTimer>();
  // Before the channel: its listeners and error callback write here until it is gone.
  Errors errors;
  Seen seen;
  std::shared_ptr<messaging::pub_nub_config> config;
  std::shared_ptr<pub_nub_channel> channel;
};

}  // namespace

// The first poll carries "0", each next one the token of the reply before; requests of any letter
// case are delivered lower-cased, responses and events dropped, presence events reach the presence
// listener; the query carries the token and the identity unchanged.
TEST(PubNubChannelPolls, TokensDeliveryAndQuery) {
  Listening l("a+b/c=d&e");
  l.channel->start_listening();
  ASSERT_TRUE(l.standIn.waitForHeldPolls(1));
  l.standIn.inject("c1", item("response", "upload", "1"));
  l.standIn.inject("c1", item("event", "upload", "2"));
  l.standIn.inject("c1", item("REQUEST", "upload", "{\"n\":3}"));
  ASSERT_TRUE(pollUntil([&] { return l.seen.get().size() == 1; }));
  l.standIn.injectPresence("c1", "join");
  ASSERT_TRUE(pollUntil([&] { return l.seen.get().size() == 2; }));
  l.standIn.inject("c1", item("Request", "upload", "\"four\""));
  ASSERT_TRUE(pollUntil([&] { return l.seen.get().size() == 3; }));
  EXPECT_EQ(l.seen.get(), (std::vector<std::string>{"request:{\"n\":3}\n", "presence:join", "request:four"}));

  ASSERT_TRUE(l.standIn.waitForHeldPolls(1));
  const auto polls = l.polls();
  ASSERT_GE(polls.size(), 3u);
  EXPECT_EQ(polls[0].timeToken, "0");
  for (std::size_t i = 1; i < polls.size(); ++i) EXPECT_EQ(polls[i].timeToken, polls[i - 1].replyToken) << i;
  EXPECT_EQ(polls.back().timeToken, l.standIn.newestToken());
  for (const auto& poll : polls) {
    EXPECT_EQ(poll.channel, "c1,c1-pnpres");
    EXPECT_EQ(poll.query.at("auth"), "a+b/c=d&e");
    EXPECT_EQ(poll.query.at("uuid"), l.config->uuid);
    EXPECT_EQ(poll.query.at("pnsdk"), "Tessarin-Cpp-3.2.1");
    EXPECT_EQ(poll.query.at("heartbeat"), "10");
  }
  // Steady polling keeps its connection.
  EXPECT_EQ(l.standIn.connectionsOf(Kind::subscribe), 1u);
  EXPECT_TRUE(l.errors.get().empty());
}

// A poll that fails is reported, and the next one starts over from "0"; an unreadable reply delivers
// nothing of itself, is reported once and its token still leads on.
TEST(PubNubChannelPolls, FailedAndUnreadablePolls) {
  const std::string good = item("request", "upload", "\"lost\"");
  const struct {
    const char* name;
    PubNubStandIn::Fault fault;
    std::int32_t type;
    std::string text;  // the whole text, or its beginning when `prefixOnly`
    bool prefixOnly;
    std::string nextToken;
    bool paused;
  } cases[] = {
      {"403", {403, "nope", false, {}, 1}, messaging_error::AUTHORIZATION_REFUSED,
       "Authorization error, check auth tokennope", false, "0", true},
      {"500", {500, "boom", false, {}, 1}, messaging_error::OTHER_FAILURE, "Unexpected messaging service error: boom",
       false, "0", true},
      {"dropped", {0, "", true, {}, 1}, messaging_error::SERVICE_UNREACHABLE,
       "Error connecting to messaging service, check network connection", false, "0", true},
      {"an item of the wrong kind", {200, "[[" + good + ",5," + good + "],\"T\"]", false, {}, 1},
       messaging_error::MESSAGE_NOT_PROCESSED, "Unexpected error parsing messages: ", true, "T", false},
      {"no JSON", {200, "<html>", false, {}, 1}, messaging_error::MESSAGE_NOT_PROCESSED,
       "Unexpected error parsing messages: Invalid json string form pubnub message.", false, "", false},
  };
  for (const auto& c : cases) {
    Listening l;
    l.standIn.arm(Kind::subscribe, c.fault);
    l.channel->start_listening();
    ASSERT_TRUE(l.errors.waitFor(1)) << c.name;
    if (c.paused) {
      ASSERT_TRUE(l.pauses->tick()) << c.name;
    }
    ASSERT_TRUE(l.standIn.waitForRequests(Kind::subscribe, 2)) << c.name;
    EXPECT_EQ(l.polls()[1].timeToken, c.nextToken) << c.name;
    // A message after the failure still arrives, and it is the only one.
    ASSERT_TRUE(l.standIn.waitForHeldPolls(1)) << c.name;
    l.standIn.inject("c1", item("request", "upload", "\"after\""));
    ASSERT_TRUE(pollUntil([&] { return !l.seen.get().empty(); })) << c.name;
    l.channel.reset();  // joins the poll loop, and with it the deliveries
    EXPECT_EQ(l.seen.get(), std::vector<std::string>{"request:after"}) << c.name;
    const auto errors = l.errors.get();
    ASSERT_FALSE(errors.empty()) << c.name;
    EXPECT_EQ(errors[0].type, c.type) << c.name;
    if (c.prefixOnly) {
      EXPECT_EQ(errors[0].text.rfind(c.text, 0), 0u) << c.name << ": " << errors[0].text;
    } else {
      EXPECT_EQ(errors[0].text, c.text) << c.name;
    }
    // An unreadable token gives a second report.
    EXPECT_EQ(errors.size(), c.nextToken.empty() ? 2u : 1u) << c.name;
  }
}

// No service at all: type 0, and the pause before the next try.
TEST(PubNubChannelPolls, ServiceDown) {
  Listening l;
  l.standIn.stop();
  l.channel->start_listening();
  ASSERT_TRUE(l.errors.waitFor(1));
  EXPECT_EQ(l.errors.get()[0].type, messaging_error::SERVICE_UNREACHABLE);
  EXPECT_EQ(l.errors.get()[0].text, "Error connecting to messaging service, check network connection");
  ASSERT_TRUE(l.pauses->waitForRuns(1));
  EXPECT_EQ(l.pauses->waits()[0], std::chrono::seconds(1));
}

// A service that answers 500 at once gets one poll per pause, 1 s doubling to 30 s, so at most three
// polls in its first two seconds; a reply of 200 resets the pause; a stop ends a pause at once.
TEST(PubNubChannelPolls, FailingPollsPause) {
  Listening l;
  l.standIn.arm(Kind::subscribe, {500, "busy", false, {}, -1});
  l.channel->start_listening();
  ASSERT_TRUE(l.pauses->waitForRuns(1));
  EXPECT_EQ(l.polls().size(), 1u);
  ASSERT_TRUE(l.pauses->tick());  // 1 s
  ASSERT_TRUE(l.pauses->waitForRuns(2));
  EXPECT_EQ(l.polls().size(), 2u);
  ASSERT_TRUE(l.pauses->tick());  // 2 s: the second pause lasts until 3 s
  EXPECT_EQ(l.polls().size(), 2u);
  ASSERT_TRUE(l.pauses->tick());  // 3 s
  ASSERT_TRUE(l.pauses->waitForRuns(3));
  EXPECT_EQ(l.polls().size(), 3u);
  for (int i = 0; i < 4 + 8 + 16 + 30 + 30; ++i) ASSERT_TRUE(l.pauses->tick()) << i;
  ASSERT_TRUE(l.pauses->waitForRuns(8));
  using std::chrono::seconds;
  EXPECT_EQ(l.pauses->waits(), (std::vector<std::chrono::milliseconds>{seconds(1), seconds(2), seconds(4), seconds(8),
                                                                         seconds(16), seconds(30), seconds(30), seconds(30)}));
  EXPECT_EQ(l.errors.get().size(), 8u);

  // Success, then a failure again: the pause starts over at 1 s.
  l.standIn.disarm();
  ASSERT_TRUE(l.pauses->tick(seconds(30)));
  ASSERT_TRUE(l.standIn.waitForHeldPolls(1));
  l.standIn.arm(Kind::subscribe, {500, "busy", false, {}, 1});
  l.standIn.inject("c1", item("request", "upload", "1"));
  ASSERT_TRUE(l.pauses->waitForRuns(9));
  EXPECT_EQ(l.pauses->waits().back(), seconds(1));

  const std::size_t polls = l.polls().size();
  l.channel->stop_listening();  // during the pause
  EXPECT_EQ(l.polls().size(), polls);
}

// A stop while a poll is held cancels it: stop returns while the stand-in still holds the poll, and
// what the stand-in then answers is not delivered.
TEST(PubNubChannelStop, DuringABlockedPoll) {
  Listening l;
  l.channel->start_listening();
  ASSERT_TRUE(l.standIn.waitForHeldPolls(1));
  l.channel->stop_listening();
  const auto held = l.polls().back();
  EXPECT_NE(held.status, 200) << "the poll had been answered: stop waited for it";
  l.standIn.inject("c1", item("request", "upload", "\"late\""));
  ASSERT_TRUE(l.standIn.waitForHeldPolls(0));
  l.channel.reset();
  EXPECT_TRUE(l.seen.get().empty());
  EXPECT_TRUE(l.errors.get().empty());
}

// start_listening twice makes one poll loop; after a stop, start_listening makes none.
TEST(PubNubChannelStop, OneLoopAndNoneAfterAStop) {
  Listening l;
  l.channel->start_listening();
  l.channel->start_listening();
  ASSERT_TRUE(l.standIn.waitForHeldPolls(1));
  EXPECT_FALSE(l.standIn.waitForRequests(Kind::subscribe, 3, std::chrono::milliseconds(300)));
  EXPECT_EQ(l.polls().size(), 2u);
  l.channel->stop_listening();
  l.channel->start_listening();
  EXPECT_FALSE(l.standIn.waitForRequests(Kind::subscribe, 3, std::chrono::milliseconds(300)));
  EXPECT_EQ(l.polls().size(), 2u);
}

// An error callback that stops the channel on the poll thread only ends the loop (no exception, no
// wait for itself); the join comes with the channel's end. One that drops the last reference of the
// channel there leaves the loop to end on its own, touching nothing of the channel.
TEST(PubNubChannelStop, FromTheErrorCallbackOnThePollThread) {
  {
    Listening l;
    l.standIn.arm(Kind::subscribe, {500, "x", false, {}, -1});
    std::atomic<int> calls{0};
    pub_nub_channel* channel = l.channel.get();
    l.channel->set_error_handler([channel, &calls](messaging_error&) {
      channel->stop_listening();
      ++calls;
    });
    l.channel->start_listening();
    ASSERT_TRUE(pollUntil([&] { return calls == 1; }));
    EXPECT_FALSE(l.pauses->waitForRuns(1, std::chrono::milliseconds(300)));
    l.channel.reset();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(l.polls().size(), 1u);
  }
  {
    Listening l;
    l.standIn.arm(Kind::subscribe, {500, "x", false, {}, -1});
    std::atomic<bool> released{false};
    auto holder = std::make_shared<std::shared_ptr<pub_nub_channel>>(std::move(l.channel));
    (*holder)->set_error_handler([holder, &released](messaging_error&) {
      holder->reset();
      released = true;
    });
    auto channel = holder->get();
    channel->start_listening();
    ASSERT_TRUE(pollUntil([&] { return released.load(); }));
    EXPECT_FALSE(l.pauses->waitForRuns(1, std::chrono::milliseconds(300)));
    EXPECT_EQ(l.polls().size(), 1u);
  }
}

// Publishing: one publish in flight per channel whatever the threads, one kept connection, the message
// text arriving whole, also at a mebibyte.
TEST(PubNubChannelPublish, SerialOnOneConnection) {
  Listening l;
  l.standIn.arm(Kind::publish, {0, "", false, std::chrono::milliseconds(5), -1});
  auto publishTen = [&](const std::string& who) {
    for (int i = 0; i < 10; ++i) {
      messaging::multipart_message m;
      m.type = "response";
      m.context = "upload";
      m.content = who + std::to_string(i) + " +/=&?#%";
      l.channel->publish(m);
    }
  };
  std::thread a(publishTen, "a"), b(publishTen, "b");
  a.join();
  b.join();
  const auto publishes = l.standIn.requests(Kind::publish);
  ASSERT_EQ(publishes.size(), 20u);
  EXPECT_EQ(l.standIn.mostInFlight(Kind::publish), 1u);
  EXPECT_LE(l.standIn.connectionsOf(Kind::publish), 2u);
  for (const auto& p : publishes) {
    EXPECT_EQ(p.channel, "c1");
    EXPECT_EQ(p.status, 200);
    EXPECT_NE(p.message.find(" +/=&?#%\""), std::string::npos) << p.message;
  }
  EXPECT_TRUE(l.errors.get().empty());

  messaging::multipart_message big;
  big.type = "event";
  big.content = std::string(1 << 20, ' ');  // every byte encoded: a request line of 3 MiB
  l.channel->publish(big);
  const auto all = l.standIn.requests(Kind::publish);
  ASSERT_EQ(all.size(), 21u);
  EXPECT_EQ(all.back().status, 200);
  EXPECT_EQ(all.back().message, messaging::pub_nub_publish_uri::message_text(big));
  EXPECT_TRUE(l.errors.get().empty());
}

// A publish that fails is reported on the publisher's thread and returns; the next one goes ahead.
TEST(PubNubChannelPublish, FailuresAreReportedNotThrown) {
  const struct {
    PubNubStandIn::Fault fault;
    std::int32_t type;
    const char* text;
  } cases[] = {
      // Every attempt of the publish's retry policy meets the fault.
      {{403, "denied", false, {}, -1}, messaging_error::AUTHORIZATION_REFUSED, "Authorization error, check auth tokendenied"},
      {{500, "oops", false, {}, -1}, messaging_error::OTHER_FAILURE, "Unexpected messaging service error: oops"},
      {{0, "", true, {}, -1}, messaging_error::SERVICE_UNREACHABLE,
       "Error connecting to messaging service, check network connection"},
  };
  for (const auto& c : cases) {
    Listening l;
    l.standIn.arm(Kind::publish, c.fault);
    const auto publisher = std::this_thread::get_id();
    std::thread::id reportedOn;
    l.channel->set_error_handler([&](messaging_error& e) {
      reportedOn = std::this_thread::get_id();
      l.errors.handler()(e);
    });
    l.channel->publish(message());
    ASSERT_EQ(l.errors.get().size(), 1u) << c.text;
    EXPECT_EQ(l.errors.get()[0].type, c.type) << c.text;
    EXPECT_EQ(l.errors.get()[0].text, c.text);
    EXPECT_EQ(reportedOn, publisher);
    l.standIn.disarm();
    l.channel->publish(message());
    EXPECT_EQ(l.errors.get().size(), 1u) << c.text;
    EXPECT_EQ(l.standIn.requests(Kind::publish).back().status, 200) << c.text;
  }
}
