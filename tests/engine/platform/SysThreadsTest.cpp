// Threads, locks, events, joins and sleeps of the engine's system layer.

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/platform/sys_event.h"
#include "engine/platform/sys_lock.h"
#include "engine/platform/sys_tables.h"
#include "engine/platform/sys_thread.h"
#include "tests/engine/support/EngineThreads.h"

using engine_test::poll_until;
using engine_test::Registered;
using engine_test::start_thread;

namespace {

// Threads queued on a lock or event, in queue order (slots).
std::vector<int32_t> lock_waiters(int32_t lock) {
  // Copies the queue under the tables' guard, since other threads link and unlink themselves
  // meanwhile. The copy can be out of date on return, so tests poll it until it has the size they
  // wait for. The index must be a valid one.
  auto& t = sys_detail::get_tables();
  std::lock_guard<std::mutex> g(t.guard);
  std::vector<int32_t> slots;
  for (auto* r = t.locks[lock].queue.first; r != nullptr; r = r->link) slots.push_back(r->slot);
  return slots;
}

// A thread in this list has really begun its wait. Tests poll for that before they signal or
// destroy the event, as a started thread may not have got that far.
std::vector<int32_t> event_waiters(int32_t event) {
  auto& t = sys_detail::get_tables();
  std::lock_guard<std::mutex> g(t.guard);
  std::vector<int32_t> slots;
  for (auto* r = t.events[event].queue.first; r != nullptr; r = r->link) slots.push_back(r->slot);
  return slots;
}

// The lock on which a thread's joiners queue until it ends. The slot must be in use, because its
// life_lock pointer is followed.
int32_t life_lock_of(int32_t slot) {
  auto& t = sys_detail::get_tables();
  std::lock_guard<std::mutex> g(t.guard);
  return t.threads[slot].life_lock->index;
}

// Lets a test interrupt a sleep that has begun, instead of one that is still to come.
bool is_sleeping(int32_t slot) {
  auto& t = sys_detail::get_tables();
  std::lock_guard<std::mutex> g(t.guard);
  return (t.threads[slot].flags & SYS_THREAD_SLEEPING) != 0;
}

int32_t free_thread_slots() {
  auto& t = sys_detail::get_tables();
  std::lock_guard<std::mutex> g(t.guard);
  return t.free_threads.count;
}

// Joins without a time limit and answers the exit code. The odd start value shows up in a failed
// comparison if the join wrote no code.
int32_t join(int32_t slot) {
  int32_t code = -12345;
  EXPECT_EQ(sys_thread_join(slot, &code, SYS_INFINITE), SYS_WAIT_OBTAINED);
  return code;
}

class SysThreads : public ::testing::Test {
 protected:
  // Lives as long as each test. The test's own thread needs a slot, because lock calls from a
  // thread without one are refused with SYS_WAIT_INVALID.
  Registered self_;
};

}  // namespace

// The exit code packs both values: number 1 times 100 plus slot 1 gives 101.
TEST(SysThreadsFirstUse, FirstUserGetsSlotZeroAndNextThreadSlotOne) {
  // The child starts the test binary anew. A plain fork would inherit tables that earlier tests
  // had already built.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process: the first operation builds the tables.
  EXPECT_EXIT(
      {
        const int32_t first = sys_thread_self_number() == 0 && sys_thread_self() == 0 ? 0 : 1;
        const int32_t slot = start_thread([] { return sys_thread_self_number() * 100 + sys_thread_self(); });
        int32_t code = -1;
        sys_thread_join(slot, &code, SYS_INFINITE);
        std::exit(first == 0 && slot == 1 && code == 101 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SysThreads, ThreadRunsBodyAndJoinReturnsExitCodeAndFreesSlot) {
  const int32_t slot = start_thread([] { return 42; });
  ASSERT_GE(slot, 0);
  EXPECT_GT(sys_thread_get_number(slot), 0);
  EXPECT_EQ(join(slot), 42);
  // The join has freed the slot, so its index is stale from here on and a second join is refused.
  EXPECT_EQ(sys_thread_get_number(slot), SYS_NONE);
  EXPECT_EQ(sys_thread_join(slot, nullptr, 0), SYS_WAIT_INVALID);
}

TEST_F(SysThreads, JoinRefusesOwnDetachedFreeAndOutOfRangeSlots) {
  const int32_t gate = sys_event_create();
  // Both threads wait on the gate, so they are still alive while the table below is checked.
  const int32_t detached = start_thread([gate] { return sys_event_wait(gate, SYS_INFINITE); });
  ASSERT_GE(detached, 0);
  EXPECT_EQ(sys_thread_detach(detached), 1);
  const int32_t running = start_thread([gate] { return sys_event_wait(gate, SYS_INFINITE); });
  ASSERT_GE(running, 0);
  ASSERT_TRUE(poll_until([&] { return event_waiters(gate).size() == 2; }));

  // All rows use time-out 0. The running thread answers with a time-out, not as invalid: it can be
  // joined but has not ended.
  struct Case {
    int32_t slot;
    uint32_t timeout;
    int32_t expected;
  } cases[] = {
      {sys_thread_self(), 0, SYS_WAIT_INVALID},
      {detached, 0, SYS_WAIT_INVALID},
      {SYS_THREAD_SLOTS - 1, 0, SYS_WAIT_INVALID},  // free
      {SYS_THREAD_SLOTS, 0, SYS_WAIT_INVALID},
      {-1, 0, SYS_WAIT_INVALID},
      {running, 0, SYS_WAIT_TIMEOUT},
  };
  for (const Case& c : cases) EXPECT_EQ(sys_thread_join(c.slot, nullptr, c.timeout), c.expected) << c.slot;
  EXPECT_EQ(sys_thread_detach(SYS_THREAD_SLOTS), 0);

  // One signal releases one waiter, so two threads need two. Both are known to be queued, so
  // neither signal is merged with the other.
  sys_event_signal(gate);
  sys_event_signal(gate);
  EXPECT_EQ(join(running), SYS_WAIT_OBTAINED);
  // A detached thread cannot be joined; its slot becoming free is the only sign that it has ended.
  // The gate is destroyed only after that.
  EXPECT_TRUE(poll_until([&] { return sys_thread_get_number(detached) == SYS_NONE; }));
  sys_event_destroy(gate);
}

TEST_F(SysThreads, JoinAfterEndReturnsAtOnce) {
  std::atomic<bool> done{false};
  const int32_t slot = start_thread([&] {
    done = true;
    return 7;
  });
  // The flag is set before the body returns, so the thread may still be on its way out. The join
  // is therefore polled with time-out 0 instead of being expected to succeed at the first try.
  ASSERT_TRUE(poll_until([&] { return done.load(); }));
  int32_t code = 0;
  EXPECT_TRUE(poll_until([&] { return sys_thread_join(slot, &code, 0) == SYS_WAIT_OBTAINED; }));
  EXPECT_EQ(code, 7);
}

TEST_F(SysThreads, DetachEndsWaitingJoinsWithAborted) {
  const int32_t gate = sys_event_create();
  const int32_t slot = start_thread([gate] { return sys_event_wait(gate, SYS_INFINITE); });
  std::atomic<int32_t> joined{-1};
  const int32_t joiner = start_thread([&] {
    joined = sys_thread_join(slot, nullptr, SYS_INFINITE);
    return 0;
  });
  const int32_t life = life_lock_of(slot);
  // The joiner must be queued before the detach: a join that starts later meets a detached thread
  // and answers SYS_WAIT_INVALID, not SYS_WAIT_ABORTED.
  ASSERT_TRUE(poll_until([&] { return lock_waiters(life).size() == 1; }));
  EXPECT_EQ(sys_thread_detach(slot), 1);
  join(joiner);
  EXPECT_EQ(joined.load(), SYS_WAIT_ABORTED);
  // The detach did not stop the thread. Once the gate lets it end, it frees its slot without a
  // join.
  sys_event_signal(gate);
  EXPECT_TRUE(poll_until([&] { return sys_thread_get_number(slot) == SYS_NONE; }));
  sys_event_destroy(gate);
}

TEST_F(SysThreads, DetachOfEndedThreadFreesItsSlot) {
  std::atomic<bool> done{false};
  const int32_t slot = start_thread([&] {
    done = true;
    return 0;
  });
  ASSERT_TRUE(poll_until([&] { return done.load(); }));
  // The body returned; wait for the thread to give up its life lock, then detach.
  ASSERT_TRUE(poll_until([&] {
    // Waiting for THREAD_ENDED makes sure that the detach meets an ended thread and not a running
    // one, which would free the slot later by itself.
    auto& t = sys_detail::get_tables();
    std::lock_guard<std::mutex> g(t.guard);
    return (t.threads[slot].flags & sys_detail::THREAD_ENDED) != 0;
  }));
  EXPECT_EQ(sys_thread_detach(slot), 1);
  // Checked without polling: the detach itself has to free the slot, as the thread is already
  // gone.
  EXPECT_EQ(sys_thread_get_number(slot), SYS_NONE);
}

TEST_F(SysThreads, TwoJoinersBothReturnOnceTheThreadEnds) {
  const int32_t gate = sys_event_create();
  const int32_t slot = start_thread([gate] {
    sys_event_wait(gate, SYS_INFINITE);
    return 5;
  });
  // Each successful joiner adds the exit code 5, so 10 means that both of them got it.
  std::atomic<int32_t> codes{0};
  auto joiner = [&] {
    int32_t code = 0;
    const int32_t r = sys_thread_join(slot, &code, SYS_INFINITE);
    if (r == SYS_WAIT_OBTAINED) codes += code;
    return r;
  };
  const int32_t a = start_thread(joiner);
  const int32_t b = start_thread(joiner);
  // Both have to be queued before the gate opens; a joiner that came late could find the slot
  // already freed.
  ASSERT_TRUE(poll_until([&] { return lock_waiters(life_lock_of(slot)).size() == 2; }));
  sys_event_signal(gate);
  EXPECT_EQ(join(a) + join(b), SYS_WAIT_OBTAINED * 2);
  EXPECT_EQ(codes.load(), 10);
  EXPECT_EQ(sys_thread_get_number(slot), SYS_NONE);
  sys_event_destroy(gate);
}

TEST_F(SysThreads, NumbersGrowAndSlotsAreReusedOnlyAfterUnusedOnes) {
  const int32_t a = start_thread([] { return 0; });
  const int32_t b = start_thread([] { return 0; });
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // Read before the joins, because a joined slot no longer has a number.
  EXPECT_LT(sys_thread_get_number(a), sys_thread_get_number(b));
  join(a);
  // a's slot goes to the back of the free list: the next thread takes a never-used slot.
  const int32_t c = start_thread([] { return 0; });
  EXPECT_NE(c, a);
  join(b);
  join(c);
}

// The three acquires need three releases: two leave the lock owned, and only the third hands it to
// the queue.
TEST_F(SysThreads, RecursiveLockNeedsEveryReleaseAndPassesInArrivalOrder) {
  const int32_t lock = sys_lock_create(0);
  ASSERT_GE(lock, 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(sys_lock_acquire(lock, 0), SYS_WAIT_OBTAINED);

  std::mutex order_mutex;
  std::vector<int> order;
  // The id is captured by value because the parameter is gone when the thread runs. Each waiter
  // notes its id before it releases the lock, so the list shows the order in which the lock was
  // passed on.
  auto waiter = [&](int id) {
    return [&, id] {
      const int32_t r = sys_lock_acquire(lock, SYS_INFINITE);
      {
        std::lock_guard<std::mutex> g(order_mutex);
        order.push_back(id);
      }
      sys_lock_release(lock);
      return r;
    };
  };
  const int32_t first = start_thread(waiter(1));
  ASSERT_TRUE(poll_until([&] { return lock_waiters(lock).size() == 1; }));
  // Started only after the first waiter is in the queue; otherwise the arrival order would be up
  // to the scheduler.
  const int32_t second = start_thread(waiter(2));
  ASSERT_TRUE(poll_until([&] { return lock_waiters(lock).size() == 2; }));

  sys_lock_release(lock);
  sys_lock_release(lock);
  EXPECT_EQ(lock_waiters(lock).size(), 2u);  // still owned once
  // A later arrival does not overtake the queue: a timed attempt from another thread times out.
  const int32_t late = start_thread([&] { return sys_lock_acquire(lock, 0); });
  EXPECT_EQ(join(late), SYS_WAIT_TIMEOUT);
  // The third release passes the lock to waiter 1, whose own release passes it to waiter 2.
  sys_lock_release(lock);

  EXPECT_EQ(join(first), SYS_WAIT_OBTAINED);
  EXPECT_EQ(join(second), SYS_WAIT_OBTAINED);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(sys_lock_destroy(lock), 1);
}

TEST_F(SysThreads, LockExcludesUnderContentionAndTimedAcquireWaitsItsTimeOut) {
  const int32_t lock = sys_lock_create(0);
  // A plain integer on purpose: if the lock let two threads in at once, increments could be lost
  // and the sum would fall below 6 * 500 = 3000.
  int64_t counter = 0;  // guarded by the engine lock only
  std::vector<int32_t> slots;
  for (int i = 0; i < 6; ++i) {
    slots.push_back(start_thread([&] {
      for (int k = 0; k < 500; ++k) {
        if (sys_lock_acquire(lock, SYS_INFINITE) != SYS_WAIT_OBTAINED) return 1;
        sys_lock_acquire(lock, SYS_INFINITE);  // recursive
        ++counter;
        sys_lock_release(lock);
        sys_lock_release(lock);
      }
      return 0;
    }));
  }
  for (int32_t s : slots) EXPECT_EQ(join(s), 0);
  EXPECT_EQ(counter, 3000);

  // Held by the test's thread, so the timed attempt cannot succeed. It has to answer with a
  // time-out and also have waited the full 30 ms; an early return gives exit code 1.
  ASSERT_EQ(sys_lock_acquire(lock, 0), SYS_WAIT_OBTAINED);
  const int32_t timed = start_thread([&] {
    const auto start = std::chrono::steady_clock::now();
    const int32_t r = sys_lock_acquire(lock, 30);
    const bool waited = std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(30);
    return r == SYS_WAIT_TIMEOUT && waited ? 0 : 1;
  });
  EXPECT_EQ(join(timed), 0);
  // An entry left behind would be next in line at the release, although its thread has gone.
  EXPECT_TRUE(lock_waiters(lock).empty());  // the timed-out waiter left the queue
  sys_lock_release(lock);
  EXPECT_EQ(sys_lock_destroy(lock), 1);
}

TEST_F(SysThreads, ReleaseByNonOwnerAndDestroyOfOthersLockChangeNothing) {
  const int32_t lock = sys_lock_create(0);
  std::atomic<bool> held{false};
  const int32_t gate = sys_event_create();
  const int32_t owner = start_thread([&] {
    sys_lock_acquire(lock, SYS_INFINITE);
    held = true;
    sys_event_wait(gate, SYS_INFINITE);
    sys_lock_release(lock);
    return 0;
  });
  ASSERT_TRUE(poll_until([&] { return held.load(); }));
  // This thread does not own the lock, so the call must not take a level away from the owner. The
  // timed-out acquire below shows that neither this release nor the refused destroy freed it.
  sys_lock_release(lock);
  EXPECT_EQ(sys_lock_destroy(lock), 0);
  EXPECT_EQ(sys_lock_acquire(lock, 0), SYS_WAIT_TIMEOUT);
  sys_event_signal(gate);
  join(owner);
  EXPECT_EQ(sys_lock_acquire(lock, SYS_INFINITE), SYS_WAIT_OBTAINED);
  EXPECT_EQ(sys_lock_destroy(lock), 1);
  sys_event_destroy(gate);
}

// Creating the lock held counts as one acquire, so a single release frees it.
TEST_F(SysThreads, CreateHeldOwnsTheLockOnce) {
  const int32_t lock = sys_lock_create(1);
  ASSERT_GE(lock, 0);
  const int32_t other = start_thread([&] { return sys_lock_acquire(lock, 0); });
  EXPECT_EQ(join(other), SYS_WAIT_TIMEOUT);
  sys_lock_release(lock);
  // Asked from another thread, because the creating thread could acquire the lock again even if it
  // still owned it.
  const int32_t again = start_thread([&] {
    const int32_t r = sys_lock_acquire(lock, 0);
    sys_lock_release(lock);
    return r;
  });
  EXPECT_EQ(join(again), SYS_WAIT_OBTAINED);
  EXPECT_EQ(sys_lock_destroy(lock), 1);
}

TEST_F(SysThreads, DestroyEndsWaitsWithAborted) {
  const int32_t lock = sys_lock_create(1);
  const int32_t event = sys_event_create();
  const int32_t on_lock = start_thread([&] { return sys_lock_acquire(lock, SYS_INFINITE); });
  const int32_t on_event = start_thread([&] { return sys_event_wait(event, SYS_INFINITE); });
  // Both must be waiting before the destroys: a call that arrives afterwards finds a stale handle
  // and answers SYS_WAIT_INVALID instead of SYS_WAIT_ABORTED.
  ASSERT_TRUE(poll_until([&] { return lock_waiters(lock).size() == 1 && event_waiters(event).size() == 1; }));
  // Allowed although the lock is held, because the caller is its owner.
  EXPECT_EQ(sys_lock_destroy(lock), 1);
  EXPECT_EQ(sys_event_destroy(event), 1);
  EXPECT_EQ(join(on_lock), SYS_WAIT_ABORTED);
  EXPECT_EQ(join(on_event), SYS_WAIT_ABORTED);
  // The handles are stale now.
  EXPECT_EQ(sys_lock_acquire(lock, 0), SYS_WAIT_INVALID);
  EXPECT_EQ(sys_event_wait(event, 0), SYS_WAIT_INVALID);
  EXPECT_EQ(sys_lock_destroy(lock), 0);
  EXPECT_EQ(sys_event_destroy(event), 0);
}

TEST_F(SysThreads, EndingThreadPassesItsLocksToTheirFirstWaiters) {
  const int32_t locks[2] = {sys_lock_create(0), sys_lock_create(0)};
  const int32_t gate = sys_event_create();
  const int32_t owner = start_thread([&] {
    sys_lock_acquire(locks[0], SYS_INFINITE);
    // Taken a second time, so the thread's end has to give up the whole depth of the lock and not
    // just one level.
    sys_lock_acquire(locks[0], SYS_INFINITE);
    sys_lock_acquire(locks[1], SYS_INFINITE);
    sys_event_wait(gate, SYS_INFINITE);
    return 0;  // ends without releasing
  });
  // The owner waits on the gate only after its last acquire, so both locks are its own before the
  // two waiters start.
  ASSERT_TRUE(poll_until([&] { return event_waiters(gate).size() == 1; }));
  const int32_t w0 = start_thread([&] { return sys_lock_acquire(locks[0], SYS_INFINITE); });
  const int32_t w1 = start_thread([&] { return sys_lock_acquire(locks[1], SYS_INFINITE); });
  ASSERT_TRUE(poll_until([&] { return lock_waiters(locks[0]).size() == 1 && lock_waiters(locks[1]).size() == 1; }));
  sys_event_signal(gate);
  join(owner);
  EXPECT_EQ(join(w0), SYS_WAIT_OBTAINED);
  EXPECT_EQ(join(w1), SYS_WAIT_OBTAINED);
  // w0 and w1 ended owning them in turn: both locks are free again.
  for (int32_t l : locks) {
    EXPECT_EQ(sys_lock_acquire(l, 0), SYS_WAIT_OBTAINED);
    EXPECT_EQ(sys_lock_destroy(l), 1);
  }
  sys_event_destroy(gate);
}

TEST_F(SysThreads, EventKeepsOnePendingSignalAndReleasesOneWaiterPerSignal) {
  const int32_t event = sys_event_create();
  ASSERT_GE(event, 0);
  // Two signals without a waiter count as one: the first wait below uses it up and the second
  // times out.
  sys_event_signal(event);
  sys_event_signal(event);
  EXPECT_EQ(sys_event_wait(event, 0), SYS_WAIT_OBTAINED);
  EXPECT_EQ(sys_event_wait(event, 0), SYS_WAIT_TIMEOUT);
  // A reset drops a pending signal, so the wait that follows finds nothing.
  sys_event_signal(event);
  sys_event_reset(event);
  EXPECT_EQ(sys_event_wait(event, 0), SYS_WAIT_TIMEOUT);

  std::atomic<int> released{0};
  auto waiter = [&] {
    const int32_t r = sys_event_wait(event, SYS_INFINITE);
    ++released;
    return r;
  };
  const int32_t a = start_thread(waiter);
  // The first waiter is queued before the second starts, so the signal is known to go to the
  // first.
  ASSERT_TRUE(poll_until([&] { return event_waiters(event).size() == 1; }));
  const int32_t b = start_thread(waiter);
  ASSERT_TRUE(poll_until([&] { return event_waiters(event).size() == 2; }));
  sys_event_signal(event);
  EXPECT_EQ(join(a), SYS_WAIT_OBTAINED);
  // The first waiter has been joined, so its increment is in. The second is still queued and has
  // not counted itself.
  EXPECT_EQ(event_waiters(event), std::vector<int32_t>{b});
  EXPECT_EQ(released.load(), 1);
  sys_event_signal(event);
  EXPECT_EQ(join(b), SYS_WAIT_OBTAINED);
  // The signals went straight to the waiters and did not stay behind for a later wait.
  EXPECT_EQ(sys_event_wait(event, 0), SYS_WAIT_TIMEOUT);  // nothing left pending
  sys_event_destroy(event);
}

// The calls run while the table is being built; the loop only compares their results. The rows for
// free slots use the last index of each table and rely on no earlier test having reached it.
TEST_F(SysThreads, InvalidHandlesTable) {
  struct Case {
    const char* what;
    int32_t result;
    int32_t expected;
  } cases[] = {
      {"lock acquire -1", sys_lock_acquire(-1, 0), SYS_WAIT_INVALID},
      {"lock acquire 8192", sys_lock_acquire(SYS_LOCK_SLOTS, 0), SYS_WAIT_INVALID},
      {"lock acquire free", sys_lock_acquire(SYS_LOCK_SLOTS - 1, 0), SYS_WAIT_INVALID},
      {"lock destroy free", sys_lock_destroy(SYS_LOCK_SLOTS - 1), 0},
      {"event wait 2048", sys_event_wait(SYS_EVENT_SLOTS, 0), SYS_WAIT_INVALID},
      {"event wait free", sys_event_wait(SYS_EVENT_SLOTS - 1, 0), SYS_WAIT_INVALID},
      {"event destroy -1", sys_event_destroy(-1), 0},
      {"number 1024", sys_thread_get_number(SYS_THREAD_SLOTS), SYS_NONE},
      {"interrupt 1024", sys_thread_interrupt_sleep(SYS_THREAD_SLOTS), 0},
      {"interrupt free", sys_thread_interrupt_sleep(SYS_THREAD_SLOTS - 1), 0},
      {"create without body", sys_thread_create(nullptr, nullptr), SYS_NONE},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
  // Ignored without effect.
  sys_lock_release(-1);
  sys_event_signal(SYS_EVENT_SLOTS);
  sys_event_reset(-5);
  sys_thread_wake(SYS_THREAD_SLOTS);
}

TEST_F(SysThreads, WakeBeforeWaitStaysPending) {
  std::atomic<bool> go{false};
  // The flag holds the thread back until the wake-up has been posted. The first wait then takes
  // the pending wake-up and the second finds it spent; the exit code carries both answers, the
  // first one times ten.
  const int32_t slot = start_thread([&] {
    while (!go) std::this_thread::yield();
    const int32_t first = sys_thread_wait_wake(0);
    const int32_t second = sys_thread_wait_wake(0);
    return first * 10 + second;
  });
  sys_thread_wake(slot);
  go = true;
  EXPECT_EQ(join(slot), SYS_WAIT_OBTAINED * 10 + SYS_WAIT_TIMEOUT);
}

TEST_F(SysThreads, StaleWakeUpsWaitOnlyTheRestOfTheTimeOut) {
  // Another thread keeps setting the waiter's private event (stale wake-ups); the wait must still end
  // once its own time-out has passed.
  const int32_t event = sys_event_create();
  std::atomic<bool> waiting{true};
  const int32_t slot = start_thread([&] {
    const auto start = std::chrono::steady_clock::now();
    const int32_t r = sys_event_wait(event, 150);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    waiting = false;
    return r == SYS_WAIT_TIMEOUT ? static_cast<int32_t>(ms.count()) : -1;
  });
  ASSERT_TRUE(poll_until([&] { return event_waiters(event).size() == 1; }));
  auto& t = sys_detail::get_tables();
  // A wake-up comes every 10 ms, about 15 of them within the 150 ms. If each one restarted the
  // full time-out, the wait would last as long as this loop does, some 5 seconds, and fail the
  // check for less than 1000 ms.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (waiting && std::chrono::steady_clock::now() < give_up) {
    sys_detail::private_event_signal(t.threads[slot].event);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int32_t elapsed = join(slot);
  // The lower limit catches the opposite mistake, a stale wake-up that ends the wait early.
  EXPECT_GE(elapsed, 150);
  EXPECT_LT(elapsed, 1000);
  sys_event_destroy(event);
}

TEST_F(SysThreads, SleepShortOfAMillisecondReturnsAtOnce) {
  EXPECT_EQ(sys_usleep(-5), 0);
  const auto start = std::chrono::steady_clock::now();
  // 999 microseconds are less than one millisecond, so no sleep takes place. The limit of 100 ms
  // leaves room for a busy machine.
  EXPECT_EQ(sys_usleep(999), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(sys_usleep(2000), 0);
  sys_msleep(-1);
  int64_t smallest = 0, largest = 0;
  sys_timer_capabilities(&smallest, &largest);
  // The smallest interval of 1000 agrees with the sleep of 999 above, which returns at once.
  EXPECT_EQ(smallest, 1000);
  EXPECT_EQ(largest, 2147483647);
}

// An interrupt without a sleep to cut stays pending. The next sleep, asked for 60 seconds, ends at
// once with 2; the one after it runs its full time and answers 0, so the interrupt was used up.
TEST_F(SysThreads, InterruptBeforeSleepCutsOnlyTheNextSleep) {
  EXPECT_EQ(sys_thread_interrupt_sleep(sys_thread_self()), 1);
  EXPECT_EQ(sys_usleep(60 * 1000000LL), 2);
  EXPECT_EQ(sys_usleep(1000), 0);
}

TEST_F(SysThreads, InterruptCutsASleepInProgress) {
  const int32_t slot = start_thread([] { return sys_usleep(60 * 1000000LL); });
  // Without this wait the interrupt could come before the sleep and test the pending case instead.
  ASSERT_TRUE(poll_until([&] { return is_sleeping(slot); }));
  EXPECT_EQ(sys_thread_interrupt_sleep(slot), 1);
  EXPECT_EQ(join(slot), 2);
}

TEST_F(SysThreads, RegistrationOfForeignThreads) {
  const int32_t lock = sys_lock_create(0);
  std::atomic<int32_t> waiter_result{-1};
  std::thread foreign([&] {
    EXPECT_EQ(sys_thread_self(), SYS_NONE);
    EXPECT_EQ(sys_lock_acquire(lock, 0), SYS_WAIT_INVALID);  // no slot: refused, never taken for slot 0
    const int32_t slot = sys_thread_register();
    ASSERT_GE(slot, 0);
    // Registering again gives the same slot and takes no second one.
    EXPECT_EQ(sys_thread_register(), slot);
    EXPECT_EQ(sys_thread_self(), slot);
    EXPECT_GT(sys_thread_self_number(), 0);
    EXPECT_EQ(sys_thread_os_id(), static_cast<uint32_t>(syscall(SYS_gettid)));
    ASSERT_EQ(sys_lock_acquire(lock, 0), SYS_WAIT_OBTAINED);
    const int32_t waiter = start_thread([&] { return sys_lock_acquire(lock, SYS_INFINITE); });
    // The waiter has to be in the queue first, so that the unregister hands the lock over instead
    // of just freeing it.
    ASSERT_TRUE(poll_until([&] { return lock_waiters(lock).size() == 1; }));
    // Unregistering with the lock held passes it on.
    EXPECT_EQ(sys_thread_unregister(), 1);
    EXPECT_EQ(sys_thread_unregister(), 0);
    EXPECT_EQ(sys_thread_get_number(slot), SYS_NONE);
    // Handed to the test's thread for the join, as this thread has given up its own slot.
    waiter_result = waiter;
  });
  foreign.join();
  // A failed assertion in the foreign thread only leaves its lambda, and the value then stays -1.
  // This stops the test before it joins an invalid slot.
  ASSERT_GE(waiter_result.load(), 0);
  EXPECT_EQ(join(waiter_result.load()), SYS_WAIT_OBTAINED);
  // The waiter ended while it owned the lock, and its end must have freed it.
  EXPECT_EQ(sys_lock_acquire(lock, 0), SYS_WAIT_OBTAINED);
  sys_lock_destroy(lock);

  // A thread that the engine created cannot give up its slot this way: the call answers 0.
  const int32_t created = start_thread([] { return sys_thread_unregister(); });
  EXPECT_EQ(join(created), 0);
}

// The first thread holds one of the 1024 slots, which leaves room for 1023 more. The start after
// those is refused and ends the loop.
TEST(SysThreadsLimits, TheThousandTwentyFifthThreadIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        sys_thread_register();  // slot 0
        const int32_t gate = sys_event_create();
        std::vector<int32_t> slots;
        for (;;) {
          // Every thread stays on the gate and so keeps its slot. Destroying the gate later
          // releases them all with one call, where signals would be needed one for each thread.
          const int32_t s = start_thread([gate] { return sys_event_wait(gate, SYS_INFINITE); });
          if (s < 0) break;
          slots.push_back(s);
        }
        const bool all = slots.size() == SYS_THREAD_SLOTS - 1 && free_thread_slots() == 0;
        sys_event_destroy(gate);  // ends every wait
        int bad = 0;
        for (int32_t s : slots) bad += sys_thread_join(s, nullptr, SYS_INFINITE) != SYS_WAIT_OBTAINED;
        std::exit(all && bad == 0 && free_thread_slots() == SYS_THREAD_SLOTS - 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
