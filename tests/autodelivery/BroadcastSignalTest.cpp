/*
 * Exercises the asynchronous signals: a broadcast queues its arguments, and a worker calls the
 * connected handlers one delivery after another, while the pool keeps such signals under integer
 * numbers. The tests connect lambdas that write to locals, broadcast, and then call close, remove
 * or clear before checking, because these calls first run what is still queued. Latches, short
 * sleeps and pollUntil hold a delivery at a known point where the outcome depends on timing. Type
 * mismatches surface in the broadcasting thread, whereas exceptions of a handler stay in the
 * worker and end up in the log.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "autodelivery/BroadcastOnceSignal.h"
#include "autodelivery/BroadcastSignalPool.h"
#include "tests/support/Latch.h"
#include "tests/support/LineCapture.h"
#include "tests/support/PollUntil.h"

using ts::ptl::BroadcastOnceSignal;
using ts::ptl::BroadcastSignal;
using ts::ptl::BroadcastSignalPool;

// Counters below are written by a signal's worker and read after close/remove/clear, which join it.

TEST(BroadcastSignalPool, BroadcastOnNumberWithoutSignalGoesNowhere) {
  BroadcastSignalPool pool;
  int calls = 0;
  // Creates a signal under 2 only, so neither 1 nor 9 has one when the broadcasts below run.
  pool.connect(2, [&](int) { ++calls; });
  EXPECT_NO_THROW(pool.broadcast(1, 5));
  EXPECT_NO_THROW(pool.broadcast(9, std::string("x")));  // not even type-checked: there is no signal
  pool.remove(2);
  EXPECT_EQ(calls, 0);
}

// The handlers of a broadcast are settled when it is made, not when the worker gets to it: a and b
// take 1, c is connected too late for 1 and takes 2, and 3 finds no handler left.
TEST(BroadcastOnceSignal, EachHandlerIsCalledByOneBroadcastOnly) {
  BroadcastOnceSignal signal;
  std::vector<std::string> calls;
  signal.connect([&](int n) { calls.push_back("a" + std::to_string(n)); });
  signal.connect([&](int n) { calls.push_back("b" + std::to_string(n)); });
  signal.broadcast(1);
  signal.connect([&](int n) { calls.push_back("c" + std::to_string(n)); });  // between the two
  signal.broadcast(2);
  signal.broadcast(3);
  signal.close();
  EXPECT_EQ(calls, (std::vector<std::string>{"a1", "b1", "c2"}));
}

TEST(BroadcastSignal, ArgumentsChangedAfterBroadcastAreNotSeen) {
  BroadcastSignalPool pool;
  Latch release;
  std::vector<std::vector<std::string>> seen;
  pool.connect(1, [&](const std::vector<std::string>& list) {
    // Holds back the first delivery until the caller has changed and moved its list, so a signal
    // that kept a reference would show "changed" in the first two entries.
    release.wait();
    seen.push_back(list);
  });
  // Taking the list by value matches the same broadcast as the const reference above; moving from
  // it affects only this handler's own copy.
  pool.connect(1, [&](std::vector<std::string> list) { seen.push_back(std::move(list)); });
  std::vector<std::string> list{"one", "two"};
  pool.broadcast(1, list);
  list[0] = "changed";
  list.push_back("three");
  pool.broadcast(1, std::move(list));
  release.open();
  pool.remove(1);
  const std::vector<std::string> first{"one", "two"}, second{"changed", "two", "three"};
  EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{first, first, second, second}));
}

TEST(BroadcastSignalPool, RemoveWaitsForARunningDeliveryAndALaterConnectMakesANewSignal) {
  BroadcastSignalPool pool;
  Latch entered;
  std::atomic<bool> oldHandlerFinished{false};
  int oldCalls = 0, newCalls = 0;
  pool.connect(1, [&](int) {
    ++oldCalls;
    entered.open();
    // Widens the gap between entered and the flag: a remove that did not wait would return while
    // oldHandlerFinished is still false.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    oldHandlerFinished = true;
  });
  pool.broadcast(1, 1);
  pool.broadcast(1, 2);  // still queued when remove starts: it runs too
  // Makes sure the first delivery is inside the handler, so that remove meets one running and one
  // queued delivery.
  entered.wait();
  pool.remove(1);
  EXPECT_TRUE(oldHandlerFinished);
  EXPECT_EQ(oldCalls, 2);

  // The 3 is dropped, not kept for the signal connected next; otherwise newCalls would end at 2.
  pool.broadcast(1, 3);  // no signal under 1 any more
  pool.connect(1, [&](int) { ++newCalls; });
  pool.broadcast(1, 4);
  pool.remove(1);
  EXPECT_EQ(oldCalls, 2);
  EXPECT_EQ(newCalls, 1);
}

TEST(BroadcastSignalPool, ClearWaitsForQueuedDeliveriesAndLaterBroadcastsGoNowhere) {
  BroadcastSignalPool pool;
  std::vector<int> one, two;
  pool.connect(1, [&](int n) {
    // Slows signal 1 down so that clear still finds deliveries waiting in its queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    one.push_back(n);
  });
  pool.connect(2, [&](int n) { two.push_back(n); });
  for (int n = 0; n < 3; ++n) {
    pool.broadcast(1, n);
    pool.broadcast(2, n);
  }
  pool.clear();
  EXPECT_EQ(one, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(two, (std::vector<int>{0, 1, 2}));
  pool.broadcast(1, 9);
  pool.broadcast(2, 9);
  // Had the broadcasts of 9 reached a signal, this call would have waited for them and the sizes
  // below would be 4.
  pool.clear();
  EXPECT_EQ(one.size(), 3u);
  EXPECT_EQ(two.size(), 3u);
}

TEST(BroadcastSignalPool, HandlerMayBroadcastOnItsOwnSignal) {
  BroadcastSignalPool pool;
  std::vector<int> seen;
  std::atomic<bool> done{false};
  // Runs on the signal's worker, and each delivery queues the next one: 0 queues 1, 1 queues 2, 2
  // queues 3, and 3 sets done.
  pool.connect(1, [&](int n) {
    seen.push_back(n);
    if (n < 3)
      pool.broadcast(1, n + 1);
    else
      done = true;
  });
  pool.broadcast(1, 0);
  // The chain must finish before remove: with the signal out of the table, the handler's next
  // broadcast would go nowhere and seen would stop short of 3.
  ASSERT_TRUE(pollUntil([&] { return done.load(); }));
  pool.remove(1);
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));
}

TEST(BroadcastSignal, HandlerOfAnotherTypeRefusesTheWholeBroadcast) {
  struct Case {
    const char* name;
    // Wrapping each call in a function lets one table hold broadcasts of different argument types
    // and counts.
    std::function<void(BroadcastSignal&)> broadcast;
    bool refused;
  };
  const std::string text = "x";
  const Case cases[] = {
      {"same type", [&](BroadcastSignal& s) { s.broadcast(text); }, false},
      {"same type, rvalue", [](BroadcastSignal& s) { s.broadcast(std::string("x")); }, false},
      {"a literal is not a std::string", [](BroadcastSignal& s) { s.broadcast("x"); }, true},
      {"another type", [](BroadcastSignal& s) { s.broadcast(5); }, true},
      {"one argument more", [&](BroadcastSignal& s) { s.broadcast(text, 5); }, true},
      {"no argument", [](BroadcastSignal& s) { s.broadcast(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BroadcastSignal signal;
    int calls = 0;
    signal.connect([&](const std::string&) { ++calls; });
    // A generic lambda has no single parameter type to read off, hence the explicit one.
    signal.connect<std::string>([&](const auto&) { ++calls; });  // the type given, not deduced
    if (c.refused) {
      // Caught by hand so that the text can be compared as well as the type.
      try {
        c.broadcast(signal);
        ADD_FAILURE() << "no exception";
      } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Type is invalid");
      }
    } else {
      c.broadcast(signal);
    }
    signal.close();
    // One accepted broadcast reaches both handlers, which makes 2 calls; a refused one reaches
    // neither.
    EXPECT_EQ(calls, c.refused ? 0 : 2);
  }

  // A handler that would take the arguments, before one that would not: neither is called.
  BroadcastSignal mixed;
  int matching = 0;
  mixed.connect([&](int) { ++matching; });
  mixed.connect([](const std::string&) {});
  EXPECT_THROW(mixed.broadcast(5), std::logic_error);
  mixed.close();
  EXPECT_EQ(matching, 0);

  // A once-signal keeps its handlers through a refused broadcast.
  BroadcastOnceSignal once;
  std::vector<std::string> got;
  once.connect([&](const std::string& s) { got.push_back(s); });
  // If the refused broadcast had used up the handler, "later" would find none and got would stay
  // empty.
  EXPECT_THROW(once.broadcast(1), std::logic_error);
  once.broadcast(std::string("later"));
  once.close();
  EXPECT_EQ(got, (std::vector<std::string>{"later"}));
}

TEST(BroadcastSignalPool, TenThousandBroadcastsArriveInOrderOneAtATime) {
  BroadcastSignalPool pool;
  std::vector<int> seen;
  std::atomic<int> running{0};
  bool overlapped = false;
  pool.connect(1, [&](int n) {
    // fetch_add returns the value before the addition, so anything but 0 means another delivery is
    // inside this handler.
    if (running.fetch_add(1) != 0) overlapped = true;
    seen.push_back(n);
    running.fetch_sub(1);
  });
  pool.connect(1, [&](int n) { seen.push_back(-n); });  // within one broadcast: connection order
  std::thread producer([&] {
    for (int n = 0; n < 10000; ++n) pool.broadcast(1, n);
  });
  // Every number must be queued before remove, since a broadcast after it would find no signal.
  producer.join();
  pool.remove(1);
  ASSERT_EQ(seen.size(), 20000u);
  for (int n = 0; n < 10000; ++n) {
    // Each broadcast leaves a pair, so number n sits at 2n and its negative right behind: for n =
    // 3, seen[6] is 3 and seen[7] is -3.
    ASSERT_EQ(seen[2 * n], n);
    ASSERT_EQ(seen[2 * n + 1], -n);
  }
  EXPECT_FALSE(overlapped);
}

TEST(BroadcastSignal, ThrowingHandlerIsLoggedAndTheNextDeliveryRuns) {
  LineCapture lines;
  BroadcastSignal signal;
  std::vector<int> after;
  // Connected first on purpose: after gets its 1 only if the same delivery goes on past the
  // exception, and its 2 only if the worker survives it.
  signal.connect([](int) { throw std::runtime_error("handler failed on purpose"); });
  signal.connect([&](int n) { after.push_back(n); });
  signal.broadcast(1);
  signal.broadcast(2);
  signal.close();
  EXPECT_EQ(after, (std::vector<int>{1, 2}));
  EXPECT_TRUE(lines.hasLineContaining("[BroadcastSignal"));
  EXPECT_TRUE(lines.hasLineContaining("handler failed on purpose"));
}

// A handler that uses the pool while another thread removes its signal: the remover waits for the
// handler, and the handler must not wait for the remover.
TEST(BroadcastSignalPool, HandlerUsesThePoolWhileItsSignalIsRemoved) {
  BroadcastSignalPool pool;
  Latch entered, release;
  std::vector<int> relayed;
  pool.connect(2, [&](int n) { relayed.push_back(n); });
  pool.connect(1, [&](int n) {
    entered.open();
    release.wait();
    // Both calls need the pool while remove waits for this handler; a remove that kept the pool
    // locked during its wait would deadlock here.
    pool.broadcast(2, n);
    pool.connect(3, [](int) {});
  });
  pool.broadcast(1, 7);
  entered.wait();
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    pool.remove(1);
    removed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the remover start waiting
  release.open();
  // Polling turns a deadlock into a failed assertion, where a plain join would hang.
  ASSERT_TRUE(pollUntil([&] { return removed.load(); }));
  remover.join();
  // Ends the delivery on signal 2, so relayed can be read.
  pool.clear();
  EXPECT_EQ(relayed, (std::vector<int>{7}));
}

TEST(BroadcastSignalPool, RemoveOrClearFromOwnDeliveryIsRefusedAndChangesNothing) {
  BroadcastSignalPool pool;
  std::vector<std::string> outcomes;
  Latch done;
  pool.connect(1, [&](int n) {
    if (n != 0) {
      outcomes.push_back("delivered " + std::to_string(n));
      done.open();
      return;
    }
    // Both calls would have the worker wait for its own end, so each must throw instead of
    // blocking.
    for (auto call : {std::function<void()>([&] { pool.remove(1); }), std::function<void()>([&] { pool.clear(); })}) {
      try {
        call();
        outcomes.push_back("returned");
      } catch (const std::system_error& e) {
        // Any other error code puts its own text into outcomes, where the comparison below shows
        // it.
        outcomes.push_back(e.code() == std::errc::resource_deadlock_would_occur ? "refused" : e.what());
      }
    }
  });
  pool.broadcast(1, 0);
  // This delivery shows that the signal and its handler outlived both refused calls.
  pool.broadcast(1, 1);
  done.wait();  // the signal must still be in the table when the handler tries
  pool.remove(1);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"refused", "refused", "delivered 1"}));
}
