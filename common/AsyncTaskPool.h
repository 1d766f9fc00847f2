#pragma once
// The process-wide pool of packaged tasks on which the event buses queue their deliveries.
//
// start(1) gives one worker, so deliveries run one at a time in submission order. A task that throws
// is passed to the exception handler set at that moment (inside the catch block, so the handler can
// rethrow and inspect it) and its future reports the exception; the worker goes on with the next task.
// stop() and join() must not be called from one of the pool's own tasks (std::system_error).

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/TaskPool.h"

class AsyncTaskPool {
 public:
  using Pool = ts::ptl::task_pool<ts::ptl::packaged_task>;

  // The process-wide object, created on first use and destroyed at process exit.
  static AsyncTaskPool& instance();

  AsyncTaskPool() = default;
  AsyncTaskPool(const AsyncTaskPool&) = delete;
  AsyncTaskPool& operator=(const AsyncTaskPool&) = delete;

  // Starts a pool of `count` workers (0: one per hardware thread); throws std::logic_error
  // "AsyncTaskPool is already running" while a pool exists.
  void start(unsigned count);
  // Stops the pool, waits until every queued task has run and releases the pool. Tasks submitted
  // while it waits are dropped (their futures report a broken promise). Without a pool: nothing.
  void stop();
  bool isRunning();
  // Number of workers of the current pool, 0 without one.
  unsigned threadCount();
  // Waits for the workers of the current pool; returns only once that pool has been stopped.
  void join();
  // Stops the pool and destroys its queued tasks; the stopped pool stays until stop() releases it,
  // so isRunning() stays true and later submissions are dropped.
  void stopAndClear();
  // Replaces the exception handler; an empty function removes it.
  void setExceptionHandler(std::function<void()> handler);

  // Queues f called with copies of args; throws std::logic_error "AsyncTaskPool is not running"
  // without a pool. The future becomes ready once f has returned (or carries what f threw).
  template <typename F, typename... Args>
  std::future<void> submit(F&& f, Args&&... args) {
    std::function<void()> call = [fn = std::decay_t<F>(std::forward<F>(f)),
                                  bound = std::make_tuple(std::decay_t<Args>(std::forward<Args>(args))...)]() mutable {
      std::apply(fn, bound);
    };
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (!pool_) throw std::logic_error("AsyncTaskPool is not running");
    std::promise<void> done;
    std::future<void> future = done.get_future();
    pool_->submit(ts::ptl::packaged_task(std::move(call), std::move(done)));
    return future;
  }

 private:
  // The pool's exception hook: calls the current handler, if any.
  bool handleTaskException();

  std::recursive_mutex lock_;
  // Separate from lock_, so a worker can read the handler while stop() waits for it.
  std::mutex handlerMutex_;
  std::function<void()> exceptionHandler_;
  // Declared last: destroyed first, so the workers it joins still find the handler.
  std::shared_ptr<Pool> pool_;
};
