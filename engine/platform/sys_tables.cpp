/*
 * Implements the record pools, queues and blocking beneath the thread, lock, event and sleep
 * calls. Once the tables are built, record state changes under the guard, while a thread blocks on
 * its own private event with the guard released. The thread ending a wait unlinks the waiter and
 * stores the result before setting that event, so a woken thread goes by its record and not by the
 * wake-up. Releasing a lock or signalling an event serves the first waiter; freeing either one
 * aborts all its waiters.
 */
#include "engine/platform/sys_tables.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace sys_detail {
namespace {

thread_local int32_t tl_slot = SYS_NONE;
// 0 means the id has not been fetched yet.
thread_local uint32_t tl_os_id = 0;

void private_event_init(private_event& ev) {
  pthread_mutex_init(&ev.mutex, nullptr);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Deadlines come from monotonic_us, so the condition must measure on the same clock; by default
  // it would use the wall clock.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&ev.cond, &attr);
  pthread_condattr_destroy(&attr);
  ev.signalled = 0;
}

void private_event_clear(private_event& ev) {
  pthread_mutex_lock(&ev.mutex);
  ev.signalled = 0;
  pthread_mutex_unlock(&ev.mutex);
}

// Runs inside the static initialisation in get_tables, so it needs no guard, and it must not call
// get_tables itself.
tables* build_tables() {
  auto* t = new tables();
  for (int32_t i = 0; i < SYS_THREAD_SLOTS; ++i) {
    thread_rec& r = t->threads[i];
    // Cleared before private_event_init, as the assignment would otherwise overwrite the
    // initialised mutex and condition.
    r = thread_rec{};
    r.slot = i;
    private_event_init(r.event);
    // Slot 0 stays off the free list because the building thread claims it below.
    if (i > 0) put_free(t->free_threads, &r);
  }
  for (int32_t i = 0; i < SYS_LOCK_SLOTS; ++i) {
    t->locks[i] = lock_rec{};
    t->locks[i].index = i;
    put_free(t->free_locks, &t->locks[i]);
  }
  for (int32_t i = 0; i < SYS_EVENT_SLOTS; ++i) {
    t->events[i] = event_rec{};
    t->events[i].index = i;
    put_free(t->free_events, &t->events[i]);
  }
  // Slot 0 goes to the thread that builds the layer: registered and detached, number 0.
  thread_rec& first = t->threads[0];
  first.magic = THREAD_MAGIC;
  first.flags = SYS_THREAD_REGISTERED | SYS_THREAD_DETACHED;
  first.number = 0;
  first.os_id = current_os_id();
  first.life_lock = lock_take(*t, &first);
  first.wake_event = event_take(*t);
  tl_slot = 0;
  return t;
}

// The queue is singly linked, so the predecessor is tracked on the way. Removing C from A, B, C
// makes B the last; removing a sole entry leaves both ends null, which wait_on reads as empty.
void unlink(wait_queue& queue, thread_rec* rec) {
  thread_rec* prev = nullptr;
  for (thread_rec* cur = queue.first; cur != nullptr; prev = cur, cur = cur->link) {
    if (cur != rec) continue;
    if (prev == nullptr) {
      queue.first = cur->link;
    } else {
      prev->link = cur->link;
    }
    if (queue.last == cur) queue.last = prev;
    cur->link = nullptr;
    return;
  }
}

}  // namespace

tables& get_tables() {
  // The language runs this initialiser once even when threads race for it.
  static tables* const t = build_tables();
  return *t;
}

int32_t& caller_slot() { return tl_slot; }

uint32_t current_os_id() {
  if (tl_os_id == 0) tl_os_id = static_cast<uint32_t>(syscall(SYS_gettid));
  return tl_os_id;
}

// The range is checked before indexing. The magic marks a record in use: taking a record sets it
// and freeing clears it to 0. valid_lock and valid_event work the same way.
thread_rec* valid_thread(tables& t, int32_t slot) {
  if (slot < 0 || slot >= SYS_THREAD_SLOTS) return nullptr;
  thread_rec* r = &t.threads[slot];
  return r->magic == THREAD_MAGIC ? r : nullptr;
}

lock_rec* valid_lock(tables& t, int32_t lock) {
  if (lock < 0 || lock >= SYS_LOCK_SLOTS) return nullptr;
  lock_rec* r = &t.locks[lock];
  return r->magic == LOCK_MAGIC ? r : nullptr;
}

event_rec* valid_event(tables& t, int32_t event) {
  if (event < 0 || event >= SYS_EVENT_SLOTS) return nullptr;
  event_rec* r = &t.events[event];
  return r->magic == EVENT_MAGIC ? r : nullptr;
}

// The OS id must match as well, because a thread's slot number can outlive its record, which may
// by then belong to another thread.
thread_rec* caller_record(tables& t) {
  thread_rec* r = valid_thread(t, tl_slot);
  return r != nullptr && r->os_id == current_os_id() ? r : nullptr;
}

int64_t monotonic_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t deadline_after_ms(uint32_t timeout_ms) {
  if (timeout_ms == SYS_INFINITE) return -1;
  // Widened first, since 5000000 ms is 5000000000 microseconds, more than 32 bits hold.
  return monotonic_us() + static_cast<int64_t>(timeout_ms) * 1000;
}

void private_event_signal(private_event& ev) {
  pthread_mutex_lock(&ev.mutex);
  ev.signalled = 1;
  pthread_mutex_unlock(&ev.mutex);
  // Signalled after the mutex is left: a waiter woken on the signaller's core runs at once and would
  // otherwise block straight away on the mutex still held. The waiter reads the flag under the mutex,
  // so no signal is lost, and the record (never freed) outlives the call.
  pthread_cond_signal(&ev.cond);
}

int private_event_wait(private_event& ev, int64_t deadline_us) {
  timespec until{};
  if (deadline_us >= 0) {
    until.tv_sec = static_cast<time_t>(deadline_us / 1000000);
    // A deadline of 2500000 microseconds becomes 2 s and 500000000 ns.
    until.tv_nsec = static_cast<long>(deadline_us % 1000000) * 1000;
  }
  int result = 0;
  pthread_mutex_lock(&ev.mutex);
  // The loop absorbs wake-ups of the condition that come without a signal.
  while (ev.signalled == 0) {
    int rc = deadline_us < 0 ? pthread_cond_wait(&ev.cond, &ev.mutex) : pthread_cond_timedwait(&ev.cond, &ev.mutex, &until);
    if (rc == ETIMEDOUT) {
      // A signal that lands just as the time runs out still counts, since the flag is read again
      // under the mutex.
      result = ev.signalled != 0 ? 0 : 1;
      break;
    }
    if (rc != 0) {
      result = 3;
      break;
    }
  }
  // Consumed on success alone, so one signal ends one wait.
  if (result == 0) ev.signalled = 0;
  pthread_mutex_unlock(&ev.mutex);
  return result;
}

// held must own the guard on entry, and self must not be in another queue or list, because a
// record has a single link. The deadline is fixed once, before the loop, so stale wake-ups do not
// lengthen the wait.
int32_t wait_on(std::unique_lock<std::mutex>& held, thread_rec* self, wait_queue& queue, const void* object,
                uint32_t magic, uint32_t timeout_ms) {
  self->link = nullptr;
  if (queue.last == nullptr) {
    queue.first = self;
  } else {
    queue.last->link = self;
  }
  queue.last = self;
  self->waiting_on = object;
  self->waiting_magic = magic;
  self->wait_result = SYS_WAIT_INVALID;
  const int64_t deadline = deadline_after_ms(timeout_ms);
  int32_t result;
  for (;;) {
    // A waker may act between this unlock and the wait below; its signal stays set in the private
    // event, so the wait returns at once.
    held.unlock();
    const int woke = private_event_wait(self->event, deadline);
    held.lock();
    // Tested before the time-out: a lock may have been handed over just as the time expired, and
    // reporting a time-out then would leave this thread owning it unawares.
    if (self->waiting_on == nullptr) {  // a waker unlinked us and left the result
      result = self->wait_result;
      break;
    }
    if (woke != 0) {  // timed out (1) or failed (3) while still queued
      // Done under the guard, so no later release or signal can pick a thread that has given up.
      unlink(queue, self);
      result = woke;
      break;
    }
    // A stale wake-up (a signal left over from an earlier wait): wait for the rest of the time-out.
  }
  self->waiting_on = nullptr;
  self->waiting_magic = 0;
  return result;
}

// The null waiting_on is what tells wait_on that the wait has ended, so it and the result must be
// written before the guard is left.
thread_rec* end_first_wait(wait_queue& queue, int32_t result) {
  thread_rec* w = queue.first;
  if (w == nullptr) return nullptr;
  queue.first = w->link;
  if (queue.first == nullptr) queue.last = nullptr;
  w->link = nullptr;
  w->waiting_on = nullptr;
  w->wait_result = result;
  return w;
}

thread_rec* wake_first(wait_queue& queue, int32_t result) {
  thread_rec* w = end_first_wait(queue, result);
  if (w != nullptr) private_event_signal(w->event);
  return w;
}

void wake_all(wait_queue& queue, int32_t result) {
  while (wake_first(queue, result) != nullptr) {
  }
}

// The count starts at 1 with an owner and 0 without, so owner and count agree from the start.
lock_rec* lock_take(tables& t, thread_rec* owner) {
  lock_rec* l = take_free(t.free_locks);
  if (l == nullptr) return nullptr;
  l->magic = LOCK_MAGIC;
  l->queue = wait_queue{};
  l->owner = owner;
  l->count = owner != nullptr ? 1 : 0;
  return l;
}

// The count must be at least 1 on entry. From 2 it drops to 1 and the owner stays; from 1 it
// reaches 0 and the first waiter becomes owner with count 1 before it even runs.
thread_rec* lock_release_one_deferred(lock_rec* lock) {
  if (--lock->count > 0) return nullptr;
  thread_rec* next = end_first_wait(lock->queue, SYS_WAIT_OBTAINED);
  lock->owner = next;
  lock->count = next != nullptr ? 1 : 0;
  return next;
}

void lock_release_one(lock_rec* lock) {
  if (thread_rec* next = lock_release_one_deferred(lock)) private_event_signal(next->event);
}

void lock_free(tables& t, lock_rec* lock) {
  lock->magic = 0;
  // Waiters are ended before the record is recycled, because lock_take resets the queue and would
  // strand them.
  wake_all(lock->queue, SYS_WAIT_ABORTED);
  lock->owner = nullptr;
  lock->count = 0;
  put_free(t.free_locks, lock);
}

event_rec* event_take(tables& t) {
  event_rec* e = take_free(t.free_events);
  if (e == nullptr) return nullptr;
  e->magic = EVENT_MAGIC;
  e->queue = wait_queue{};
  e->signalled = 0;
  return e;
}

void event_free(tables& t, event_rec* event) {
  event->magic = 0;
  wake_all(event->queue, SYS_WAIT_ABORTED);
  event->signalled = 0;
  put_free(t.free_events, event);
}

thread_rec* event_signal_deferred(event_rec* event) {
  thread_rec* woken = end_first_wait(event->queue, SYS_WAIT_OBTAINED);
  // Stored just when nobody waits, so a pending signal and a queued waiter do not exist together.
  // Setting 1 instead of adding keeps it at one signal.
  if (woken == nullptr) event->signalled = 1;
  return woken;
}

void event_signal(event_rec* event) {
  if (thread_rec* woken = event_signal_deferred(event)) private_event_signal(woken->event);
}

int32_t event_wait(std::unique_lock<std::mutex>& held, thread_rec* self, event_rec* event, uint32_t timeout_ms) {
  // A pending signal is taken without queueing, so this succeeds even with a time-out of 0.
  if (event->signalled != 0) {
    event->signalled = 0;
    return SYS_WAIT_OBTAINED;
  }
  return wait_on(held, self, event->queue, event, EVENT_MAGIC, timeout_ms);
}

// Takes the thread record, then its life lock, then its wake event, and undoes the earlier steps
// if a later one fails.
thread_rec* thread_take(tables& t, int32_t number, int32_t flags) {
  thread_rec* rec = take_free(t.free_threads);
  if (rec == nullptr) return nullptr;
  lock_rec* life = lock_take(t, rec);
  event_rec* wake = life != nullptr ? event_take(t) : nullptr;
  if (wake == nullptr) {
    if (life != nullptr) lock_free(t, life);
    // Back to the front, so the slot order stays as if it had never been taken.
    rec->link = t.free_threads.first;
    t.free_threads.first = rec;
    if (t.free_threads.last == nullptr) t.free_threads.last = rec;
    ++t.free_threads.count;
    return nullptr;
  }
  rec->magic = THREAD_MAGIC;
  rec->body = nullptr;
  rec->user = nullptr;
  rec->number = number;
  rec->life_lock = life;
  rec->wake_event = wake;
  rec->flags = flags;
  rec->exit_code = 0;
  rec->has_handle = false;
  // With id 0 the record does not match a caller in caller_record until the id is filled in.
  rec->os_id = 0;
  rec->waiting_on = nullptr;
  rec->waiting_magic = 0;
  rec->wait_result = 0;
  // Drops a signal left over from the record's previous use.
  private_event_clear(rec->event);
  return rec;
}

// The thread must not be queued anywhere, since put_free overwrites its link.
void thread_free(tables& t, thread_rec* rec) {
  rec->magic = 0;
  if (rec->wake_event != nullptr) event_free(t, rec->wake_event);
  if (rec->life_lock != nullptr) lock_free(t, rec->life_lock);
  rec->wake_event = nullptr;
  rec->life_lock = nullptr;
  rec->flags = 0;
  rec->has_handle = false;
  rec->os_id = 0;
  put_free(t.free_threads, rec);
}

void release_owned_locks(tables& t, thread_rec* self) {
  for (lock_rec& l : t.locks) {
    if (l.magic != LOCK_MAGIC || l.owner != self || &l == self->life_lock) continue;
    // Forcing the count to 1 lets a single release end a recursive hold: an owner with count 3
    // goes to 1, then 0. The life lock is skipped because thread_free disposes of it.
    l.count = 1;
    lock_release_one(&l);
  }
}

}  // namespace sys_detail
