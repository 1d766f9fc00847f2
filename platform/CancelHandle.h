#pragma once
// A wake-up handle for socket waits: once signalled it stays readable for good, so it ends a wait in
// progress at once and makes every later wait that watches it fail at once.

#include <atomic>

namespace platform {

class CancelHandle {
 public:
  CancelHandle();  // throws std::system_error when no handle can be made
  ~CancelHandle();
  CancelHandle(const CancelHandle&) = delete;
  CancelHandle& operator=(const CancelHandle&) = delete;

  // Signals the handle; returns true only for the first call.
  bool signal();
  bool signalled() const { return signalled_.load(std::memory_order_acquire); }
  // The descriptor to watch for readability.
  int fd() const { return fd_; }

 private:
  int fd_;
  std::atomic<bool> signalled_{false};
};

}  // namespace platform
