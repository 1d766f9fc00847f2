/*
 * Keeps one process-wide table of handlers and turns a publication into one pool task per entry.
 * subscribe and unsubscribe edit the table under its lock; publish copies the handler, its gate
 * and the event into the task, so a queued task needs nothing from the table. The shared gate lets
 * a later unsubscribe still reach a task already queued.
 */
#include "modules/SystemReadyEvent.h"

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "modules/DeliveryGate.h"
#include "modules/SharedTaskPool.h"

namespace {

struct Subscribers {
  // Recursive: a handler may subscribe or unsubscribe while a publication holds the lock.
  std::recursive_mutex mutex;
  struct Entry {
    SystemReadyEvent::Handler handler;
    std::shared_ptr<modules::DeliveryGate> gate;  // closed by unsubscribe; carried by queued calls
  };
  std::map<std::uint64_t, Entry> handlers;
  std::uint64_t lastId = 0;
};

// Created on first use and never deleted, so code still running during static destruction finds
// the table alive.
Subscribers& subscribers() {
  static Subscribers* instance = new Subscribers;
  return *instance;
}

}  // namespace

std::uint64_t SystemReadyEvent::subscribe(Handler handler) {
  Subscribers& s = subscribers();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  const std::uint64_t id = ++s.lastId;
  s.handlers.emplace(id, Subscribers::Entry{std::move(handler), std::make_shared<modules::DeliveryGate>()});
  return id;
}

void SystemReadyEvent::unsubscribe(std::uint64_t id) {
  Subscribers& s = subscribers();
  std::shared_ptr<modules::DeliveryGate> gate;
  {
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    auto found = s.handlers.find(id);
    if (found == s.handlers.end()) return;
    // Moved out before the erase, because the gate is closed only after the entry is gone.
    gate = std::move(found->second.gate);
    s.handlers.erase(found);
  }
  gate->close();  // outside the lock: a running handler may subscribe or unsubscribe
}

void SystemReadyEvent::publish(const SystemReadyEvent& event) {
  Subscribers& s = subscribers();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  const modules::SharedTaskPool pool = modules::sharedTaskPool();
  // Checked before the loop, so a stopped pool throws with no task submitted, even when there are
  // no subscribers.
  if (!pool.isRunning || !pool.submit || !pool.isRunning()) throw std::logic_error("TMPI task pool is not running");
  for (const auto& entry : s.handlers) {
    Handler handler = entry.second.handler;
    std::shared_ptr<modules::DeliveryGate> gate = entry.second.gate;
    pool.submit([handler, gate, event] {
      // An empty handler still costs a task, which then does nothing.
      if (handler) gate->run([&] { handler(event); });
    });
  }
}
