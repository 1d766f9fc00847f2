#pragma once
// The connections a test listener has open, as its open and close handlers report them, with the
// number of opens and closes so far. Thread-safe: the handlers run on the listener's asio thread and
// the test reads from its own.

#include <memory>
#include <mutex>
#include <set>

#include "modules/WSListener.h"

class OpenConnections {
 public:
  using Handle = WSListener::ConnectionHandle;
  using Set = std::set<Handle, std::owner_less<Handle>>;

  void opened(const Handle& connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_.insert(connection);
    ++opens_;
  }
  void closed(const Handle& connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_.erase(connection);
    ++closes_;
  }
  int opens() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return opens_;
  }
  int closes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closes_;
  }
  // A copy, so that the caller may send or close without holding the lock.
  Set all() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
  }
  // One of the open connections; an empty handle when none is open.
  Handle any() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_.empty() ? Handle() : *open_.begin();
  }

 private:
  mutable std::mutex mutex_;
  Set open_;
  int opens_ = 0;
  int closes_ = 0;
};
