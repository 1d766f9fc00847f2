#pragma once
// Published once at the end of every process controller's initialize; the local websocket listeners
// wait for it. Its handlers run on the process's shared task pool, never on the publishing thread.

#include <cstdint>
#include <functional>

struct SystemReadyEvent {
  using Handler = std::function<void(const SystemReadyEvent&)>;

  // Stores the handler under the next id (the first is 1) and returns the id.
  static std::uint64_t subscribe(Handler handler);
  // Removes the handler of that id; an unknown id is no error. From then on the handler is not called,
  // not even for a publication already queued, and once this returns it is not running on another
  // thread (called from the handler itself, it does not wait).
  static void unsubscribe(std::uint64_t id);

  // Submits one task per subscriber, in id order, to the shared task pool, without waiting for any.
  // Throws std::logic_error "TMPI task pool is not running" when the pool does not run.
  static void publish(const SystemReadyEvent& event);
};
