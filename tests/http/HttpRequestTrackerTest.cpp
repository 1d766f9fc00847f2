/*
 * Checks how HttpRequestTracker cancels requests and learns that they are gone. cancelAll cancels
 * the entries, then hands a drained future to the wait function given at construction; removing
 * the last live request makes that future ready. The fixture's wait function polls instead of
 * blocking, so the order of add, remove and cancelAll in a test decides whether the drain is seen
 * in time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "http/HttpClientModule.h"
#include "http/HttpRequest.h"
#include "http/HttpRequestTracker.h"
#include "http/RestCallType.h"

namespace {

// cancel only counts and does not take the request out of the tracker, so draining is left to the
// test's own remove calls.
struct CountingRequest : rest::http_request {
  CountingRequest() : rest::http_request(rest::url::fromString("http://127.0.0.1:1/"), nullptr) {}
  void cancel() override { ++cancels; }
  std::atomic<int> cancels{0};
};

// A tracker whose wait only looks whether the drain has happened, and counts how often it waited.
struct TrackerFixture : ::testing::Test {
  std::atomic<int> waits{0};
  HttpRequestTracker tracker{[this](std::future<bool>& drained) {
    ++waits;
    return drained.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }};
};

TEST_F(TrackerFixture, EmptyTrackerIsDrainedAtOnce) {
  // The wait function runs even with nothing to cancel; the future is ready by then.
  EXPECT_TRUE(tracker.cancelAll());
  EXPECT_EQ(waits, 1);
}

TEST_F(TrackerFixture, ExpiredEntriesDoNotHoldAShutdownUp) {
  {
    // The tracker does not keep the request alive: after this block both entries are expired, yet
    // size() still counts 2 until cancelAll drops them.
    auto gone = std::make_shared<CountingRequest>();
    tracker.add(gone);
    tracker.add(gone);
  }
  EXPECT_EQ(tracker.size(), 2u);
  EXPECT_TRUE(tracker.cancelAll());
  EXPECT_EQ(tracker.size(), 0u);
}

TEST_F(TrackerFixture, LiveRequestsAreCancelledAndTheWaitEndsWhenTheLastIsRemoved) {
  auto first = std::make_shared<CountingRequest>();
  auto second = std::make_shared<CountingRequest>();
  tracker.add(first);
  tracker.add(second);
  tracker.add(first);
  // A removal while cancelAll waits is what drains it: the wait sees it.
  HttpRequestTracker waiting([&](std::future<bool>& drained) {
    // Using waiting inside its own initializer works because this runs only within cancelAll,
    // after construction. With first gone, second still holds the drain back.
    waiting.remove(first);
    EXPECT_NE(drained.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    waiting.remove(second);
    return drained.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  waiting.add(first);
  waiting.add(second);
  EXPECT_TRUE(waiting.cancelAll());
  EXPECT_EQ(first->cancels, 1);
  EXPECT_EQ(second->cancels, 1);

  // Nothing removed in time: false, and the drained callback is gone afterwards.
  EXPECT_FALSE(tracker.cancelAll());
  // The waiting tracker cancelled each request once. This tracker holds first twice and second
  // once: 1 + 2 = 3 and 1 + 1 = 2.
  EXPECT_EQ(first->cancels, 3);  // one per entry
  EXPECT_EQ(second->cancels, 2);
  // The failed cancelAll kept its entries, and one remove call takes both entries of first.
  tracker.remove(first);
  tracker.remove(second);
  EXPECT_EQ(tracker.size(), 0u);
}

TEST_F(TrackerFixture, RemovalErasesDuplicatesAndExpiredEntriesOnly) {
  auto kept = std::make_shared<CountingRequest>();
  auto twice = std::make_shared<CountingRequest>();
  auto stranger = std::make_shared<CountingRequest>();
  tracker.add(kept);
  tracker.add(twice);
  tracker.add(std::make_shared<CountingRequest>());  // expires at once
  tracker.add(twice);
  // Of the four entries this drops both of twice and the expired one, leaving kept.
  tracker.remove(twice);
  EXPECT_EQ(tracker.size(), 1u);
  tracker.remove(stranger);  // never added
  EXPECT_EQ(tracker.size(), 1u);
  tracker.remove(std::weak_ptr<rest::http_request>());
  EXPECT_EQ(tracker.size(), 1u);
}

TEST_F(TrackerFixture, DrainedCallbackIsNotCalledWhileLiveEntriesRemain) {
  auto live = std::make_shared<CountingRequest>();
  tracker.add(live);
  int drained = 0;
  tracker.cancelPending([&] { ++drained; });
  EXPECT_EQ(drained, 0);
  // The temporary lives until the statement ends, so this removes a live request that was never
  // added; the callback must not fire for it.
  tracker.remove(std::make_shared<CountingRequest>());
  EXPECT_EQ(drained, 0);
  tracker.remove(live);
  EXPECT_EQ(drained, 1);
}

TEST(HttpRequestTrackerDefault, WaitsOnTheRealClockOnlyWhenSomethingIsAlive) {
  HttpRequestTracker tracker;
  // The request dies with this statement, so only an expired entry is left and the default wait
  // must end promptly.
  tracker.add(std::make_shared<CountingRequest>());
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(tracker.cancelAll());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// 0 and 16 are the ends of the named range; their neighbours -1 and 17 get the fallback text.
TEST(RestCallTypeNames, TableAndUnknownValues) {
  EXPECT_EQ(HttpClient::callTypeName(TRANSFER_MANIFEST), "TRANSFER MANIFEST");
  EXPECT_EQ(HttpClient::callTypeName(0), "DOWNLOAD UPDATE FILE");
  EXPECT_EQ(HttpClient::callTypeName(11), "TRANSFER STATUS EVENT: STARTED");
  EXPECT_EQ(HttpClient::callTypeName(16), "TECL");
  EXPECT_EQ(HttpClient::callTypeName(17), "UNKNOWN REST CALL TYPE");
  EXPECT_EQ(HttpClient::callTypeName(-1), "UNKNOWN REST CALL TYPE");
}

}  // namespace
