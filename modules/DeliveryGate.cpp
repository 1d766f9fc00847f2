/*
 * Lists running calls by thread id under one mutex, so closing can wait for other threads without
 * waiting for itself.
 */
#include "modules/DeliveryGate.h"

#include <algorithm>

namespace modules {

bool DeliveryGate::enter() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return false;
  runners_.push_back(std::this_thread::get_id());
  return true;
}

void DeliveryGate::leave() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto self = std::find(runners_.begin(), runners_.end(), std::this_thread::get_id());
    // Erases a single entry: a thread that entered twice, nested, stays listed until its outer
    // call leaves.
    if (self != runners_.end()) runners_.erase(self);
  }
  left_.notify_all();
}

bool DeliveryGate::runningElsewhere() const {
  const auto self = std::this_thread::get_id();
  return std::any_of(runners_.begin(), runners_.end(), [&](const std::thread::id& id) { return id != self; });
}

void DeliveryGate::close() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Set before the wait, which releases the mutex: no new call can enter meanwhile.
  closed_ = true;
  left_.wait(lock, [this] { return !runningElsewhere(); });
}

bool DeliveryGate::closed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

}  // namespace modules
