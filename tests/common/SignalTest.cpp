/*
 * Checks a value holder of any type, the signal that passes such values to handlers by key, and
 * the asynchronous signal that runs the handlers on a worker thread. With the plain signal,
 * handlers run inside emit, so their exceptions and nested calls act on the caller at once. With
 * the asynchronous one, emit queues the calls, and the tests read results only after join or
 * destruction, which also orders the memory accesses. Gates made of a promise and a shared_future
 * hold the worker where a test needs calls to queue up.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/AsyncSignal.h"
#include "common/GenericAny.h"
#include "common/Signal.h"
#include "tests/support/LineCapture.h"

using ts::ptl::async_signal;
using ts::ptl::generic_any;
namespace ptl = ts::ptl;

TEST(GenericAny, HoldsCopiesAndRefusesEmptyOrOtherTypes) {
  generic_any value(std::string("abc"));
  generic_any copy(value);
  copy.get<std::string>() += "d";
  EXPECT_EQ(value.get<std::string>(), "abc");
  EXPECT_EQ(copy.get<std::string>(), "abcd");
  EXPECT_STREQ(value.type_name(), typeid(std::string).name());

  const generic_any empty;
  EXPECT_TRUE(empty.empty());
  // The unary plus turns each lambda into a plain function pointer, which gives the list a single
  // element type. Neither type asked for is the std::string held by value, so all four
  // combinations must throw.
  for (auto ask : {+[](const generic_any& a) { a.get<int>(); }, +[](const generic_any& a) { a.get<double>(); }}) {
    for (const generic_any* a : {&empty, const_cast<const generic_any*>(&value)}) {
      try {
        ask(*a);
        ADD_FAILURE() << "no error";
      } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Type is invalid");
      }
    }
  }
}

TEST(Signal, IdsStartAtZeroAndAreNeverReused) {
  ptl::signal<std::string> s;
  auto first = s.subscribe("a", [](const int&) {});
  auto second = s.subscribe("b", [](const int&) {});
  EXPECT_EQ(first.id, 0);
  EXPECT_EQ(second.id, 1);
  s.unsubscribe(second);
  s.unsubscribe(second);  // twice: nothing
  s.unsubscribe({5, "no such key"});
  // The next id is 2 although 1 is free again: if ids were reused, an old subscription could
  // remove a newer handler.
  EXPECT_EQ(s.subscribe("b", [](const int&) {}).id, 2);
  EXPECT_EQ(s.subscriber_count("a"), 1u);
  EXPECT_EQ(s.subscriber_count("b"), 1u);
}

TEST(Signal, HandlersOfTheKeyRunInSubscriptionOrderWithTheirOwnValueType) {
  ptl::signal<int> s;
  std::vector<std::string> calls;
  s.subscribe(1, [&](const int& v) { calls.push_back("first " + std::to_string(v)); });
  s.subscribe(2, [&](const std::string& v) { calls.push_back("other key " + v); });
  std::function<void(const int&)> second = [&](const int& v) { calls.push_back("second " + std::to_string(v)); };
  s.subscribe(1, second);
  s.emit(1, 7);
  EXPECT_EQ(calls, (std::vector<std::string>{"first 7", "second 7"}));
  // The type is spelled out because the literal alone would not be passed as the std::string that
  // the handler takes.
  s.emit<std::string>(2, "x");
  EXPECT_EQ(calls.back(), "other key x");
  s.emit(3, 1);  // no handlers: nothing
  EXPECT_EQ(calls.size(), 3u);
}

TEST(Signal, WrongValueTypeAndThrowingHandlerEndTheEmit) {
  ptl::signal<int> s;
  int later = 0;
  s.subscribe(1, [](const int& v) {
    if (v < 0) throw std::runtime_error("negative");
  });
  s.subscribe(1, [&later](const int&) { ++later; });
  // The exception leaves through emit before the second handler's turn, so later stays 0. Neither
  // this nor the wrong type below removes a handler, as the last emit shows.
  EXPECT_THROW(s.emit(1, -1), std::runtime_error);
  EXPECT_EQ(later, 0);
  try {
    s.emit(1, std::string("not an int"));
    ADD_FAILURE() << "no error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Type is invalid");
  }
  s.emit(1, 1);
  EXPECT_EQ(later, 1);
}

TEST(Signal, PlainHandlerMaySubscribeUnsubscribeAndEmitOnItsOwnSignal) {
  ptl::signal<int> s;
  std::vector<std::string> calls;
  // Declared ahead of the handler so that it can be captured by reference. It receives its value
  // when subscribe returns, before the first emit runs the handler.
  ptl::signal<int>::subscription self{};
  self = s.subscribe(1, [&](const int& v) {
    calls.push_back("once " + std::to_string(v));
    s.unsubscribe(self);
    s.subscribe(1, [&](const int& w) { calls.push_back("added " + std::to_string(w)); });
    // The nested emit completes before this handler returns. Its handler therefore removes the
    // third subscription while the outer emit has yet to reach it.
    s.emit(2, v + 1);
  });
  auto removed = s.subscribe(1, [&](const int&) { calls.push_back("removed"); });
  s.subscribe(2, [&](const int& v) {
    calls.push_back("nested " + std::to_string(v));
    s.unsubscribe(removed);
  });
  s.emit(1, 10);  // the handler added inside waits for the next emit; the removed one is skipped
  EXPECT_EQ(calls, (std::vector<std::string>{"once 10", "nested 11"}));
  s.emit(1, 20);
  EXPECT_EQ(calls.back(), "added 20");
  EXPECT_EQ(calls.size(), 3u);
}

TEST(Signal, ConcurrentSubscribeEmitUnsubscribe) {
  ptl::signal<int> s;
  std::atomic<int> delivered{0};
  s.subscribe(0, [&](const int&) { ++delivered; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Every thread uses a key of its own, and its handler emits again on key 0. That gives 4
        // threads times 200 rounds, 800 deliveries, with no loss allowed while other threads
        // subscribe and unsubscribe.
        auto sub = s.subscribe(t + 1, [&](const int&) { s.emit(0, 0); });
        s.emit(t + 1, i);
        s.unsubscribe(sub);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(delivered.load(), 800);
}

TEST(AsyncSignal, DeliversOnItsWorkerInPublishOrderPerEmitter) {
  std::vector<std::pair<std::string, int>> calls;  // touched by the worker only, read after destruction
  std::thread::id emitter = std::this_thread::get_id();
  bool onEmitterThread = false;
  {
    async_signal<int> s;
    s.subscribe(1, [&](const int& v) {
      onEmitterThread = onEmitterThread || std::this_thread::get_id() == emitter;
      calls.emplace_back("h1", v);
    });
    s.subscribe(1, [&](const int& v) { calls.emplace_back("h2", v); });
    std::thread other([&] {
      for (int i = 0; i < 300; ++i) s.emit(1, 1000 + i);
    });
    for (int i = 0; i < 300; ++i) s.emit(1, i);
    other.join();
  }  // destruction runs every queued call
  // Two emitters with 300 values each and two handlers per value make 1200 calls.
  ASSERT_EQ(calls.size(), 1200u);
  EXPECT_FALSE(onEmitterThread);
  // Each starts one below its emitter's first value, 0 or 1000. The two sequences may interleave
  // freely, but each must rise by exactly one from pair to pair.
  int lastMine = -1, lastOther = 999;
  for (std::size_t i = 0; i < calls.size(); i += 2) {
    // Both handlers of one emit come together, first subscribed first.
    ASSERT_EQ(calls[i].first, "h1");
    ASSERT_EQ(calls[i + 1], std::make_pair(std::string("h2"), calls[i].second));
    int& last = calls[i].second >= 1000 ? lastOther : lastMine;
    ASSERT_EQ(calls[i].second, last + 1);
    last = calls[i].second;
  }
}

TEST(AsyncSignal, DestructionRunsQueuedCallsFirst) {
  std::vector<int> seen;
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  {
    async_signal<std::string> s;
    // The first call blocks until all 50 values are emitted, so the others pile up behind it.
    // Leaving the scope must then run whatever is still queued, in order.
    s.subscribe("k", [&seen, open](const int& v) {
      open.wait();
      seen.push_back(v);
    });
    for (int i = 0; i < 50; ++i) s.emit("k", i);
    gate.set_value();
  }
  ASSERT_EQ(seen.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], i);
}

TEST(AsyncSignal, StopEndsTheIntakeAndJoinWaitsForTheQueuedCalls) {
  std::vector<int> seen;
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::string joinFromHandler;
  async_signal<std::string> s;
  s.subscribe("k", [&](const int& v) {
    open.wait();
    // Only the first call tries to join, from the worker itself, which would wait for its own end.
    // The refusal is caught here, so the value is still recorded.
    if (v == 0) {
      try {
        s.join();
      } catch (const std::system_error& e) {
        joinFromHandler = e.code() == std::errc::resource_deadlock_would_occur ? "refused" : e.what();
      }
    }
    seen.push_back(v);
  });
  for (int i = 0; i < 3; ++i) s.emit("k", i);
  // Stopping while the gate is closed leaves values 1 and 2 queued for certain: they were accepted
  // before the stop and must still run.
  s.stop();
  s.emit("k", 3);  // after stop: dropped
  gate.set_value();
  s.join();
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(joinFromHandler, "refused");
  s.emit("k", 4);
  EXPECT_EQ(s.subscriber_count("k"), 1u);
  EXPECT_EQ(seen.size(), 3u);
}

TEST(AsyncSignal, HandlersMayUseTheSignalAndAThrowingOneIsLogged) {
  LineCapture capture;
  std::vector<std::string> calls;
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::promise<void> secondDone;
  {
    async_signal<int> s;
    ptl::signal<int>::subscription first{};
    first = s.subscribe(1, [&](const int& v) {
      open.wait();
      calls.push_back("first " + std::to_string(v));
      s.unsubscribe(first);
      s.emit(2, v);
    });
    s.subscribe(2, [&](const int& v) {
      calls.push_back("second " + std::to_string(v));
      // Set before the throw, since nothing after it would run, and only for 6, because a promise
      // can be set just once.
      if (v == 6) secondDone.set_value();
      throw std::runtime_error("handler failed");
    });
    s.emit(1, 5);
    s.emit(1, 6);  // queued before the first call unsubscribed, so it still runs once
    s.emit(3, 0);
    gate.set_value();
    secondDone.get_future().wait();  // calls queued while the signal is destroyed would be dropped
  }
  // Both calls on key 1 were queued before the gate opened, so the emits on key 2 made by the
  // handler line up behind them: 5, 6, then 5, 6 again. The emit on key 3 has no handler and adds
  // nothing.
  EXPECT_EQ(calls, (std::vector<std::string>{"first 5", "first 6", "second 5", "second 6"}));
  EXPECT_TRUE(capture.hasLineEndingWith("task_pool: task ended with exception: handler failed"));
}
