#include "modules/SystemReadyEvent.h"

#include <map>
#include <mutex>
#include <stdexcept>

#include "modules/SharedTaskPool.h"

namespace {

struct Subscribers {
  // Recursive: a handler may subscribe or unsubscribe while a publication holds the lock.
  std::recursive_mutex mutex;
  std::map<std::uint64_t, SystemReadyEvent::Handler> handlers;
  std::uint64_t lastId = 0;
};

Subscribers& subscribers() {
  static Subscribers* instance = new Subscribers;
  return *instance;
}

}  // namespace

std::uint64_t SystemReadyEvent::subscribe(Handler handler) {
  Subscribers& s = subscribers();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  const std::uint64_t id = ++s.lastId;
  s.handlers.emplace(id, std::move(handler));
  return id;
}

void SystemReadyEvent::unsubscribe(std::uint64_t id) {
  Subscribers& s = subscribers();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  s.handlers.erase(id);
}

void SystemReadyEvent::publish(const SystemReadyEvent& event) {
  Subscribers& s = subscribers();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  const modules::SharedTaskPool pool = modules::sharedTaskPool();
  if (!pool.isRunning || !pool.submit || !pool.isRunning()) throw std::logic_error("TMPI task pool is not running");
  for (const auto& entry : s.handlers) {
    Handler handler = entry.second;
    pool.submit([handler, event] {
      if (handler) handler(event);
    });
  }
}
