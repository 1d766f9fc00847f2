#include "modules/SharedTaskPool.h"

#include <mutex>

namespace modules {

namespace {

std::mutex& poolMutex() {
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
  std::lock_guard<std::mutex> lock(poolMutex());
  return poolSlot();
}

}  // namespace modules
