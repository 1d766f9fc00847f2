#pragma once
// messaging::spin_flag: a 32-bit busy flag taken by atomic exchange and released by storing 0: a lock
// for a few instructions' worth of work (swapping a callback, a subscription). A waiter yields its
// time slice between tries. Usable with std::lock_guard.

#include <atomic>
#include <cstdint>
#include <thread>

namespace messaging {

class spin_flag {
 public:
  void lock() noexcept {
    while (flag_.exchange(1, std::memory_order_acquire) != 0) std::this_thread::yield();
  }
  bool try_lock() noexcept { return flag_.exchange(1, std::memory_order_acquire) == 0; }
  void unlock() noexcept { flag_.store(0, std::memory_order_release); }

 private:
  std::atomic<std::int32_t> flag_{0};
};

}  // namespace messaging
