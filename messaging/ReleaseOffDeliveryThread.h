#pragma once
// release_off_delivery_thread: keeps a channel stack (or anything that owns one) from being destroyed
// on a channel's delivery worker.
//
// A listener may drop the last reference to the stack it is delivered by (a session that ends on the
// page's "leave"). The stack cannot be destroyed there: its worker would have to wait for itself. The
// handle returned here owns `object`; when its last copy goes on a delivery worker
// (abstract_channel::on_delivery_thread), it hands the release to `executor`, which runs it on a thread
// of its own (the session service's worker); anywhere else the object is released at once.
//
// The executor must run the task it is given, or destroy it without running it (then the release
// happens wherever the task is destroyed). It must not run it inline on the calling thread.

#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

#include "messaging/AbstractChannel.h"

namespace messaging {

// Runs one task on another thread.
using release_executor = std::function<void(std::function<void()>)>;

template <typename T>
std::shared_ptr<T> release_off_delivery_thread(std::shared_ptr<T> object, release_executor executor) {
  if (!object) return nullptr;
  if (!executor) throw std::invalid_argument("release_off_delivery_thread: the executor must not be empty");
  T* raw = object.get();
  struct releaser {
    std::shared_ptr<T> held;
    release_executor executor;
    void operator()(T*) noexcept {
      if (!abstract_channel::on_delivery_thread()) {
        held.reset();
        return;
      }
      try {
        executor([last = std::move(held)]() mutable { last.reset(); });
      } catch (...) {
        // The task could not be handed over: the object goes with it, here.
      }
    }
  };
  return std::shared_ptr<T>(raw, releaser{std::move(object), std::move(executor)});
}

}  // namespace messaging
