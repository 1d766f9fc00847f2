#pragma once
// Test helpers around the engine's system layer: run a function on an engine thread, register the
// calling thread for the length of a scope, and poll until a condition holds.

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>

#include "engine/platform/sys_thread.h"

namespace engine_test {

// Starts f on a new engine thread; its result is the thread's exit code. Returns the slot or -1.
inline int32_t start_thread(std::function<int32_t()> f) {
  auto* owned = new std::function<int32_t()>(std::move(f));
  const int32_t slot = sys_thread_create(
      [](void* user) -> int32_t {
        auto* fn = static_cast<std::function<int32_t()>*>(user);
        const int32_t code = (*fn)();
        delete fn;
        return code;
      },
      owned);
  if (slot < 0) delete owned;
  return slot;
}

// Registers the calling thread (the test's own thread is usually slot 0 already) for a scope.
class Registered {
 public:
  Registered() : slot_(sys_thread_register()) {}
  ~Registered() {
    if (unregister_) sys_thread_unregister();
  }
  Registered(const Registered&) = delete;
  Registered& operator=(const Registered&) = delete;
  // Unregister at the end of the scope (for threads other than the test's main thread).
  Registered& releasing() {
    unregister_ = true;
    return *this;
  }
  int32_t slot() const { return slot_; }

 private:
  int32_t slot_;
  bool unregister_ = false;
};

// Polls a condition that another thread makes true; the limit only bounds a failing test.
template <typename Condition>
bool poll_until(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace engine_test
