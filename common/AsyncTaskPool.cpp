/*
 * Guards one replaceable worker pool, which start creates and stop drains and releases. Calls that
 * wait for the workers copy the shared pointer under the lock and then wait without it, so tasks
 * can go on using this object meanwhile.
 */
#include "common/AsyncTaskPool.h"

#include <algorithm>
#include <thread>

AsyncTaskPool& AsyncTaskPool::instance() {
  static AsyncTaskPool pool;
  return pool;
}

void AsyncTaskPool::start(unsigned count) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (pool_) throw std::logic_error("AsyncTaskPool is already running");
  // hardware_concurrency may return 0 when the number is unknown; max then still gives one worker.
  if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
  pool_ = std::make_shared<Pool>(count, [this] { return handleTaskException(); });
}

void AsyncTaskPool::stop() {
  std::shared_ptr<Pool> pool;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (!pool_) return;
    pool = pool_;
    pool->stop();
  }
  // Waiting without the lock lets a draining task call submit(), which the stopped pool drops.
  pool->join();
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // Another thread may have released this pool during the wait and started a new one, which must
  // stay.
  if (pool_ == pool) pool_.reset();
}

bool AsyncTaskPool::isRunning() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return pool_ != nullptr;
}

unsigned AsyncTaskPool::threadCount() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return pool_ ? pool_->thread_count() : 0;
}

void AsyncTaskPool::join() {
  std::shared_ptr<Pool> pool;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    pool = pool_;
  }
  if (pool) pool->join();
}

void AsyncTaskPool::stopAndClear() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!pool_) return;
  // Stopping first closes the intake, so no task can be queued after the clear.
  pool_->stop();
  pool_->clear();
}

void AsyncTaskPool::setExceptionHandler(std::function<void()> handler) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  std::lock_guard<std::mutex> handlerLock(handlerMutex_);
  exceptionHandler_ = std::move(handler);
}

bool AsyncTaskPool::handleTaskException() {
  std::function<void()> handler;
  {
    std::lock_guard<std::mutex> lock(handlerMutex_);
    // Calling a copy outside the lock lets the handler itself call setExceptionHandler without
    // locking handlerMutex_ twice.
    handler = exceptionHandler_;
  }
  if (!handler) return false;
  handler();
  return true;
}
