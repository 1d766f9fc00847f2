#pragma once
// A process-wide busy-wait flag for short critical sections that must work before any other
// synchronisation exists (start-up of the cipher library, the first load of the trust store).
// Constant-initialised, so a namespace-scope SpinFlag is usable from any static initialiser.

#include <atomic>
#include <thread>

namespace SSLhelper {

class SpinFlag {
 public:
  constexpr SpinFlag() = default;
  SpinFlag(const SpinFlag&) = delete;
  SpinFlag& operator=(const SpinFlag&) = delete;

  void lock() {
    while (flag_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
  }
  void unlock() { flag_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> flag_{false};
};

}  // namespace SSLhelper
