#pragma once
// ts::ptl::BroadcastSignal: a list of handlers of one function type. broadcast() queues one call per
// handler on the signal's own worker thread and returns, so a producer never runs a handler itself
// and a slow handler never holds a producer up.
//
// Guarantees:
// - One worker thread per signal: the calls run one at a time, in broadcast order, and within one
//   broadcast in connection order. The stages of a watched folder rely on it (a rename reads as the
//   old name removed, then the new one added).
// - Each broadcast takes one copy of its arguments, which its calls share read-only: what the
//   producer changes afterwards is not seen. An argument passed as an rvalue is moved, not copied. A
//   handler connected after a broadcast receives nothing of it: there is no replay.
// - A handler takes the broadcast's arguments by value or by const reference. The argument types of a
//   broadcast are those of its arguments after decay; every handler of the list must take exactly
//   those, or broadcast throws std::logic_error "Type is invalid" and queues nothing (pass
//   std::string("x"), not "x", to a handler of std::string).
// - A handler that throws is logged on the logger "BroadcastSignal"; the next call runs.
// - No lock of the signal is held while a handler runs, so a handler may connect and broadcast on any
//   signal, its own included.
// - close() and the destructor return after the calls already queued have run. close() called from
//   one of the signal's own calls throws std::system_error (resource deadlock would occur) and changes
//   nothing; a destructor run there lets the worker finish the queue on its own.
// - After close() connect still appends, but broadcasts deliver nothing.

#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/GenericAny.h"
#include "common/TaskPool.h"

namespace ts {
namespace ptl {

namespace detail {

// The argument types of a callable, decayed, as a tuple.
template <typename F>
struct callable_arguments : callable_arguments<decltype(&F::operator())> {};
template <typename R, typename... A>
struct callable_arguments<R (*)(A...)> {
  using type = std::tuple<std::decay_t<A>...>;
};
template <typename R, typename... A>
struct callable_arguments<R (*)(A...) noexcept> : callable_arguments<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct callable_arguments<R (C::*)(A...)> : callable_arguments<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct callable_arguments<R (C::*)(A...) const> : callable_arguments<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct callable_arguments<R (C::*)(A...) noexcept> : callable_arguments<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct callable_arguments<R (C::*)(A...) const noexcept> : callable_arguments<R (*)(A...)> {};

// The handler's argument types: the given ones, or, when none are given, the callable's own.
template <typename F, typename... Given>
struct handler_arguments {
  using type = std::tuple<std::decay_t<Given>...>;
};
template <typename F>
struct handler_arguments<F> {
  using type = typename callable_arguments<std::decay_t<F>>::type;
};

// What a handler list holds: the handler, shared with the calls already queued.
template <typename... A>
using shared_handler = std::shared_ptr<const std::function<void(const A&...)>>;

}  // namespace detail

class BroadcastSignal {
 public:
  // Starts the worker thread; throws std::system_error when it cannot be started.
  BroadcastSignal();
  BroadcastSignal(const BroadcastSignal&) = delete;
  BroadcastSignal& operator=(const BroadcastSignal&) = delete;
  virtual ~BroadcastSignal();

  // Appends a copy of the handler. Its argument types are deduced from it, or given: connect<int>(f).
  // There is no disconnect of one handler.
  template <typename... Args, typename F>
  void connect(F&& handler) {
    connectAs(static_cast<typename detail::handler_arguments<F, Args...>::type*>(nullptr), std::forward<F>(handler));
  }

  // Queues one call per handler with the arguments (see the type rule above) and returns.
  template <typename... Args>
  void broadcast(Args&&... args) {
    using stored = detail::shared_handler<std::decay_t<Args>...>;
    std::lock_guard<std::mutex> lock(handlerLock_);
    // Every handler is checked before the first call is queued.
    for (const auto& entry : handlers_) entry.template get<stored>();
    if (!handlers_.empty()) {
      auto values = std::make_shared<const std::tuple<std::decay_t<Args>...>>(std::forward<Args>(args)...);
      for (const auto& entry : handlers_)
        deliver([handler = entry.template get<stored>(), values] { std::apply(*handler, *values); });
    }
    fired();
  }

  // Drops every handler, then waits for the calls already queued and ends the worker thread.
  void close();

  // True on the signal's worker thread, that is inside one of its calls.
  bool isDeliveryThread() const { return workers_.is_worker(); }

 protected:
  // Queues one call on the worker; after close() it is dropped without a report.
  virtual void deliver(std::function<void()> task);
  // Called at the end of every broadcast that was not refused, with the handler lock held.
  virtual void fired() {}
  // Destroys every handler; only with the handler lock held (from fired).
  void clearHandlersLocked() { handlers_.clear(); }

 private:
  template <typename... A, typename F>
  void connectAs(std::tuple<A...>*, F&& handler) {
    generic_any entry(std::make_shared<const std::function<void(const A&...)>>(std::forward<F>(handler)));
    std::lock_guard<std::mutex> lock(handlerLock_);
    handlers_.push_back(std::move(entry));
  }

  std::vector<generic_any> handlers_;
  task_pool<std::function<void()>> workers_;
  std::mutex handlerLock_;
};

}  // namespace ptl
}  // namespace ts
