/*
 * Exercises the notifier through its public calls: subscribing and unsubscribing, publishing to
 * handlers on a delivery thread, and pairing requests with responses on the thread that sends the
 * response. Handlers write to a journal or an atomic, and the test thread polls until the expected
 * count is there, since publishing does not wait for delivery. Response callbacks run inside the
 * sending call, so their results are checked without polling. Where a test needs messages to stay
 * queued, it first blocks the delivery thread inside a handler and lets it go through a latch.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "modules/EventNotifier.h"
#include "tests/support/EventJournal.h"
#include "tests/support/Latch.h"
#include "tests/support/LineCapture.h"
#include "tests/support/PollUntil.h"

namespace {

// What handlers saw, in the order they saw it.
class Record : public EventJournal {
 public:
  std::size_t size() const { return entries().size(); }
};

// Publishes a message of type QUIT whose handler holds the delivery thread until the latch opens, so
// that later publications stay queued.
void holdDeliveryThread(EventNotifier& notifier, Latch& release, Latch& held) {
  // Both latches are captured by reference, so they must outlive this delivery. The subscription
  // is never removed, so a later message of type QUIT would run the handler again.
  notifier.subscribe(QUIT, [&](UserCommandMessage&) {
    held.open();
    release.wait();
  });
  notifier.publish(UserCommandMessage(QUIT));
  // Returns only once the handler is running. Without this wait, a caller's next step could happen
  // before the delivery thread is blocked.
  held.wait();
}

}  // namespace

// One counter serves all types of a notifier: the two subscriptions to TRANSFER_COMPLETED get 0
// and 2 because QUIT took 1 in between. Removing id 1 does not free it, so the next subscription
// gets 3.
TEST(EventNotifier, IdsCountAcrossTypesAndStartAtZeroPerNotifier) {
  EventNotifier first;
  EXPECT_EQ(first.getModuleName(), "EventNotifier");
  const auto noop = [](UserCommandMessage&) {};
  const SubscriptionId a = first.subscribe(TRANSFER_COMPLETED, noop);
  const SubscriptionId b = first.subscribe(QUIT, noop);
  const SubscriptionId c = first.subscribe(TRANSFER_COMPLETED, noop);
  EXPECT_EQ(a.id, 0);
  EXPECT_EQ(b.id, 1);
  EXPECT_EQ(c.id, 2);
  EXPECT_EQ(b.type, QUIT);
  first.unsubscribe(b);
  EXPECT_EQ(first.subscribe(QUIT, noop).id, 3);  // never handed out twice

  EventNotifier second;
  EXPECT_EQ(second.subscribe(DEBUG_MODE, noop).id, 0);
}

TEST(EventNotifier, EmptyHandlersAndCallbacksAreRefused) {
  EventNotifier notifier;
  EXPECT_THROW(notifier.subscribe(QUIT, UserCommandHandler()), std::invalid_argument);
  Record record;
  // Counts publications of QUIT. Had the refused request been published before the throw, this
  // handler would record it as well as the real message.
  notifier.subscribe(QUIT, [&](UserCommandMessage&) { record.add("delivered"); });
  EXPECT_THROW(notifier.sendRequest(UserCommandMessage(QUIT), UserCommandHandler()), std::invalid_argument);
  notifier.publish(UserCommandMessage(QUIT));
  ASSERT_TRUE(pollUntil([&] { return record.size() == 1; }));  // the refused request was not published
}

TEST(EventNotifier, HandlersGetTheirOwnCopiesInSubscriptionOrderOnTheDeliveryThread) {
  EventNotifier notifier;
  Record record;
  // Number of handlers in progress. A handler that raises it above 1 has started while another was
  // still running, which sets the overlapped flag.
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> onCaller{false};
  notifier.subscribe(TRANSFER_COMPLETED, [&](UserCommandMessage& m) {
    if (++running > 1) overlapped = true;
    if (std::this_thread::get_id() == caller) onCaller = true;
    record.add("A:" + m.getValue("n") + ":" + m.getValue("seen"));
    m.setValue("seen", "by A");  // only A's copy changes
    // Keeps A running long enough for B, or the next message, to overlap with it if deliveries
    // were not made one after another.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    --running;
  });
  notifier.subscribe(TRANSFER_COMPLETED, [&](UserCommandMessage& m) {
    if (++running > 1) overlapped = true;
    record.add("B:" + m.getValue("n") + ":" + m.getValue("seen"));
    --running;
  });
  UserCommandMessage message(TRANSFER_COMPLETED);
  for (int n = 0; n < 3; ++n) {
    message.setValue("n", std::to_string(n));
    notifier.publish(message);
  }
  // The same message object is reused for each publication and altered here at the end. The
  // expected values 0, 1 and 2 therefore hold only if publishing takes its own copy at the time of
  // the call.
  message.setValue("n", "changed after publishing");
  ASSERT_TRUE(pollUntil([&] { return record.size() == 6; }));
  // Each message goes to A and then B before the next one starts. B's last part is empty although
  // A set "seen", because A wrote to its own copy.
  EXPECT_EQ(record.entries(), (std::vector<std::string>{"A:0:", "B:0:", "A:1:", "B:1:", "A:2:", "B:2:"}));
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(onCaller);
}

TEST(EventNotifier, AHandlerThatPublishesIsDeliveredAfterItself) {
  EventNotifier notifier;
  Record record;
  notifier.subscribe(QUIT, [&](UserCommandMessage&) {
    record.add("quit begins");
    notifier.publish(UserCommandMessage(SAVE_LOGS));
    // Leaves time for the nested message to be delivered too early. Delivery from within publish,
    // or on a second thread, would put "save logs" before "quit ends".
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    record.add("quit ends");
  });
  notifier.subscribe(SAVE_LOGS, [&](UserCommandMessage&) { record.add("save logs"); });
  notifier.publish(UserCommandMessage(QUIT));
  ASSERT_TRUE(pollUntil([&] { return record.size() == 3; }));
  EXPECT_EQ(record.entries(), (std::vector<std::string>{"quit begins", "quit ends", "save logs"}));
}

// The first handler throws on both messages, yet the second one must run each time. Two entries
// show that an exception ends neither the current message's round of handlers nor the delivery
// thread.
TEST(EventNotifier, AThrowingHandlerIsLoggedAndDeliveryGoesOn) {
  LineCapture capture;
  EventNotifier notifier;
  Record record;
  notifier.subscribe(CLEAR_LOGS, [](UserCommandMessage&) { throw std::runtime_error("disk gone"); });
  notifier.subscribe(CLEAR_LOGS, [&](UserCommandMessage&) { record.add("second"); });
  notifier.publish(UserCommandMessage(CLEAR_LOGS));
  notifier.publish(UserCommandMessage(CLEAR_LOGS));
  ASSERT_TRUE(pollUntil([&] { return record.size() == 2; }));
  EXPECT_TRUE(capture.hasLineEndingWith("Handler of user command \"Clear Logs\" failed: disk gone"));
}

TEST(EventNotifier, ResponsesReachTheirCallbackOnceOnTheCallersThread) {
  EventNotifier notifier;
  Record handled, answered;
  notifier.subscribe(SHOW_INSTALL_PROMPT, [&](UserCommandMessage& m) { handled.add(m.getId()); });
  notifier.subscribe(UPDATE_APP_ERROR, [&](UserCommandMessage&) { handled.add("response published"); });
  // A plain variable is enough here: the callback writes it during sendResponse on this same
  // thread, before the line that reads it.
  std::thread::id callbackThread;
  UserCommandMessage request(SHOW_INSTALL_PROMPT);
  notifier.sendRequest(request, [&](UserCommandMessage& response) {
    callbackThread = std::this_thread::get_id();
    answered.add(response.getStatus());
  });
  // Sending a request also publishes it to the subscribers of its type, and the handler sees the
  // id of the caller's message. That id is what the response must carry.
  ASSERT_TRUE(pollUntil([&] { return handled.size() == 1; }));
  EXPECT_EQ(handled.entries()[0], request.getId());

  // The response pairs by id alone, whatever its type.
  UserCommandMessage response(UPDATE_APP_ERROR);
  response.setId(request.getId());
  response.setStatus("yes");
  notifier.sendResponse(response);
  EXPECT_EQ(answered.entries(), (std::vector<std::string>{"yes"}));
  EXPECT_EQ(callbackThread, std::this_thread::get_id());
  notifier.sendResponse(response);  // answered already: nothing
  EXPECT_EQ(answered.size(), 1u);

  // An id that was never requested: nothing, and nothing is published.
  notifier.sendResponse(UserCommandMessage(UPDATE_APP_ERROR));
  // Deliveries keep their order, so a wrongly published response would be recorded before this
  // marker. Once the marker's entry is there, the loop below can rule it out.
  notifier.publish(UserCommandMessage(SHOW_INSTALL_PROMPT));  // a marker behind anything queued
  ASSERT_TRUE(pollUntil([&] { return handled.size() == 2; }));
  for (const auto& entry : handled.entries()) EXPECT_NE(entry, "response published");
}

TEST(EventNotifier, ASecondRequestWithTheSameIdKeepsTheSecondCallback) {
  EventNotifier notifier;
  Record answered;
  UserCommandMessage request(CHECK_FOR_UPDATE);
  notifier.sendRequest(request, [&](UserCommandMessage&) { answered.add("first"); });
  notifier.sendRequest(request, [&](UserCommandMessage&) { answered.add("second"); });
  // Pairing looks only at the id, so the request itself can serve as its response. The first call
  // uses up the second callback and the next one finds nothing, which leaves a single entry.
  notifier.sendResponse(request);
  notifier.sendResponse(request);
  EXPECT_EQ(answered.entries(), (std::vector<std::string>{"second"}));
}

TEST(EventNotifier, AfterStopResponsesAreIgnoredAndPublishingStillDelivers) {
  EventNotifier notifier;
  Record record;
  notifier.subscribe(CHECK_FOR_UPDATE, [&](UserCommandMessage&) { record.add("delivered"); });
  UserCommandMessage request(CHECK_FOR_UPDATE);
  notifier.sendRequest(request, [&](UserCommandMessage&) { record.add("answered"); });
  notifier.stop();
  notifier.sendResponse(request);
  notifier.publish(UserCommandMessage(CHECK_FOR_UPDATE));
  ASSERT_TRUE(pollUntil([&] { return record.size() == 2; }));
  // One entry comes from the publication made by sendRequest before the stop, the other from the
  // publish after it. An "answered" entry would show that the response still found its callback.
  EXPECT_EQ(record.entries(), (std::vector<std::string>{"delivered", "delivered"}));
}

// A callback is dropped only after it returns normally. The first response throws and leaves it in
// place, the second runs it to the end, and the third finds nothing, so calls ends at 2.
TEST(EventNotifier, AThrowingCallbackPassesItsErrorAndStaysKept) {
  EventNotifier notifier;
  int calls = 0;
  UserCommandMessage request(CHECK_FOR_UPDATE);
  notifier.sendRequest(request, [&](UserCommandMessage&) {
    if (++calls == 1) throw std::runtime_error("not yet");
  });
  EXPECT_THROW(notifier.sendResponse(request), std::runtime_error);
  notifier.sendResponse(request);
  notifier.sendResponse(request);
  EXPECT_EQ(calls, 2);
}

// Four threads answer the same request at once, and just one may run the callback. The race is
// repeated 50 times because a single round could easily miss a bad interleaving.
TEST(EventNotifier, ConcurrentResponsesReachTheCallbackOnce) {
  EventNotifier notifier;
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> calls{0};
    UserCommandMessage request(CHECK_FOR_UPDATE);
    notifier.sendRequest(request, [&](UserCommandMessage&) { ++calls; });
    std::vector<std::thread> responders;
    for (int t = 0; t < 4; ++t) responders.emplace_back([&] { notifier.sendResponse(request); });
    // The lambdas refer to this round's counter and request, so all responders must finish before
    // the check and before the round's variables go away.
    for (auto& t : responders) t.join();
    EXPECT_EQ(calls, 1);
  }
}

TEST(EventNotifier, UnsubscribeStopsLaterAndQueuedDeliveries) {
  EventNotifier notifier;
  Latch release, held;
  holdDeliveryThread(notifier, release, held);
  Record record;
  const SubscriptionId kept = notifier.subscribe(SAVE_LOGS, [&](UserCommandMessage&) { record.add("kept"); });
  const SubscriptionId removed = notifier.subscribe(SAVE_LOGS, [&](UserCommandMessage&) { record.add("removed"); });
  notifier.publish(UserCommandMessage(SAVE_LOGS));  // queued behind the held delivery
  notifier.unsubscribe(removed);
  notifier.unsubscribe(removed);                        // again: nothing
  notifier.unsubscribe(SubscriptionId{kept.id, QUIT});  // right id, wrong type: nothing
  release.open();
  notifier.publish(UserCommandMessage(SAVE_LOGS));
  ASSERT_TRUE(pollUntil([&] { return record.size() == 2; }));
  // The two expected entries may be there before a stray call to the removed handler. The pause
  // gives such a call time to show up in the list.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(record.entries(), (std::vector<std::string>{"kept", "kept"}));
}

TEST(EventNotifier, UnsubscribeWaitsForTheRunningHandlerButNotOnItsOwnThread) {
  EventNotifier notifier;
  Latch entered, release;
  std::atomic<bool> finished{false};
  const SubscriptionId slow = notifier.subscribe(SAVE_LOGS, [&](UserCommandMessage&) {
    entered.open();
    release.wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    finished = true;
  });
  notifier.publish(UserCommandMessage(SAVE_LOGS));
  entered.wait();
  // The handler waits for this latch while unsubscribe waits for the handler. Another thread has
  // to open it, or the test would hang.
  std::thread opener([&] { release.open(); });
  notifier.unsubscribe(slow);
  EXPECT_TRUE(finished);  // returned only after the running call ended
  opener.join();

  // A handler that removes its own subscription: no wait for itself, and no further call.
  Record record;
  SubscriptionId self;
  // Guards self, which the test thread assigns and the handler reads on the delivery thread. The
  // test thread lets go of the lock before publishing, so the handler can take it.
  std::mutex selfLock;
  {
    std::lock_guard<std::mutex> lock(selfLock);
    self = notifier.subscribe(CLEAR_LOGS, [&](UserCommandMessage&) {
      record.add("once");
      std::lock_guard<std::mutex> inner(selfLock);
      notifier.unsubscribe(self);
    });
  }
  notifier.publish(UserCommandMessage(CLEAR_LOGS));
  notifier.publish(UserCommandMessage(CLEAR_LOGS));
  // Joins after two publications and is expected to see only the third, since a message goes to
  // those subscribed when it was published. It also shows that the third message was handled
  // without a second "once".
  notifier.subscribe(CLEAR_LOGS, [&](UserCommandMessage&) { record.add("marker"); });
  notifier.publish(UserCommandMessage(CLEAR_LOGS));
  ASSERT_TRUE(pollUntil([&] { return record.size() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(record.entries(), (std::vector<std::string>{"once", "marker"}));
}

// A subscriber that leaves while a delivery for it is queued is never reached afterwards (run under
// AddressSanitizer, a delivery would be a use after free).
TEST(EventNotifier, AQueuedDeliveryNeverReachesADestroyedSubscriber) {
  // The handler holds a bare this pointer, so the subscription must end before the object does.
  // The destructor body runs before the members are destroyed, so seen still exists while
  // unsubscribe is at work.
  struct Subscriber {
    explicit Subscriber(EventNotifier& n) : notifier(n) {
      subscription = notifier.subscribe(NETWORK_IP_CHANGED, [this](UserCommandMessage& m) { seen.push_back(m.getId()); });
    }
    ~Subscriber() { notifier.unsubscribe(subscription); }
    EventNotifier& notifier;
    SubscriptionId subscription;
    std::vector<std::string> seen;
  };
  EventNotifier notifier;
  Latch release, held;
  holdDeliveryThread(notifier, release, held);
  auto subscriber = std::make_unique<Subscriber>(notifier);
  for (int i = 0; i < 3; ++i) notifier.publish(UserCommandMessage(NETWORK_IP_CHANGED));
  // The three messages are still queued here. Unsubscribe must return although the delivery thread
  // is busy, because it is running a different subscription's handler; waiting for that one would
  // hang, as the latch opens only later.
  subscriber.reset();
  Record record;
  notifier.subscribe(NETWORK_IP_CHANGED, [&](UserCommandMessage&) { record.add("later subscriber"); });
  notifier.publish(UserCommandMessage(NETWORK_IP_CHANGED));
  release.open();
  ASSERT_TRUE(pollUntil([&] { return record.size() == 1; }));
}

TEST(EventNotifier, DestructionRunsTheQueuedDeliveriesFirst) {
  auto notifier = std::make_unique<EventNotifier>();
  Latch release, held;
  holdDeliveryThread(*notifier, release, held);
  std::atomic<int> delivered{0};
  notifier->subscribe(SAVE_LOGS, [&](UserCommandMessage&) { ++delivered; });
  for (int i = 0; i < 5; ++i) notifier->publish(UserCommandMessage(SAVE_LOGS));
  std::atomic<bool> destroyed{false};
  // Destruction blocks until the held handler returns, so it runs on its own thread while this one
  // checks the flag and opens the latch.
  std::thread destroyer([&] {
    notifier.reset();
    destroyed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(destroyed);  // waiting for the held delivery
  release.open();
  destroyer.join();
  // All five messages were queued before destruction began, and each must have been delivered by
  // the time it ends.
  EXPECT_EQ(delivered, 5);
}
