/*
 * Exposes the recursive lock records of the shared tables through integer handles. Ownership is
 * tied to the caller's thread record, and the table guard protects owner, count and queue. A
 * release hands the lock straight to the first waiter, so the waiter does not compete for it on
 * waking.
 */
#include "engine/platform/sys_lock.h"

#include "engine/platform/sys_tables.h"

using namespace sys_detail;

int32_t sys_lock_create(int32_t held) {
  tables& t = get_tables();
  std::lock_guard<std::mutex> g(t.guard);
  thread_rec* owner = nullptr;
  // The owner is looked up before a record is taken, so a refused caller uses up no lock.
  if (held != 0) {
    owner = caller_record(t);
    if (owner == nullptr) return SYS_NONE;
  }
  lock_rec* l = lock_take(t, owner);
  return l != nullptr ? l->index : SYS_NONE;
}

int32_t sys_lock_acquire(int32_t lock, uint32_t timeout_ms) {
  tables& t = get_tables();
  std::unique_lock<std::mutex> g(t.guard);
  lock_rec* l = valid_lock(t, lock);
  thread_rec* self = caller_record(t);
  if (l == nullptr || self == nullptr) return SYS_WAIT_INVALID;
  // A lock without an owner has no waiters, because a release passes it on directly; taking it
  // here overtakes nobody.
  if (l->owner == nullptr || l->owner == self) {
    l->owner = self;
    ++l->count;
    return SYS_WAIT_OBTAINED;
  }
  // On SYS_WAIT_OBTAINED the releasing thread has already made us the owner with count 1.
  return wait_on(g, self, l->queue, l, LOCK_MAGIC, timeout_ms);
}

void sys_lock_release(int32_t lock) {
  tables& t = get_tables();
  std::unique_lock<std::mutex> g(t.guard);
  lock_rec* l = valid_lock(t, lock);
  thread_rec* self = caller_record(t);
  if (l == nullptr || self == nullptr || l->owner != self) return;
  // Null means either that the owner still holds further acquisitions or that nobody was waiting.
  thread_rec* next = lock_release_one_deferred(l);
  g.unlock();
  if (next != nullptr) private_event_signal(next->event);
}

int32_t sys_lock_destroy(int32_t lock) {
  tables& t = get_tables();
  std::lock_guard<std::mutex> g(t.guard);
  lock_rec* l = valid_lock(t, lock);
  if (l == nullptr) return 0;
  // A free lock can be destroyed by a thread without a slot; an owned one needs its owner as the
  // caller.
  if (l->owner != nullptr && l->owner != caller_record(t)) return 0;
  lock_free(t, l);
  return 1;
}
