/*
 * Exercises the life cycle of the process-wide AsyncTaskPool: start, submit, stop, restart,
 * failing tasks and clearing the queue. The tests share one instance and start throws on a running
 * pool, so each test must leave it stopped. Apart from the start(0) case they use one worker,
 * which makes tasks run one after another in the order submitted.
 */
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/AsyncTaskPool.h"
#include "tests/support/LineCapture.h"

namespace {

// An empty result means that nothing was thrown; exceptions of other types pass through and fail
// the test.
template <typename F>
std::string logicErrorOf(F f) {
  try {
    f();
  } catch (const std::logic_error& e) {
    return e.what();
  }
  return "";
}

// A broken promise means the task was destroyed without running. get() blocks until the future is
// ready and uses it up, so ask only once per future.
bool isBrokenPromise(std::future<void>& f) {
  try {
    f.get();
  } catch (const std::future_error& e) {
    return e.code() == std::future_errc::broken_promise;
  }
  return false;
}

}  // namespace

TEST(AsyncTaskPool, StartSubmitStopAndRestart) {
  AsyncTaskPool& pool = AsyncTaskPool::instance();
  EXPECT_FALSE(pool.isRunning());
  EXPECT_EQ(logicErrorOf([&] { pool.submit([] {}); }), "AsyncTaskPool is not running");
  pool.stop();  // without a pool: nothing

  pool.start(1);
  EXPECT_TRUE(pool.isRunning());
  EXPECT_EQ(logicErrorOf([&] { pool.start(1); }), "AsyncTaskPool is already running");

  std::vector<std::string> order;
  std::string text = "a";
  // The first submit sees "a" and the later ones "b", giving a0, b1, b2 up to b99. With a
  // reference to text instead of a copy, the first entry could become b0.
  for (int i = 0; i < 100; ++i) {
    pool.submit([&order](const std::string& t, int n) { order.push_back(t + std::to_string(n)); }, text, i);
    text = "b";  // the task holds its own copy
  }
  pool.stop();  // returns once every queued task has run
  ASSERT_EQ(order.size(), 100u);
  EXPECT_EQ(order[0], "a0");
  for (int i = 1; i < 100; ++i) ASSERT_EQ(order[i], "b" + std::to_string(i));
  EXPECT_FALSE(pool.isRunning());
  EXPECT_EQ(logicErrorOf([&] { pool.submit([] {}); }), "AsyncTaskPool is not running");

  pool.start(1);
  pool.submit([] {}).get();
  pool.stop();
}

TEST(AsyncTaskPool, StartWithZeroUsesEveryHardwareThread) {
  AsyncTaskPool& pool = AsyncTaskPool::instance();
  pool.start(0);
  // hardware_concurrency may return 0 when the count is unknown, hence the minimum of one.
  EXPECT_EQ(pool.threadCount(), std::max(1u, std::thread::hardware_concurrency()));
  pool.stop();
  EXPECT_EQ(pool.threadCount(), 0u);
}

TEST(AsyncTaskPool, ThrowingTaskGoesToTheHandlerAndTheNextOneRuns) {
  LineCapture capture;
  AsyncTaskPool& pool = AsyncTaskPool::instance();
  std::vector<std::string> handled;
  // The handler receives no argument and gets at the exception by rethrowing it, which works only
  // while that exception is being handled.
  pool.setExceptionHandler([&handled] {
    try {
      throw;
    } catch (const std::exception& e) {
      handled.push_back(e.what());
    } catch (...) {
      handled.push_back("unknown");
    }
  });
  pool.start(1);
  std::future<void> failed = pool.submit([] { throw std::runtime_error("subscriber failed"); });
  pool.submit([] { throw 7; });
  bool nextRan = false;
  // With a single worker, waiting for this task also waits for the two failing ones before it, so
  // handled can be read without a lock.
  pool.submit([&nextRan] { nextRan = true; }).get();
  EXPECT_TRUE(nextRan);
  EXPECT_THROW(failed.get(), std::runtime_error);
  EXPECT_EQ(handled, (std::vector<std::string>{"subscriber failed", "unknown"}));
  EXPECT_FALSE(capture.hasLineContaining("task_pool-ERROR"));

  // Without a handler the exception is logged and the pool goes on too.
  pool.setExceptionHandler(nullptr);
  pool.submit([] { throw std::runtime_error("nobody listens"); });
  pool.submit([] {}).get();
  EXPECT_TRUE(capture.hasLineEndingWith("task_pool: task ended with exception: nobody listens"));
  pool.stop();
}

TEST(AsyncTaskPool, StopAndClearDropsQueuedTasksButKeepsThePool) {
  AsyncTaskPool& pool = AsyncTaskPool::instance();
  pool.start(1);
  // The gate keeps the only worker busy and started confirms that it is, so the three tasks below
  // are still queued when stopAndClear runs.
  std::promise<void> gate, started;
  std::shared_future<void> open = gate.get_future().share();
  pool.submit([&started, open] {
    started.set_value();
    open.wait();
  });
  started.get_future().wait();
  std::vector<std::future<void>> queued;
  for (int i = 0; i < 3; ++i) queued.push_back(pool.submit([] { ADD_FAILURE() << "cleared task ran"; }));
  pool.stopAndClear();
  for (auto& f : queued) EXPECT_TRUE(isBrokenPromise(f));
  EXPECT_TRUE(pool.isRunning());
  std::future<void> late = pool.submit([] { ADD_FAILURE() << "task after stopAndClear ran"; });
  EXPECT_TRUE(isBrokenPromise(late));
  // The gate must open before join, which would otherwise wait forever for the blocked task.
  gate.set_value();
  pool.join();  // the pool is stopped, so join returns once the running task ends
  pool.stop();
  EXPECT_FALSE(pool.isRunning());
}

TEST(AsyncTaskPool, StopWaitsWithoutBlockingATaskThatSubmits) {
  AsyncTaskPool& pool = AsyncTaskPool::instance();
  pool.start(1);
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  // Carries the inner task's future out to the test. If stop held a lock that submit needs while
  // waiting for the worker, both threads would hang.
  std::promise<std::future<void>> inner;
  pool.submit([&inner, open] {
    open.wait();
    inner.set_value(AsyncTaskPool::instance().submit([] {}));
  });
  std::thread stopper([&] { pool.stop(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));  // let stop() start waiting (either order passes)
  gate.set_value();
  stopper.join();
  EXPECT_FALSE(pool.isRunning());
  std::future<void> submitted = inner.get_future().get();
  // A zero wait only polls: after stop has returned, the inner task must already be settled.
  EXPECT_EQ(submitted.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

TEST(AsyncTaskPool, StopFromItsOwnTaskFails) {
  AsyncTaskPool& pool = AsyncTaskPool::instance();
  pool.start(1);
  std::error_code code;
  pool.submit([&code] {
    try {
      AsyncTaskPool::instance().stop();
    } catch (const std::system_error& e) {
      code = e.code();
    }
  }).get();
  // A worker that waited for itself would never finish, so stop throws instead and the pool still
  // has to be stopped from outside.
  EXPECT_EQ(code, std::make_error_code(std::errc::resource_deadlock_would_occur));
  pool.stop();
}
