/*
 * Checks a pool of worker threads that takes tasks from a queue, with plain functions, packaged
 * tasks and shared pointers as task types. A task is accepted until stop; accepted ones run,
 * unless clear removes them, before join or destruction completes. Exceptions go to an optional
 * hook, to the log or, for a packaged task, to its future. Promises serve as gates that keep a
 * worker busy, so that the state of the queue is known when it is checked.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/TaskPool.h"
#include "tests/support/LineCapture.h"

using ts::ptl::packaged_task;
using ts::ptl::task_pool;
using Task = std::function<void()>;

TEST(TaskPool, OneWorkerRunsEverythingSubmittedBeforeStopInOrder) {
  std::vector<int> order;
  task_pool<Task> pool(1);
  for (int i = 0; i < 500; ++i) pool.submit([&order, i] { order.push_back(i); });
  pool.stop();
  pool.submit([&order] { order.push_back(-1); });  // after stop: dropped
  pool.join();
  // A single worker makes the order definite, and join makes the plain vector readable here. The
  // size also shows that the -1 was not run.
  ASSERT_EQ(order.size(), 500u);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(order[i], i);
  EXPECT_FALSE(pool.running());
  EXPECT_EQ(pool.pending(), 0u);
}

TEST(TaskPool, SeveralWorkersRunAllTasksAndTasksMaySubmitToTheirOwnPool) {
  std::atomic<int> count{0};
  task_pool<Task> pool(4);
  for (int i = 0; i < 200; ++i)
    pool.submit([&] {
      ++count;
      pool.submit([&] { ++count; });
    });
  // The nested submissions happen while the pool runs; wait for them before stopping.
  while (count.load() < 400) std::this_thread::yield();
  pool.stop();
  pool.join();
  EXPECT_EQ(count.load(), 400);
  EXPECT_EQ(pool.thread_count(), 4u);
}

TEST(TaskPool, JoinFromOwnWorkerFailsWithResourceDeadlock) {
  task_pool<Task> pool(2);
  std::promise<std::error_code> failure;
  pool.submit([&] {
    try {
      pool.join();
      failure.set_value({});
    } catch (const std::system_error& e) {
      failure.set_value(e.code());
    }
  });
  // Getting the future waits for the attempt to finish, so the pool is not destroyed before its
  // worker has tried to join.
  EXPECT_EQ(failure.get_future().get(), std::make_error_code(std::errc::resource_deadlock_would_occur));
}

TEST(TaskPool, ThrowingTaskIsLoggedAndTheWorkerGoesOn) {
  LineCapture capture;
  std::vector<int> ran;
  {
    task_pool<Task> pool(1);
    pool.submit([] { throw std::runtime_error("disk on fire"); });
    pool.submit([&] { ran.push_back(1); });
    // An int is no std::exception and has no text, so it takes the second log message. The worker
    // must survive this kind too and go on to push 2.
    pool.submit([] { throw 42; });
    pool.submit([&] { ran.push_back(2); });
  }
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_TRUE(capture.hasLineEndingWith("[task_pool-ERROR] task_pool: task ended with exception: disk on fire"));
  EXPECT_TRUE(capture.hasLineEndingWith("[task_pool-ERROR] task_pool: task ended with an unknown exception"));
}

TEST(TaskPool, ExceptionHookSeesTheCurrentExceptionAndCanTakeIt) {
  LineCapture capture;
  std::vector<std::string> seen;
  {
    task_pool<Task> pool(1, [&] {
      try {
        // A bare throw needs an exception that is being handled, so it works only because the pool
        // calls the hook while handling the task's failure.
        throw;
      } catch (const std::exception& e) {
        seen.push_back(e.what());
      }
      // True means that the hook has taken the exception, and the pool then logs no error.
      return true;
    });
    pool.submit([] { throw std::logic_error("taken"); });
  }
  EXPECT_EQ(seen, std::vector<std::string>{"taken"});
  EXPECT_FALSE(capture.hasLineContaining("task_pool-ERROR"));
}

TEST(TaskPool, PackagedTaskFutureIsReadyOnlyAfterItsFunctionReturned) {
  task_pool<packaged_task> pool(1);
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<bool> returned{false};
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  pool.submit(packaged_task([&, open] {
    open.wait();
    returned = true;
  }, std::move(done)));
  // Holds whether the task is still queued or already waits at the gate: the future may become
  // ready only after the function has returned.
  EXPECT_EQ(finished.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  gate.set_value();
  finished.get();
  EXPECT_TRUE(returned.load());

  std::promise<void> failing;
  std::future<void> failed = failing.get_future();
  pool.submit(packaged_task([] { throw std::runtime_error("bad"); }, std::move(failing)));
  EXPECT_THROW(failed.get(), std::runtime_error);
}

TEST(TaskPool, ClearAndStopDropPackagedTasksWithBrokenPromises) {
  task_pool<packaged_task> pool(1);
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::promise<void> started;
  pool.submit(packaged_task([&, open] { started.set_value(); open.wait(); }, std::promise<void>()));
  // Makes sure that the blocking task has left the queue; otherwise pending could count 4 instead
  // of 3.
  started.get_future().wait();
  std::vector<std::future<void>> queued;
  for (int i = 0; i < 3; ++i) {
    std::promise<void> p;
    queued.push_back(p.get_future());
    pool.submit(packaged_task([] { FAIL() << "cleared task ran"; }, std::move(p)));
  }
  EXPECT_EQ(pool.pending(), 3u);
  // Dropping a queued task destroys its promise unfulfilled, which wakes whoever waits on the
  // future with broken_promise instead of leaving them blocked. A submit after stop ends the same
  // way.
  pool.clear();
  EXPECT_EQ(pool.pending(), 0u);
  for (auto& f : queued) {
    try {
      f.get();
      ADD_FAILURE() << "expected a broken promise";
    } catch (const std::future_error& e) {
      EXPECT_EQ(e.code(), std::future_errc::broken_promise);
    }
  }
  pool.stop();
  std::promise<void> late;
  std::future<void> lateFuture = late.get_future();
  pool.submit(packaged_task([] {}, std::move(late)));
  EXPECT_THROW(lateFuture.get(), std::future_error);
  // Without this the worker would wait at the gate forever and the pool's destructor with it.
  gate.set_value();
}

namespace {
// A task without a call operator: handed over by pointer, it is executed through run(). The
// counter is held by reference and must outlive the job.
struct Job {
  explicit Job(std::atomic<int>& c) : count(c) {}
  void run() { ++count; }
  std::atomic<int>& count;
};
}  // namespace

TEST(TaskPool, PointerTasksRunAndAreReleased) {
  std::atomic<int> count{0};
  auto job = std::make_shared<Job>(count);
  {
    task_pool<std::shared_ptr<Job>> pool(2);
    for (int i = 0; i < 10; ++i) pool.submit(job);
  }
  EXPECT_EQ(count.load(), 10);
  // Ten copies of the pointer were submitted; a count of one shows that the pool has let go of all
  // of them.
  EXPECT_EQ(job.use_count(), 1);
}

// The last owner of a pool may let go inside one of the pool's own tasks.
TEST(TaskPool, DestroyedOnItsOwnWorkerFinishesTheQueue) {
  auto pool = std::make_shared<task_pool<Task>>(2);
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::promise<void> destroyed;
  std::atomic<int> after{0};
  // Resets the pool explicitly before signalling, so the promise is set only once the pool's
  // destructor has returned. The raw pointer stays valid because the test waits for that signal.
  struct LastOwner {
    LastOwner(std::shared_ptr<task_pool<Task>> p, std::promise<void>* d) : pool(std::move(p)), destroyed(d) {}
    std::shared_ptr<task_pool<Task>> pool;
    std::promise<void>* destroyed;
    ~LastOwner() {
      pool.reset();
      destroyed->set_value();
    }
  };
  auto owner = std::make_shared<LastOwner>(pool, &destroyed);
  pool->submit([owner, open]() mutable {
    open.wait();
    owner.reset();  // the pool goes here, on its own worker
  });
  owner.reset();
  pool->submit([&after] { ++after; });
  // The test gives up its own references while the gate is closed, which leaves the blocked task
  // as the last owner. The counting task may run on the second worker before that or during
  // destruction; either way it must have run by the end.
  pool.reset();
  gate.set_value();
  destroyed.get_future().wait();
  EXPECT_EQ(after.load(), 1);
}
