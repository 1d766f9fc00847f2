#pragma once
// EventSubscriberList<T>: the process-wide list of handler functions for one event type, under the
// event buses (and used directly by modules that need no handler interface).
//
// - subscribe stores a copy of the function under the next id (1, 2, ...; ids only grow, per type)
//   and throws std::logic_error "too many subscribers" once the counter reaches 2^64 - 1.
// - publish queues one delivery per subscription, in ascending id order, on the shared task pool
//   (SharedTaskPool.h), and returns without waiting. It throws std::logic_error "TMPI task pool is not
//   running" when the pool does not run; nothing is queued then.
// - unsubscribe removes the subscription. Deliveries already queued for it are dropped (each carries
//   the subscription's DeliveryGate), and once unsubscribe returns the handler is not running on
//   another thread; from within the handler itself it does not wait. A subscriber therefore
//   unsubscribes before it is destroyed, and no delivery can reach it afterwards.
//
// Locks: one recursive mutex per list, held for a whole publish (so the deliveries of one publish lie
// together in the queue) and taken before the pool's lock. Never held while a handler runs, nor while
// unsubscribe waits for a running handler.

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "modules/DeliveryGate.h"
#include "modules/IEventHandler.h"
#include "modules/SharedTaskPool.h"

template <typename T>
class EventSubscriberList {
 public:
  using Handler = std::function<void(const T&)>;

  static EventSubscriberList& instance() {
    // Never destroyed: subscriptions may be removed by objects torn down at exit.
    static EventSubscriberList* list = new EventSubscriberList;
    return *list;
  }

  EventHandlerId subscribe(Handler handler) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (nextId_ == std::numeric_limits<EventHandlerId>::max()) throw std::logic_error("too many subscribers");
    const EventHandlerId id = nextId_++;
    handlers_.emplace(id, Entry{std::move(handler), std::make_shared<modules::DeliveryGate>()});
    return id;
  }

  void unsubscribe(EventHandlerId id) {
    std::shared_ptr<modules::DeliveryGate> gate;
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      auto found = handlers_.find(id);
      if (found == handlers_.end()) return;
      gate = std::move(found->second.gate);
      handlers_.erase(found);
    }
    gate->close();  // outside the lock: a running handler may subscribe or publish
  }

  void publish(const T& event) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const modules::SharedTaskPool pool = modules::sharedTaskPool();
    if (!pool.isRunning || !pool.submit || !pool.isRunning()) throw std::logic_error("TMPI task pool is not running");
    for (const auto& entry : handlers_) {
      pool.submit([handler = entry.second.handler, gate = entry.second.gate, event] {
        gate->run([&] { handler(event); });
      });
    }
  }

  // Test seam: the id the next subscription will get.
  void setNextIdForTest(EventHandlerId id) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    nextId_ = id;
  }

 private:
  struct Entry {
    Handler handler;
    std::shared_ptr<modules::DeliveryGate> gate;
  };

  EventSubscriberList() = default;

  std::recursive_mutex mutex_;
  EventHandlerId nextId_ = 1;
  std::map<EventHandlerId, Entry> handlers_;
};
