/*
 * Turns each subscription into a closure that marks the thread as running a listener, copies the
 * payload and calls the listener, and keeps it in one registry whose key separates messages from
 * presence events. The deliver overloads emit into that registry, and its worker runs the closures
 * later. Errors take another path: report_error calls the callback directly on the caller's
 * thread. Two spin flags guard the callback pointer and the remembered presence subscription.
 */
#include "messaging/AbstractChannel.h"

#include <mutex>
#include <stdexcept>

#include "logging/Logger.h"

namespace messaging {

namespace {

// Listener calls running on this thread: a depth, so that the answer stays right however calls nest.
thread_local int t_listenerDepth = 0;

// Counts by its lifetime, so the depth drops again even when the listener throws. A copy would
// decrement twice for one increment.
struct listener_scope {
  listener_scope() { ++t_listenerDepth; }
  ~listener_scope() { --t_listenerDepth; }
  listener_scope(const listener_scope&) = delete;
  listener_scope& operator=(const listener_scope&) = delete;
};

}  // namespace

abstract_channel::abstract_channel() : log_(logger::get_logger("abstract_channel")) {}

abstract_channel::~abstract_channel() {
  if (registry_.is_delivery_thread())
    log_->error("channel destroyed on its own delivery thread; the calls still queued run without it");
  // The registry stops its worker and waits for the queued calls (except on the worker itself).
}

bool abstract_channel::on_delivery_thread() { return t_listenerDepth > 0; }

subscription abstract_channel::subscribe(const std::string& key, message_listener listener) {
  if (!listener) throw std::invalid_argument("abstract_channel: a message listener must not be empty");
  // The closure receives a const message but the listener takes a modifiable one, hence the copy
  // made inside.
  const auto s = registry_.subscribe<message>(registry_key(false, key), [listener = std::move(listener)](const message& m) {
    listener_scope scope;
    message own(m);
    listener(own);
  });
  return subscription{s.id, key};
}

void abstract_channel::unsubscribe(const subscription& s) {
  // Ids are unique across both registries, so trying both removes exactly that listener.
  registry_.unsubscribe({s.id, registry_key(false, s.key)});
  if (s.key == PRESENCE_KEY) registry_.unsubscribe({s.id, registry_key(true, s.key)});
}

void abstract_channel::set_error_handler(messaging_error_handler handler) {
  // Declared before the lock, so the replaced callback that swap leaves here is destroyed only
  // after the flag is free.
  auto holder = handler ? std::make_shared<messaging_error_handler>(std::move(handler)) : nullptr;
  std::lock_guard<spin_flag> lock(errorFlag_);
  errorHandler_.swap(holder);
}

void abstract_channel::clear_error_handler() {
  std::shared_ptr<messaging_error_handler> old;
  std::lock_guard<spin_flag> lock(errorFlag_);
  errorHandler_.swap(old);
}

void abstract_channel::report_error(const messaging_error& error) {
  std::shared_ptr<messaging_error_handler> handler;
  {
    // The callback is taken under the flag and called without it, so it may itself report or swap.
    std::lock_guard<spin_flag> lock(errorFlag_);
    // Shared ownership keeps the callback alive through the call even if another thread clears or
    // replaces it meanwhile.
    handler = errorHandler_;
  }
  if (!handler) return;
  messaging_error own(error);
  (*handler)(own);
}

void abstract_channel::subscribe_presence(presence_listener listener) {
  if (!listener) throw std::invalid_argument("abstract_channel: a presence listener must not be empty");
  // Held across both steps, so with concurrent callers the remembered id is that of the last
  // listener registered.
  std::lock_guard<spin_flag> lock(presenceFlag_);
  const auto s = registry_.subscribe<presence_event>(registry_key(true, PRESENCE_KEY),
                                                     [listener = std::move(listener)](const presence_event& e) {
                                                       listener_scope scope;
                                                       presence_event own(e);
                                                       listener(own);
                                                     });
  presenceSubscription_ = subscription{s.id, PRESENCE_KEY};
}

void abstract_channel::unsubscribe_presence() {
  std::lock_guard<spin_flag> lock(presenceFlag_);
  registry_.unsubscribe({presenceSubscription_.id, registry_key(true, PRESENCE_KEY)});
}

void abstract_channel::stop_listening() {
  registry_.stop();
  if (!registry_.is_delivery_thread()) registry_.join();
}

void abstract_channel::deliver(const std::string& key, const message& msg) {
  // A message of context "presence" goes out under (false, "presence"), a presence event under
  // (true, "presence"), so neither matches the other's listeners.
  registry_.emit(registry_key(false, key), msg);
}

void abstract_channel::deliver(const presence_event& event) { registry_.emit(registry_key(true, PRESENCE_KEY), event); }

}  // namespace messaging
