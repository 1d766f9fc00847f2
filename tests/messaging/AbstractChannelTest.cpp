/*
 * Drives a TestChannel, alone or beneath a split_message_channel, by feeding it messages and
 * presence events and comparing what the listeners recorded. Deliveries run later on the channel's
 * worker thread, so a test drains the channel, stops it or polls a flag before it reads the
 * results. Error reports take another path: the callback runs inside report_error, on the thread
 * that called it. Latches fix the order where a test depends on what is queued or still running at
 * a given moment.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/TaskPool.h"
#include "messaging/ReleaseOffDeliveryThread.h"
#include "messaging/SplitMessageChannel.h"
#include "tests/messaging/TestChannel.h"
#include "tests/messaging/Seen.h"
#include "tests/support/Latch.h"
#include "tests/support/LineCapture.h"
#include "tests/support/PollUntil.h"

using messaging::message;
using messaging::messaging_error;
using messaging::presence_event;

namespace {

// Sets just the two fields most tests need. The context is what a delivery is matched against the
// subscription key with; the remaining fields keep their defaults.
message withContext(const std::string& context, const std::string& content = "{}") {
  message m;
  m.context = context;
  m.content = content;
  return m;
}

}  // namespace

TEST(AbstractChannel, ListenersOfAContextRunInSubscriptionOrderEachWithItsOwnCopy) {
  TestChannel channel;
  Seen seen;
  channel.subscribe("upload", [&](message& m) {
    seen.add("first " + m.content);
    // Changes the first listener's message: the second must still record "a" and "b", which it
    // could not if both were handed the same object.
    m.content = "changed";
  });
  channel.subscribe("upload", [&](message& m) { seen.add("second " + m.content); });
  channel.subscribe("download", [&](message& m) { seen.add("download " + m.content); });
  channel.receive(withContext("upload", "a"));
  channel.receive(withContext("upload", "b"));
  // Nobody subscribed to this context, so the message must leave no trace in the record.
  channel.receive(withContext("elsewhere", "c"));
  ASSERT_TRUE(channel.drain());
  EXPECT_EQ(seen.get(), (std::vector<std::string>{"first a", "second a", "first b", "second b"}));
}

TEST(AbstractChannel, AnUnsubscribedListenerGetsNothingMore) {
  TestChannel channel;
  Seen seen;
  const auto first = channel.subscribe("upload", [&](message&) { seen.add("first"); });
  const auto second = channel.subscribe("upload", [&](message&) { seen.add("second"); });
  // Ids count up from 0 in subscription order, so 0 is a real listener's id and cannot stand for
  // "none".
  EXPECT_EQ(first.id, 0);
  EXPECT_EQ(second.id, 1);
  EXPECT_EQ(second.key, "upload");
  channel.unsubscribe(first);
  channel.unsubscribe(first);                // twice: harmless
  channel.unsubscribe({second.id, "other"});  // the id under another key: nothing
  channel.unsubscribe({});                   // the default names nobody
  channel.receive(withContext("upload"));
  ASSERT_TRUE(channel.drain());
  EXPECT_EQ(seen.get(), std::vector<std::string>{"second"});
  // A null callback is refused when it is subscribed, before any delivery could try to call it.
  EXPECT_THROW(channel.subscribe("upload", nullptr), std::invalid_argument);
}

TEST(AbstractChannel, ErrorsGoToTheCurrentCallbackOnTheReportingThread) {
  TestChannel channel;
  channel.report_error({2, "nobody listens"});  // no callback: nothing happens

  std::vector<std::string> reports;
  std::thread::id reportedOn;
  channel.set_error_handler([&](messaging_error& e) {
    reports.push_back(std::to_string(e.type) + " " + e.text);
    reportedOn = std::this_thread::get_id();
    e.text = "changed";  // its own copy
  });
  const messaging_error error{messaging_error::MESSAGE_NOT_PROCESSED, "cannot decrypt"};
  channel.report_error(error);
  EXPECT_EQ(error.text, "cannot decrypt");
  // Because the callback has finished when report_error returns, the test reads its plain
  // variables without a lock or a drain.
  EXPECT_EQ(reportedOn, std::this_thread::get_id());

  // Setting a handler replaces the earlier one: "unreachable" is recorded once, by the new
  // callback.
  channel.set_error_handler([&](messaging_error& e) { reports.push_back("replaced " + e.text); });
  channel.report_error({0, "unreachable"});
  channel.clear_error_handler();
  channel.report_error({3, "after clear"});
  EXPECT_EQ(reports, (std::vector<std::string>{"2 cannot decrypt", "replaced unreachable"}));
}

TEST(AbstractChannel, ConfigureStopsAtTheTopAndChangesNothing) {
  auto bottom = std::make_shared<TestChannel>();
  messaging::split_message_channel split(bottom, 100);
  Json::Value options;
  options["encrypt"] = true;
  split.configure(options);
  EXPECT_EQ(bottom->configureCalls, 0);
  split.publish(withContext("upload", "{\"a\":1}"));
  // The content is 7 characters and goes out as part 1 of 1. The whole line is 115 characters with
  // its newline, so the limit of 100 does not measure the serialised line. The content is still
  // readable although the options asked for encryption.
  EXPECT_EQ(bottom->sent(), std::vector<std::string>{R"({"content":"{\"a\":1}","context":"upload","currentpart":1,)"
                                                     R"("messageid":"","originator":"","totalparts":1,"type":""})"
                                                     "\n"});
}

TEST(AbstractChannel, MessageAndPresenceListenersAreApart) {
  LineCapture lines;
  TestChannel channel;
  Seen seen;
  // Subscribes to messages under the key that presence uses, the one case where the two kinds of
  // listener could be confused.
  channel.subscribe(TestChannel::PRESENCE_KEY, [&](message& m) { seen.add("message listener: " + m.content); });
  channel.subscribe_presence([&](presence_event& e) { seen.add("presence listener: " + e.action); });
  channel.receive(withContext("presence", "page text"));
  channel.presence("leave");
  ASSERT_TRUE(channel.drain());
  EXPECT_EQ(seen.get(), (std::vector<std::string>{"message listener: page text", "presence listener: leave"}));
  // An exception in a delivery is logged and goes no further, so the log is checked as well as the
  // record.
  EXPECT_FALSE(lines.hasLineContaining("Type is invalid"));
  EXPECT_FALSE(lines.hasLineContaining("exception"));
}

TEST(AbstractChannel, ASecondPresenceListenerLeavesTheFirstAndOnlyItIsRemoved) {
  TestChannel channel;
  Seen seen;
  channel.subscribe_presence([&](presence_event& e) { seen.add("first " + e.action); });
  channel.subscribe_presence([&](presence_event& e) { seen.add("second " + e.action); });
  channel.presence("timeout");
  // Lets "timeout" reach both listeners before one is removed, so the expected record does not
  // depend on timing.
  ASSERT_TRUE(channel.drain());
  // The first call removes the listener added last; the second finds nothing more to remove and
  // leaves the first listener in place.
  channel.unsubscribe_presence();
  channel.unsubscribe_presence();
  channel.presence("leave");
  ASSERT_TRUE(channel.drain());
  EXPECT_EQ(seen.get(), (std::vector<std::string>{"first timeout", "second timeout", "first leave"}));
}

TEST(AbstractChannel, WhatAListenerThrowsIsLoggedAndTheNextDeliveryStillRuns) {
  // Declared before the channel and therefore destroyed after it, so the capture is still there
  // while the channel shuts down.
  LineCapture lines;
  TestChannel channel;
  Seen seen;
  channel.subscribe("upload", [&](message& m) {
    if (m.content == "bad") throw std::runtime_error("listener failed");
    seen.add(m.content);
  });
  channel.subscribe_presence([&](presence_event& e) {
    if (e.action == "leave") throw std::logic_error("presence listener failed");
    seen.add(e.action);
  });
  // Each failing delivery is followed by a good one of its own kind, which shows that neither the
  // worker nor the subscription is lost.
  channel.receive(withContext("upload", "bad"));
  channel.presence("leave");
  channel.receive(withContext("upload", "good"));
  channel.presence("timeout");
  ASSERT_TRUE(channel.drain());
  EXPECT_EQ(seen.get(), (std::vector<std::string>{"good", "timeout"}));
  EXPECT_TRUE(lines.hasLineContaining("task ended with exception: listener failed"));
  EXPECT_TRUE(lines.hasLineContaining("task ended with exception: presence listener failed"));
}

TEST(AbstractChannel, AfterStopListeningNewDeliveriesDropAndQueuedOnesRun) {
  TestChannel channel;
  Seen seen;
  // The worker is held inside "1" until "2" and "3" are queued, then again after it has stopped
  // the channel, so that "4" arrives when listening has ended but the queue is not yet empty.
  Latch queued, stopped, goOn;
  channel.subscribe("upload", [&](message& m) {
    if (m.content == "1") {
      queued.wait();
      channel.stop_listening();  // on the worker itself: stops without waiting for itself
      stopped.open();
      goOn.wait();
    }
    seen.add(m.content);
  });
  channel.receive(withContext("upload", "1"));
  channel.receive(withContext("upload", "2"));
  channel.receive(withContext("upload", "3"));
  queued.open();
  stopped.wait();
  channel.receive(withContext("upload", "4"));
  channel.presence("leave");
  // Must come before the next stop_listening, which waits for the worker: with this latch shut,
  // both would wait for ever.
  goOn.open();
  channel.stop_listening();  // waits for the queued calls
  EXPECT_EQ(seen.get(), (std::vector<std::string>{"1", "2", "3"}));
  channel.receive(withContext("upload", "5"));
  channel.stop_listening();
  EXPECT_EQ(seen.get().size(), 3u);
}

TEST(AbstractChannel, AStackReleasedInItsOwnListenerIsDestroyedOnAnotherThread) {
  LineCapture lines;
  ts::ptl::task_pool<std::function<void()>> releaser(1);
  auto executor = [&releaser](std::function<void()> task) { releaser.submit(std::move(task)); };

  // Filled in through a pointer when the channel is destroyed, so it has to outlive the channel.
  TestChannel::destruction record;
  auto bottom = std::make_shared<TestChannel>();
  bottom->recordDestructionIn(&record);
  // A plain pointer lets the test send an event without owning the channel. It must not be used
  // once the delivered latch is open.
  TestChannel* raw = bottom.get();
  // The listener holds this outer pointer and the stack holds the listener, a cycle that ends when
  // the listener resets the inner pointer.
  auto held = std::make_shared<std::shared_ptr<messaging::presence_channel>>(messaging::release_off_delivery_thread(
      std::shared_ptr<messaging::presence_channel>(std::make_shared<messaging::split_message_channel>(bottom, 64)),
      executor));
  // Gives up the test's own reference, so that the reset in the listener really drops the last
  // one.
  bottom.reset();
  std::atomic<bool> released{false};
  Latch delivered;  // the far side is done with the channel before the stack may go
  (*held)->subscribe_presence([held, &released, &delivered](presence_event&) {
    delivered.wait();
    held->reset();  // the session ends: its last reference to the stack goes, on the stack's worker
    released = true;
  });
  raw->presence("leave");
  delivered.open();
  ASSERT_TRUE(pollUntil([&] { return released.load(); }));
  releaser.stop();
  // Joining the releasing thread makes its writes to the record visible here, so the record can be
  // read without a lock.
  releaser.join();
  // A default id would mean that the channel was never destroyed.
  EXPECT_NE(record.thread, std::thread::id());
  EXPECT_FALSE(record.onOwnWorker);
  EXPECT_FALSE(lines.hasLineContaining("destroyed on its own delivery thread"));

  // Away from any delivery worker the release happens at once.
  TestChannel::destruction here;
  auto other = std::make_shared<TestChannel>();
  other->recordDestructionIn(&here);
  auto handle = messaging::release_off_delivery_thread(std::move(other), executor);
  handle.reset();
  EXPECT_EQ(here.thread, std::this_thread::get_id());
}

TEST(AbstractChannel, TwoThreadsPublishWhileTheWorkerDelivers) {
  // A split stack over a loopback channel: each message is cut, sent, read back, delivered part by
  // part on the worker and joined again, while two threads publish and a third swaps the error
  // callback and reports.
  auto bottom = std::make_shared<TestChannel>(true);
  // Even the shortest content, such as {"from":"a","number":7} with 23 characters, is well over
  // the limit of 8.
  messaging::split_message_channel stack(bottom, 8);
  std::mutex mutex;
  std::vector<std::string> received;
  stack.subscribe("upload", [&](message& m) {
    std::lock_guard<std::mutex> lock(mutex);
    received.push_back(m.messageid + "=" + m.content);
  });
  constexpr int kEach = 200;
  auto publisher = [&](const std::string& name) {
    for (int i = 0; i < kEach; ++i) {
      message m = withContext("upload", "{\"from\":\"" + name + "\",\"number\":" + std::to_string(i) + "}");
      // Ids run from a0 to a199 and b0 to b199, so no two messages share one.
      m.messageid = name + std::to_string(i);
      stack.publish(m);
    }
  };
  std::atomic<bool> publishing{true};
  std::atomic<int> reports{0};
  std::thread errors([&] {
    while (publishing) {
      stack.set_error_handler([&](messaging_error&) { ++reports; });
      stack.report_error({2, "x"});
      stack.clear_error_handler();
    }
  });
  std::thread a(publisher, "a"), b(publisher, "b");
  a.join();
  b.join();
  publishing = false;
  errors.join();
  // Both publishers have been joined, so nothing new is sent and an empty queue means that all
  // deliveries are done.
  ASSERT_TRUE(bottom->drain());

  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(received.size(), 2u * kEach);
  std::set<std::string> distinct(received.begin(), received.end());
  // With 400 received and 400 distinct, no message was lost or joined twice.
  EXPECT_EQ(distinct.size(), 2u * kEach);
  // Id and content are compared together, so parts joined under the wrong message would show up
  // here.
  EXPECT_TRUE(distinct.count("a7={\"from\":\"a\",\"number\":7}"));
  EXPECT_TRUE(distinct.count("b199={\"from\":\"b\",\"number\":199}"));
  // How often the loop runs depends on scheduling, so no exact number can be expected.
  EXPECT_GT(reports.load(), 0);
}
