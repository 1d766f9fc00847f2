#pragma once
// ts::ptl::signal<K>: publish/subscribe by key. Handlers of one key are called in subscription order,
// each with its own copy of the emitted value; handlers of different keys may take different value
// types, so each is stored type-erased.
//
// A plain signal calls the handlers inside emit() on the emitting thread. Its mutex is recursive and
// emit() looks each next handler up afresh, so a handler may subscribe, unsubscribe or emit on the same
// signal: a handler removed meanwhile is skipped, one added meanwhile waits for the next emit. Another
// thread's subscribe or unsubscribe waits until a running emit has finished, so once unsubscribe()
// returns on another thread, the removed handler is neither running nor called again.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "common/GenericAny.h"

namespace ts {
namespace ptl {

namespace detail {

template <typename V>
struct given_value {
  using type = V;
};

// The value type that a handler takes by constant reference.
template <typename F>
struct handler_value : handler_value<decltype(&std::decay_t<F>::operator())> {};
template <typename R, typename A>
struct handler_value<R (*)(A)> {
  using type = std::decay_t<A>;
};
template <typename C, typename R, typename A>
struct handler_value<R (C::*)(A)> {
  using type = std::decay_t<A>;
};
template <typename C, typename R, typename A>
struct handler_value<R (C::*)(A) const> {
  using type = std::decay_t<A>;
};
template <typename C, typename R, typename A>
struct handler_value<R (C::*)(A) noexcept> {
  using type = std::decay_t<A>;
};
template <typename C, typename R, typename A>
struct handler_value<R (C::*)(A) const noexcept> {
  using type = std::decay_t<A>;
};

}  // namespace detail

template <typename K>
class signal {
 public:
  // What subscribe() returns and unsubscribe() takes.
  struct subscription {
    std::int32_t id;
    K key;
  };

  signal() = default;
  signal(const signal&) = delete;
  signal& operator=(const signal&) = delete;
  virtual ~signal() = default;

  // Stores a copy of the handler under the key. V is the value type the handler takes; it is deduced
  // from the handler unless given. Ids start at 0 and are never handed out twice; when they run out
  // (2^31 subscriptions in one signal's life) subscribe throws std::length_error.
  template <typename V = void, typename H>
  subscription subscribe(const K& key, H&& handler) {
    using value_type = std::conditional_t<std::is_void_v<V>, typename detail::handler_value<H>, detail::given_value<V>>;
    using handler_type = std::function<void(const typename value_type::type&)>;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (nextId_ == INT32_MAX) throw std::length_error("signal: subscription ids exhausted");
    const std::int32_t id = nextId_;
    subscribers_[key].emplace(id, generic_any(handler_type(std::forward<H>(handler))));
    ++nextId_;
    return subscription{id, key};
  }

  // Removes the subscription's handler; an unknown one changes nothing.
  void unsubscribe(const subscription& s) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto handlers = subscribers_.find(s.key);
    if (handlers == subscribers_.end()) return;
    handlers->second.erase(s.id);
    if (handlers->second.empty()) subscribers_.erase(handlers);
  }

  // Passes a call of every handler of the key, with a copy of the value, to deliver(), in increasing
  // id order. The key's handlers must take V; a handler of another type (or an empty holder) makes
  // emit throw std::logic_error "Type is invalid", and later handlers of the key are not delivered.
  template <typename V>
  void emit(const K& key, const V& value) {
    using handler_type = std::function<void(const V&)>;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const std::int32_t limit = nextId_;  // handlers added from inside this emit wait for the next one
    for (std::int32_t next = 0;;) {
      auto handlers = subscribers_.find(key);
      if (handlers == subscribers_.end()) return;
      auto entry = handlers->second.lower_bound(next);
      if (entry == handlers->second.end() || entry->first >= limit) return;
      next = entry->first + 1;
      handler_type handler = entry->second.template get<handler_type>();
      deliver([handler = std::move(handler), value] { handler(value); });
    }
  }

  // Number of handlers under the key.
  std::size_t subscriber_count(const K& key) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto handlers = subscribers_.find(key);
    return handlers == subscribers_.end() ? 0 : handlers->second.size();
  }

 protected:
  // Runs one handler call; the plain signal calls it at once on the emitting thread.
  virtual void deliver(std::function<void()> call) { call(); }

 private:
  std::map<K, std::map<std::int32_t, generic_any>> subscribers_;
  mutable std::recursive_mutex mutex_;
  std::int32_t nextId_ = 0;
};

}  // namespace ptl
}  // namespace ts
