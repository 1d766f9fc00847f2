#pragma once
// DeliveryGate: the link between one subscription and the deliveries queued for it, so that a
// subscriber that unsubscribes (in its stop, or in its destructor before its members go) is never
// reached by a delivery that was already queued, and is not running on another thread once
// unsubscribe has returned.
//
// The registry keeps the gate with the handler and every queued call carries a shared reference to
// it. A call runs the handler through run(); the registry's unsubscribe calls close().
//   - run(): does nothing once the gate is closed; otherwise runs the call and returns true.
//   - close(): from then on run() does nothing. When a call of this gate runs on another thread,
//     close() waits until it has returned; on the running thread itself (a handler unsubscribing its
//     own subscription) it returns at once.
//
// Locks: the gate's own mutex is held only to read and change its flags, never while the call runs.
// The caller of close() must hold no lock that the handler takes, or the two wait for each other.

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace modules {

class DeliveryGate {
 public:
  DeliveryGate() = default;
  DeliveryGate(const DeliveryGate&) = delete;
  DeliveryGate& operator=(const DeliveryGate&) = delete;

  // Runs call() unless the gate is closed. An exception of the call passes to the caller, the gate
  // having been released first.
  template <typename Call>
  bool run(Call&& call) {
    if (!enter()) return false;
    try {
      std::forward<Call>(call)();
    } catch (...) {
      leave();
      throw;
    }
    leave();
    return true;
  }

  // Closes the gate for good and waits for the calls that run on other threads.
  void close();
  bool closed() const;

 private:
  bool enter();
  void leave();
  // True while some thread other than the calling one runs a call. Expects mutex_ held.
  bool runningElsewhere() const;

  mutable std::mutex mutex_;
  std::condition_variable left_;
  std::vector<std::thread::id> runners_;  // one entry per running call
  bool closed_ = false;
};

}  // namespace modules
