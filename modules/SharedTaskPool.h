#pragma once
// The process's shared task pool as the event buses use it: whether it runs, and submitting one task.
// Unless another pool is connected here (tests do), it is the process-wide AsyncTaskPool.

#include <functional>

namespace modules {

struct SharedTaskPool {
  std::function<bool()> isRunning;
  std::function<void(std::function<void()>)> submit;  // may throw when the pool stopped meanwhile
};

// Connects a pool; an empty one restores the process-wide pool.
void setSharedTaskPool(SharedTaskPool pool);
SharedTaskPool sharedTaskPool();

}  // namespace modules
