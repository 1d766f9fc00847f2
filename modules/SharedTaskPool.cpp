/*
 * Keeps an optional replacement pool in a mutex-guarded slot and hands out copies, so callers
 * submit tasks without holding the mutex.
 */
#include "modules/SharedTaskPool.h"

#include <mutex>

#include "common/AsyncTaskPool.h"

namespace modules {

namespace {

std::mutex& poolMutex() {
  // Allocated once and never freed, so it stays usable during static destruction.
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

SharedTaskPool& poolSlot() {
  static SharedTaskPool* slot = new SharedTaskPool;
  return *slot;
}

}  // namespace

void setSharedTaskPool(SharedTaskPool pool) {
  std::lock_guard<std::mutex> lock(poolMutex());
  poolSlot() = std::move(pool);
}

SharedTaskPool sharedTaskPool() {
  {
    std::lock_guard<std::mutex> lock(poolMutex());
    // isRunning alone decides whether a pool counts as connected.
    if (poolSlot().isRunning) return poolSlot();
  }
  // Nothing connected: the process-wide pool.
  return {[] { return AsyncTaskPool::instance().isRunning(); },
          [](std::function<void()> task) { AsyncTaskPool::instance().submit(std::move(task)); }};
}

}  // namespace modules
