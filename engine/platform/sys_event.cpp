/*
 * Exposes the event records of the shared tables through integer handles. Each call takes the
 * table guard, turns the handle into a live record and leaves the queue and signal work to the
 * sys_detail functions. A wait gives up the guard while it blocks, so other threads can signal or
 * destroy the event meanwhile.
 */
#include "engine/platform/sys_event.h"

#include "engine/platform/sys_tables.h"

using namespace sys_detail;

int32_t sys_event_create() {
  tables& t = get_tables();
  std::lock_guard<std::mutex> g(t.guard);
  event_rec* e = event_take(t);
  return e != nullptr ? e->index : SYS_NONE;
}

void sys_event_signal(int32_t event) {
  tables& t = get_tables();
  std::unique_lock<std::mutex> g(t.guard);
  event_rec* e = valid_event(t, event);
  // The waiter is unlinked and given its result under the guard; just its wake-up is left until
  // after the unlock.
  thread_rec* woken = e != nullptr ? event_signal_deferred(e) : nullptr;
  g.unlock();
  if (woken != nullptr) private_event_signal(woken->event);
}

void sys_event_reset(int32_t event) {
  tables& t = get_tables();
  std::lock_guard<std::mutex> g(t.guard);
  // This drops a pending signal and leaves queued waiters waiting.
  if (event_rec* e = valid_event(t, event)) e->signalled = 0;
}

int32_t sys_event_wait(int32_t event, uint32_t timeout_ms) {
  tables& t = get_tables();
  std::unique_lock<std::mutex> g(t.guard);
  event_rec* e = valid_event(t, event);
  thread_rec* self = caller_record(t);
  if (e == nullptr || self == nullptr) return SYS_WAIT_INVALID;
  return event_wait(g, self, e, timeout_ms);
}

int32_t sys_event_destroy(int32_t event) {
  tables& t = get_tables();
  std::lock_guard<std::mutex> g(t.guard);
  event_rec* e = valid_event(t, event);
  if (e == nullptr) return 0;
  event_free(t, e);
  return 1;
}
