#pragma once
// ts::ptl::task_pool<T>: a fixed set of worker threads taking tasks from one first-in, first-out queue.
//
// A task is one of:
//   - a function object without arguments (called),
//   - a ts::ptl::packaged_task (its function is called, then its promise is fulfilled),
//   - a pointer-like object to something with run() (run is called, then the reference is dropped).
// Tasks start in submission order; with one worker they run strictly one after another. A task never
// runs with the queue's mutex held, so it may submit further tasks to its own pool.
//
// A task that throws does not end its worker: the pool's exception hook (when given) is called inside
// the catch block, so it can rethrow and inspect the exception; when there is no hook or the hook
// declines, the exception is logged at error level on the logger "task_pool". The worker then runs
// the next task.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace logger {
class logger;
}

namespace ts {
namespace ptl {

// A function and the promise that its completion fulfils. When the function throws, the promise
// carries that exception.
using packaged_task = std::pair<std::function<void()>, std::promise<void>>;

namespace detail {

// Called inside a catch block: hands the current exception to the hook, or logs it when the hook is
// empty, returns false or throws itself.
void report_task_exception(const std::shared_ptr<logger::logger>& log, const std::function<bool()>& hook) noexcept;
std::shared_ptr<logger::logger> task_pool_logger();

// Runs one task. A packaged task's exception is reported here, before its future is made ready with
// it, so the submitter sees the exception only once the pool is done with it; other tasks' exceptions
// leave to the worker, which reports them.
template <typename T>
void run_task(T& task, const std::shared_ptr<logger::logger>& log, const std::function<bool()>& hook) {
  if constexpr (std::is_same_v<T, packaged_task>) {
    try {
      task.first();
    } catch (...) {
      report_task_exception(log, hook);
      task.second.set_exception(std::current_exception());
      return;
    }
    task.second.set_value();
  } else if constexpr (std::is_invocable_v<T&>) {
    task();  // the worker reports what it throws
  } else {
    task->run();
  }
}

}  // namespace detail

template <typename T>
class task_pool {
 public:
  // Called in the catch block of a task that threw; returns true when it has dealt with the exception.
  using exception_hook = std::function<bool()>;

  // Starts `count` workers. When a thread cannot be created, the workers already started are stopped
  // and joined, and the system error (resource unavailable, try again) leaves the constructor.
  explicit task_pool(unsigned count, exception_hook hook = {})
      : state_(std::make_shared<state>(std::move(hook))), count_(count) {
    workers_.reserve(count);
    worker_ids_.reserve(count);
    try {
      for (unsigned i = 0; i < count; ++i) {
        workers_.emplace_back(&task_pool::work, state_);
        worker_ids_.push_back(workers_.back().get_id());
      }
    } catch (...) {
      stop();
      for (auto& worker : workers_) worker.join();
      throw;
    }
  }

  task_pool(const task_pool&) = delete;
  task_pool& operator=(const task_pool&) = delete;

  // Stops and waits for the workers; tasks queued before still run. Destroyed on one of its own
  // workers (the last owner let go inside a task), the pool joins the other workers and lets that one
  // finish the queue on its own.
  ~task_pool() {
    stop();
    std::lock_guard<std::mutex> lock(join_mutex_);
    const auto self = std::this_thread::get_id();
    for (auto& worker : workers_) {
      if (!worker.joinable()) continue;
      if (worker.get_id() == self)
        worker.detach();
      else
        worker.join();
    }
  }

  // Queues the task while the pool runs; after stop() the task is dropped without a report (a dropped
  // packaged task leaves its future with a broken promise).
  void submit(T task) { try_submit(task); }

  // As submit, but a task the pool no longer takes stays with the caller: answers whether it was
  // queued (and then moved from `task`).
  bool try_submit(T& task) {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (!state_->running) return false;
      state_->queue.push_back(std::move(task));
    }
    state_->work_available.notify_one();
    return true;
  }

  // Ends the intake; the workers run what is queued and then end. Does not wait.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->running = false;
    }
    state_->work_available.notify_all();
  }

  // Waits until every worker has ended (so only after stop()). From one of the pool's own workers it
  // throws std::system_error (resource deadlock would occur).
  void join() {
    if (is_worker()) throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    std::lock_guard<std::mutex> lock(join_mutex_);
    for (auto& worker : workers_)
      if (worker.joinable()) worker.join();
  }

  // Destroys every queued task and releases the queue's storage.
  void clear() {
    std::deque<T> dropped;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      dropped.swap(state_->queue);
    }
  }

  bool running() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->running;
  }
  std::size_t pending() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->queue.size();
  }
  unsigned thread_count() const { return count_; }

  // True on one of this pool's worker threads.
  bool is_worker() const {
    const auto self = std::this_thread::get_id();
    for (const auto& id : worker_ids_)
      if (id == self) return true;
    return false;
  }

 private:
  // Shared with the workers, so a worker left running by a destructor on its own thread stays valid.
  struct state {
    explicit state(exception_hook h) : hook(std::move(h)), log(detail::task_pool_logger()) {}
    mutable std::mutex mutex;
    std::condition_variable work_available;
    std::deque<T> queue;
    bool running = true;
    const exception_hook hook;
    const std::shared_ptr<logger::logger> log;
  };

  static void work(std::shared_ptr<state> s) {
    for (;;) {
      std::optional<T> task;
      {
        std::unique_lock<std::mutex> lock(s->mutex);
        s->work_available.wait(lock, [&] { return !s->queue.empty() || !s->running; });
        if (s->queue.empty()) return;  // stopped and drained
        task.emplace(std::move(s->queue.front()));
        s->queue.pop_front();
      }
      try {
        detail::run_task(*task, s->log, s->hook);
      } catch (...) {
        detail::report_task_exception(s->log, s->hook);
      }
    }
  }

  std::shared_ptr<state> state_;
  std::vector<std::thread> workers_;
  std::vector<std::thread::id> worker_ids_;
  std::mutex join_mutex_;
  const unsigned count_;
};

}  // namespace ptl
}  // namespace ts
