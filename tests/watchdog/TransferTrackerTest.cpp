// The count of running API transfers from the transfer client's events, and the all-finished callback:
// when it runs, that it never runs for a finish the tracker did not see start, and that it runs
// outside the tracker's locks.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "modules/AppTransferProgressEvent.h"
#include "tests/support/LineCapture.h"
#include "tests/support/PollUntil.h"
#include "watchdog/TransferTracker.h"

namespace {

constexpr std::int32_t kStatus = AppTransferEventIdentifier::STATUS;
constexpr std::int32_t kEvent = AppTransferEventIdentifier::EVENT;

// Category and code together tell the tracker what happened; the type decides whether the transfer
// counts, and it is case-sensitive.
std::shared_ptr<AppTransferEvent> record(const std::string& id, std::int32_t category, std::uint32_t code,
                                         const std::string& type) {
  auto event = std::make_shared<AppTransferEvent>(TransferId(id), category);
  event->setCode(code);
  event->setTransferType(type);
  return event;
}
// A start is code 1 in the STATUS category; code 12 there leaves the count alone.
std::shared_ptr<AppTransferEvent> started(const std::string& id, const std::string& type = "API") {
  return record(id, kStatus, 1, type);
}
// A finish is code 6 in the EVENT category; the same code under ERROR or METADATA ends nothing.
std::shared_ptr<AppTransferEvent> finished(const std::string& id, const std::string& type = "API") {
  return record(id, kEvent, 6, type);
}

// A tracker whose callback runs are recorded instead of started, so that every count is exact.
struct Fixture {
  Fixture()
      : tracker([this](TransferTracker::Callback callback) {
          // Runs the callback inside handleEvent, on the test's own thread, so both counters can
          // be read as soon as the event has been handled.
          ++runs;
          callback();
        }) {
    // The lines about non-API transfers are written at trace level, so the log test needs this
    // setting.
    logger::get_logger("TransferTracker")->set_level(logger::trace);
  }
  void arm() {
    tracker.setAllFinishedCallback([this] { ++calls; });
  }
  int runs = 0;
  int calls = 0;
  // Declared last, so it is built after the counters its callbacks write to and destroyed before
  // them.
  TransferTracker tracker;
};

TEST(TransferTracker, CountsRunningApiTransfersAndCallsBackWhenTheLastEnds) {
  using Event = std::shared_ptr<AppTransferEventIdentifier>;
  struct Step {
    Event event;
    std::int32_t count;  // after the event
    int calls;           // callback runs so far
  };
  struct Scenario {
    const char* name;
    bool armed;
    std::vector<Step> steps;
  };
  // Running transfers are told apart by id, not merely counted. A finish of "9" beside the running
  // "1" keeps the count at 1, where a bare counter would drop to 0 and call back too early; "1"
  // started twice still needs just one finish.
  const Scenario scenarios[] = {
      {"two API transfers", true,
       {{started("1"), 1, 0}, {started("2"), 2, 0}, {finished("1"), 1, 0}, {finished("2"), 0, 1}}},
      {"a non-API transfer beside one", true,
       {{started("1"), 1, 0}, {started("ad", "AutoDelivery"), 1, 0}, {finished("ad", "AutoDelivery"), 1, 0},
        {finished("1"), 0, 1}}},
      {"a finish without a start", true, {{finished("9"), 0, 0}, {started("1"), 1, 0}, {finished("1"), 0, 1}}},
      {"a stray finish beside a running transfer", true, {{started("1"), 1, 0}, {finished("9"), 1, 0}}},
      {"\"api\" is not API", true, {{started("1", "api"), 0, 0}, {finished("1", "api"), 0, 0}}},
      {"a start reported twice", true, {{started("1"), 1, 0}, {started("1"), 1, 0}, {finished("1"), 0, 1}}},
      {"the callback stays registered", true,
       {{started("1"), 1, 0}, {finished("1"), 0, 1}, {started("2"), 1, 1}, {finished("2"), 0, 2}}},
      {"no callback set", false, {{started("1"), 1, 0}, {finished("1"), 0, 0}}},
      {"progress, error, metadata and other codes", true,
       {{started("1"), 1, 0},
        {std::make_shared<AppTransferProgressEvent>(TransferId("1")), 1, 0},
        {record("1", AppTransferEventIdentifier::ERROR, 6, "API"), 1, 0},
        {record("1", AppTransferEventIdentifier::METADATA, 6, "API"), 1, 0},
        {record("1", kStatus, 12, "API"), 1, 0},
        {record("1", kEvent, 0, "API"), 1, 0},
        {record("1", kEvent, 2, "API"), 1, 0}}},
  };
  for (const Scenario& scenario : scenarios) {
    Fixture fixture;
    if (scenario.armed) fixture.arm();
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
      fixture.tracker.handleEvent(scenario.steps[i].event);
      EXPECT_EQ(fixture.tracker.apiTransferCount(), scenario.steps[i].count) << scenario.name << ", step " << i;
      EXPECT_EQ(fixture.calls, scenario.steps[i].calls) << scenario.name << ", step " << i;
    }
  }
}

TEST(TransferTracker, ACallbackSetWhileNothingRunsWaitsForTheNextFinish) {
  Fixture fixture;
  fixture.arm();
  // Setting the callback at count 0 does not run it; it takes a finish that brings the count down
  // to 0.
  EXPECT_EQ(fixture.runs, 0);
  fixture.tracker.handleEvent(started("1"));
  fixture.tracker.handleEvent(finished("1"));
  EXPECT_EQ(fixture.runs, 1);
  fixture.tracker.clearAllFinishedCallback();
  fixture.tracker.handleEvent(started("2"));
  fixture.tracker.handleEvent(finished("2"));
  // Looks at runs rather than calls: once the callback is cleared, the runner is not even handed
  // an empty one.
  EXPECT_EQ(fixture.runs, 1);
}

TEST(TransferTracker, LogsEveryStepAndDropsAnUnknownCategory) {
  LineCapture capture;
  Fixture fixture;
  fixture.tracker.handleEvent(started("ad", "AutoDelivery"));
  fixture.tracker.handleEvent(started("1"));
  fixture.tracker.handleEvent(finished("ad", "AutoDelivery"));
  // "7" never started, so its finish leaves the total at 1 for "1", which is still running.
  fixture.tracker.handleEvent(finished("7"));
  fixture.tracker.handleEvent(finished("1"));
  // Category 7 has no handler, so the event must end in a log line and not in an exception.
  EXPECT_NO_THROW(fixture.tracker.handleEvent(record("1", 7, 1, "API")));
  const std::vector<std::string> expected = {
      "[TransferTracker-TRACE] Non-API transfer started. Total API transfers: 0",
      "[TransferTracker-DEBUG] API transfer started. Total API transfers: 1",
      "[TransferTracker-TRACE] Non-API transfer finished. Total API transfers: 1",
      "[TransferTracker-DEBUG] API transfer finished that was not seen starting, ID: 7. Total API transfers: 1",
      "[TransferTracker-DEBUG] API transfer finished. Total API transfers: 0",
      "[TransferTracker-DEBUG] Cannot find the handler for event category: unknown_category",
  };
  // Checks that each line is present, not the order in which they were written.
  for (const std::string& line : expected) EXPECT_TRUE(capture.hasLineEndingWith(line)) << line;
}

// The default runner: a thread of its own, with no lock of the tracker held, so the callback may use
// the tracker (the watchdog's clears itself there).
TEST(TransferTracker, TheCallbackRunsOnAThreadOfItsOwnOutsideTheTrackersLocks) {
  TransferTracker tracker;
  // Starts at -1, so a 0 can come only from the callback; atomic because that runs on another
  // thread.
  std::atomic<int> seenCount{-1};
  // Both calls go back into the tracker, so a lock held around the callback could block them and
  // leave seenCount at -1. The count read is already 0, as the finish is booked before the
  // callback runs.
  tracker.setAllFinishedCallback([&] {
    tracker.clearAllFinishedCallback();
    seenCount = tracker.apiTransferCount();
  });
  tracker.handleEvent(started("1"));
  tracker.handleEvent(finished("1"));
  // The wait is needed because handleEvent does not wait for the callback, which uses this test's
  // local variables by reference.
  EXPECT_TRUE(pollUntil([&] { return seenCount.load() == 0; }));
}

}  // namespace
