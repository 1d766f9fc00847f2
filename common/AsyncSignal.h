#pragma once
// ts::ptl::async_signal<K>: a signal whose handler calls are queued on a worker thread of its own.
//
// emit() queues one call per handler and returns; the worker runs them one at a time in queue order:
// emits in the order they were made, within one emit the handlers in subscription order. Handlers run
// without the signal's mutex, so they may subscribe, unsubscribe or emit. A handler may still run once
// after its subscription was removed (its call was already queued). A handler that throws is logged by
// the pool and the next call runs. stop() ends the intake for good: later emits queue nothing, the
// calls already queued still run. Destroying the signal stops it and runs the calls already queued
// first.

#include <functional>

#include "common/Signal.h"
#include "common/TaskPool.h"

namespace ts {
namespace ptl {

template <typename K>
class async_signal : public signal<K> {
 public:
  async_signal() : pool_(1) {}

  // True on the signal's own delivery thread (inside a handler).
  bool is_delivery_thread() const { return pool_.is_worker(); }

  // Ends the intake; does not wait. Subscribing still works, but nothing is delivered any more.
  void stop() { pool_.stop(); }
  // Waits until the calls queued before stop() have run. From the delivery thread itself it throws
  // std::system_error (resource deadlock would occur).
  void join() { pool_.join(); }

  ~async_signal() override {
    pool_.stop();
    // On the worker itself (the last owner let go inside a handler) the pool finishes on its own.
    if (!pool_.is_worker()) pool_.join();
  }

 protected:
  void deliver(std::function<void()> call) override { pool_.submit(std::move(call)); }

 private:
  task_pool<std::function<void()>> pool_;
};

}  // namespace ptl
}  // namespace ts
