#pragma once
// The process's shared task pool as the event buses use it: whether it runs, and submitting one task.
// The process connects its pool here at start-up; until then the pool counts as not running.

#include <functional>

namespace modules {

struct SharedTaskPool {
  std::function<bool()> isRunning;
  std::function<void(std::function<void()>)> submit;  // may throw when the pool stopped meanwhile
};

// Connects the pool (an empty hook counts as not running / refuses every task).
void setSharedTaskPool(SharedTaskPool pool);
SharedTaskPool sharedTaskPool();

}  // namespace modules
