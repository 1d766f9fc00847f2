// The stand-in of a library transfer keeps the library's rules that the client's layers rely on: one
// delivery thread for all kinds in raising order, POST_TRANSFER_EVENT last, and no POST_TRANSFER_EVENT
// when the transfer is already cancelling as its run thread begins.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/ValidationException.h"
#include "tests/client_support/FakeTransfer.h"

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

TEST(FakeTransfer, CancellingBeforeTheRunThreadBeginsRaisesNoPostTransferEvent) {
  FakeTransfer fake;
  Seen seen;
  seen.attach(fake);
  fake.setRunScript({client_test::makeState(Plx::CONNECTING)});
  fake.holdRun();
  fake.start();
  EXPECT_EQ(fake.cancel(), 0);
  fake.releaseRun();
  fake.waitForCompletion();
  fake.drain();
  EXPECT_EQ(seen.items, (std::vector<std::string>{"state:1", "state:9"}));
  FakeTransfer idle;
  EXPECT_EQ(idle.cancel(), 0);
  EXPECT_EQ(idle.getState(), Plx::CANCELED);
}

}  // namespace
