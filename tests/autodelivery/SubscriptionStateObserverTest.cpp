// The page's "getautodeliveryinfo" requests: waiting while the state is being settled, one reply per
// request, the reply's form, on the fake messaging provider.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/value.h>

#include "autodelivery/SubscriptionStateObserver.h"
#include "common/WindowsConfigChecker.h"
#include "messaging/SessionMessage.h"
#include "tests/autodelivery/WatchedFolderServices.h"
#include "tests/support/PollUntil.h"

using MessagingService::SessionMessage;

namespace {

// What the adapter would answer: a state and the configured subscriptions; or a lookup failure.
class StateSource {
 public:
  // Replaces both values under one lock, so a query never pairs a new state with old entries.
  // Leaving out the list empties it.
  void set(int state, std::vector<Json::Value> configured = {}) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = state;
    configured_ = std::move(configured);
  }
  void failLookups(bool fail) { failing_ = fail; }
  // The count rises before the failure check, so failed lookups are counted too. The caller's
  // vector is written only in the configured state and is otherwise left as it came.
  int query(std::vector<Json::Value>& configured) {
    ++queries;
    if (failing_) throw std::out_of_range("invalid map<K, T> key");
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == SubscriptionStateObserver::CONFIGURED) configured = configured_;
    return state_;
  }
  std::atomic<int> queries{0};

 private:
  std::mutex mutex_;
  // Starting out unsettled makes requests wait until a test calls set().
  int state_ = SubscriptionStateObserver::CONFIGURING;
  std::vector<Json::Value> configured_;
  std::atomic<bool> failing_{false};
};

Json::Value entry(const std::string& id, const std::string& email) {
  Json::Value value(Json::objectValue);
  value["autoDeliveryId"] = id;
  value["emailAddress"] = email;
  return value;
}

// Originator and session are derived from the message id (m-1 gives page-m-1 and session-m-1), so
// a reply that mixes up two requests shows.
SessionMessage request(const std::string& messageId) {
  SessionMessage message;
  message.type = "request";
  message.context = "getautodeliveryinfo";
  message.messageid = messageId;
  message.originator = "page-" + messageId;
  message.session = "session-" + messageId;
  message.content = "{}";
  return message;
}

class SubscriptionStateObserverTest : public ::testing::Test {
 protected:
  SubscriptionStateObserverTest() {
    observer = std::make_unique<SubscriptionStateObserver>(
        [this](std::vector<Json::Value>& configured) { return source.query(configured); });
    observer->subscribe();
  }

  // A page request arriving on the messaging provider.
  void ask(const std::string& messageId) { ASSERT_TRUE(services.provider.deliver(request(messageId))); }
  // Polls with a time limit, since a reply may be published after the call that caused it has
  // returned.
  bool repliesReach(std::size_t n) {
    return pollUntil([&] { return services.provider.published().size() >= n; });
  }
  // Waits for the replies already queued and drops the waiting requests.
  std::vector<SessionMessage> finish() {
    // Destroying the observer is what does the waiting, so the list returned is final. A test
    // cannot use the observer after this.
    observer.reset();
    return services.provider.published();
  }
  // Built from the same volume serial lookup plus the unique-id handed to the services below, so
  // the expected text fits whichever machine runs the test.
  std::string machineId() const { return WindowsConfigChecker().getVolumeSerial() + "-m7"; }

  WatchedFolderServices services{"{\"unique-id\": \"m7\"}"};
  StateSource source;
  // Declared last and so destroyed first: its callback reads the source, which must still exist at
  // that point.
  std::unique_ptr<SubscriptionStateObserver> observer;
};

TEST_F(SubscriptionStateObserverTest, RequestsWaitWhileConfiguringThenEachGetsOneReply) {
  ask("m-1");
  ask("m-2");
  EXPECT_TRUE(services.provider.published().empty());

  // One settled check has to answer both waiting requests. The second check finds none left, so
  // the final count stays at two rather than four.
  source.set(SubscriptionStateObserver::CONFIGURED, {entry("ad-1", "a@example.com")});
  observer->checkState();
  ASSERT_TRUE(repliesReach(2));
  observer->checkState();  // nobody waits any more
  const std::vector<SessionMessage> replies = finish();
  ASSERT_EQ(replies.size(), 2u);
  std::vector<std::string> answered;
  for (const SessionMessage& reply : replies) {
    answered.push_back(reply.messageid);
    EXPECT_EQ(reply.type, "response");
    EXPECT_EQ(reply.context, "getautodeliveryinfo");
    EXPECT_EQ(reply.originator, "page-" + reply.messageid);
    EXPECT_EQ(reply.session, "session-" + reply.messageid);
  }
  // Sorted first because the test does not depend on the order in which waiting requests are
  // answered.
  std::sort(answered.begin(), answered.end());
  EXPECT_EQ(answered, (std::vector<std::string>{"m-1", "m-2"}));
}

// The reply's content for each settled state, byte for byte.
TEST_F(SubscriptionStateObserverTest, RepliesOfTheSettledStates) {
  struct Case {
    const char* name;
    int state;
    std::vector<Json::Value> configured;
    std::string ids;
    const char* flag;
  };
  // The stale entry is set on the source but not handed out, because query() fills the list only
  // when configured. State 7 matches no expected state and is answered like an unconfigured one.
  const Case cases[] = {
      {"configured",
       SubscriptionStateObserver::CONFIGURED,
       {entry("ad-1", "a@example.com"), entry("ad-2", "b@example.com")},
       "[{\"autoDeliveryId\":\"ad-1\",\"emailAddress\":\"a@example.com\"},"
       "{\"autoDeliveryId\":\"ad-2\",\"emailAddress\":\"b@example.com\"}]",
       "true"},
      {"no token stored", SubscriptionStateObserver::NOT_CONFIGURED, {entry("stale", "s@example.com")}, "[]", "false"},
      {"unknown state", 7, {}, "[]", "false"},
  };
  // Published replies pile up across the cases, so the wait is for one more each time and the
  // newest is the last in the list. The third case waits for three.
  std::size_t replies = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    source.set(c.state, c.configured);
    ask(c.name);
    ASSERT_TRUE(repliesReach(++replies));
    const SessionMessage reply = services.provider.published().back();
    EXPECT_EQ(reply.messageid, c.name);
    // The content is compared as text, so key order, the string form of the configured flag and
    // the closing newline all count.
    EXPECT_EQ(reply.content, "{\"autodeliveryinfo\":{\"autoDeliveryIds\":" + c.ids + ",\"configured\":\"" + c.flag +
                                 "\",\"machineid\":\"" + machineId() + "\"},\"error\":null,\"status\":\"success\"}\n");
  }
  EXPECT_EQ(finish().size(), replies);
}

TEST_F(SubscriptionStateObserverTest, SettledChecksWithNobodyWaitingPublishNothing) {
  source.set(SubscriptionStateObserver::CONFIGURED, {entry("ad-1", "a@example.com")});
  observer->checkState();
  source.set(SubscriptionStateObserver::NOT_CONFIGURED);
  observer->checkState();
  // Each check asks the source once even when no request is waiting; only the publishing is left
  // out.
  EXPECT_EQ(source.queries, 2);
  EXPECT_TRUE(finish().empty());
}

TEST_F(SubscriptionStateObserverTest, FailedLookupLeavesTheRequestWaiting) {
  source.set(SubscriptionStateObserver::CONFIGURED);
  source.failLookups(true);
  // The lookup runs within the delivery, so its exception reaches the caller. The request was
  // already stored by then, which is why the later check can answer it without a second ask.
  EXPECT_THROW(ask("m-1"), std::out_of_range);
  EXPECT_TRUE(services.provider.published().empty());

  source.failLookups(false);
  observer->checkState();
  const std::vector<SessionMessage> replies = finish();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].messageid, "m-1");
}

// The source stays in its initial unsettled state, so m-1 is still waiting when the observer ends,
// and it must vanish without any reply.
TEST_F(SubscriptionStateObserverTest, WaitingRequestsAreDroppedWithTheObserver) {
  ask("m-1");
  observer->unsubscribe();
  EXPECT_FALSE(services.provider.subscribed("getautodeliveryinfo"));
  EXPECT_TRUE(finish().empty());
}

}  // namespace
