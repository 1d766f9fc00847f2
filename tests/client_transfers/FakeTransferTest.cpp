// The stand-in of a library transfer keeps the library's rules that the client's layers rely on: one
// delivery thread for all kinds in raising order, POST_TRANSFER_EVENT last, a cancel that waits for the
// run thread of a started transfer, and no POST_TRANSFER_EVENT for one cancelled before its start.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/ValidationException.h"
#include "tests/client_support/FakeTransfer.h"
#include "tests/support/PollUntil.h"

using client_test::FakeTransfer;

namespace {

// Every notification as "<kind>:<number>", and whether all came on the fake's delivery thread.
struct Seen {
  void attach(FakeTransfer& fake) {
    fake.addEventHandler([&](const auto& n) { add(fake, "event:" + std::to_string(n->getEventType())); });
    fake.addStateHandler([&](const auto& n) { add(fake, "state:" + std::to_string(n->getState())); });
    fake.addProgressHandler([&](const auto& n) { add(fake, "progress:" + std::to_string(n->getBytesTransferred())); });
    fake.addErrorHandler([&](const auto& n) { add(fake, "error:" + std::to_string(n->getErrorType())); });
  }
  void add(FakeTransfer& fake, const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    items.push_back(what);
    if (!fake.isDeliveryThread()) offThread = true;
  }
  std::mutex mutex;
  std::vector<std::string> items;
  bool offThread = false;
};

TEST(FakeTransfer, ARunDeliversItsScriptThenTheFinalStateThenPostTransferLast) {
  FakeTransfer fake;
  Seen seen;
  seen.attach(fake);
  fake.setRunScript({client_test::makeState(Plx::CONNECTING), client_test::makeProgress(5, 10),
                     client_test::makeError(Plx::CONNECTION_FAILURE, "x"),
                     client_test::makeEvent(Plx::PRE_FILE_EVENT)});
  client_test::RunEnding ending;
  ending.state = Plx::FAILED;
  fake.setRunEnding(ending);
  EXPECT_EQ(fake.start(), 0);
  EXPECT_THROW(fake.start(), Plx::ValidationException);
  fake.waitForCompletion();
  fake.drain();
  EXPECT_EQ(seen.items, (std::vector<std::string>{"state:1", "state:2", "progress:5", "error:7", "event:2", "state:10",
                                                  "event:6"}));
  EXPECT_FALSE(seen.offThread);
  EXPECT_EQ(fake.getState(), Plx::FAILED);
  EXPECT_EQ(fake.cancel(), 1);
}

// The end of a run as the notifications show it: POST_TRANSFER_EVENT once and last, right after a
// final state (CANCELED, or COMPLETED when the cancel came too late), and no state after that one.
void expectEnd(const std::vector<std::string>& items) {
  ASSERT_GE(items.size(), 3u);
  EXPECT_EQ(items.front(), "state:1");
  EXPECT_EQ(std::count(items.begin(), items.end(), "event:6"), 1);
  EXPECT_EQ(items.back(), "event:6");
  const std::string last = items[items.size() - 2];
  EXPECT_TRUE(last == "state:11" || last == "state:12") << last;
}

// As the library's: a cancel of a started transfer waits for its run thread, so the run always ends
// with its final state and POST_TRANSFER_EVENT; only a transfer cancelled before its start raises no
// end.
TEST(FakeTransfer, OnlyATransferCancelledBeforeItsStartRaisesNoPostTransferEvent) {
  FakeTransfer fake;
  Seen seen;
  seen.attach(fake);
  fake.setRunScript({client_test::makeState(Plx::CONNECTING)});
  fake.holdRun();
  fake.start();
  auto cancelled = std::async(std::launch::async, [&] { return fake.cancel(); });
  ASSERT_TRUE(pollUntil([&] { return fake.callCount("cancel") == 1; }));  // before the run thread began
  fake.releaseRun();
  cancelled.get();
  fake.waitForCompletion();
  fake.drain();
  expectEnd(seen.items);
  EXPECT_EQ(fake.cancel(), 1);

  FakeTransfer idle;
  Seen idleSeen;
  idleSeen.attach(idle);
  EXPECT_EQ(idle.cancel(), 0);
  EXPECT_EQ(idle.getState(), Plx::CANCELED);
  idle.start();
  idle.waitForCompletion();
  idle.drain();
  EXPECT_EQ(idleSeen.items, (std::vector<std::string>{"state:11"}));
}

// A cancel that meets the end of the run never moves the transfer out of its final state.
TEST(FakeTransfer, ACancelRacingTheEndLeavesTheFinalStateLast) {
  for (int round = 0; round < 50; ++round) {
    FakeTransfer fake;
    Seen seen;
    seen.attach(fake);
    fake.start();
    fake.cancel();
    fake.waitForCompletion();
    fake.drain();
    expectEnd(seen.items);
  }
}

}  // namespace
