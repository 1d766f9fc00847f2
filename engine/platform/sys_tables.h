#pragma once
// Internal to the system layer: the three record tables, the table guard and the common wait.
//
// One guard (a plain, non-recursive mutex) serialises every operation on all three tables. The layer
// is built once, on first use, by whichever thread comes first; that thread gets slot 0. Records are
// preallocated and recycled through free lists: taken from the front, freed ones appended at the back.
//
// Every wait appends the caller's thread record to the object's FIFO queue, leaves the guard and blocks
// on the caller's private event until its deadline. The thread that ends a wait unlinks the waiter,
// records its result and sets its private event; a waiter that wakes still queued either timed out
// (unlinks itself, result 1), had a failed wait (result 3), or saw a stale wake-up and waits again for
// the rest of its time-out only.

#include <pthread.h>

#include <cstdint>
#include <mutex>

#include "engine/platform/sys_thread.h"

namespace sys_detail {

constexpr uint32_t THREAD_MAGIC = 0x00FF0203u;
constexpr uint32_t LOCK_MAGIC = 0x02FF0405u;
constexpr uint32_t EVENT_MAGIC = 0x01FF0304u;
// Internal thread flag: the body has returned (the slot waits for its join).
constexpr int32_t THREAD_ENDED = 0x100;

struct thread_rec;

struct wait_queue {
  thread_rec* first = nullptr;
  thread_rec* last = nullptr;
};

// Auto-reset event on which every wait of one thread blocks.
struct private_event {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  int signalled;
};

struct lock_rec {
  lock_rec* link;
  int32_t index;
  uint32_t magic;
  wait_queue queue;
  thread_rec* owner;
  int32_t count;
};

struct event_rec {
  event_rec* link;
  int32_t index;
  uint32_t magic;
  wait_queue queue;
  int32_t signalled;
};

struct thread_rec {
  thread_rec* link;  // free list or the wait queue the thread waits in
  int32_t slot;
  uint32_t magic;
  sys_thread_body body;
  void* user;
  int32_t number;
  lock_rec* life_lock;
  event_rec* wake_event;
  int32_t flags;
  int32_t exit_code;
  pthread_t handle;
  bool has_handle;
  uint32_t os_id;
  private_event event;
  const void* waiting_on;  // the lock or event record waited on; null when not queued
  uint32_t waiting_magic;
  int32_t wait_result;
};

template <typename T>
struct free_list {
  T* first = nullptr;
  T* last = nullptr;
  int32_t count = 0;
};

struct tables {
  std::mutex guard;
  thread_rec threads[SYS_THREAD_SLOTS];
  lock_rec locks[SYS_LOCK_SLOTS];
  event_rec events[SYS_EVENT_SLOTS];
  free_list<thread_rec> free_threads;
  free_list<lock_rec> free_locks;
  free_list<event_rec> free_events;
  int32_t number_counter = 0;
};

// The tables, built on the first call (which gives the caller slot 0).
tables& get_tables();

// The caller's slot number (thread-local); SYS_NONE for a thread without one.
int32_t& caller_slot();
// The caller's live thread record, or null for a thread without a slot. Guard held.
thread_rec* caller_record(tables& t);

thread_rec* valid_thread(tables& t, int32_t slot);
lock_rec* valid_lock(tables& t, int32_t lock);
event_rec* valid_event(tables& t, int32_t event);

template <typename T>
T* take_free(free_list<T>& list) {
  T* rec = list.first;
  if (rec == nullptr) return nullptr;
  list.first = rec->link;
  if (list.first == nullptr) list.last = nullptr;
  --list.count;
  rec->link = nullptr;
  return rec;
}

template <typename T>
void put_free(free_list<T>& list, T* rec) {
  rec->link = nullptr;
  if (list.last == nullptr) {
    list.first = rec;
  } else {
    list.last->link = rec;
  }
  list.last = rec;
  ++list.count;
}

// Private events. signal may be called with or without the guard; wait never holds it.
void private_event_signal(private_event& ev);
// Waits until signalled (consumes the signal: 0), the monotonic deadline passes (1) or the wait fails
// (3). deadline_us < 0 waits without limit.
int private_event_wait(private_event& ev, int64_t deadline_us);

// Monotonic microseconds, and the deadline of a time-out in ms from now (-1 for SYS_INFINITE).
int64_t monotonic_us();
int64_t deadline_after_ms(uint32_t timeout_ms);

// Queues self on the object, leaves the guard while blocking, and returns the wait result with the
// guard held again.
int32_t wait_on(std::unique_lock<std::mutex>& held, thread_rec* self, wait_queue& queue, const void* object,
                uint32_t magic, uint32_t timeout_ms);
// Ends the first wait in the queue with result; returns that waiter, or null when nobody waits.
thread_rec* wake_first(wait_queue& queue, int32_t result);
// The same without setting the waiter's private event: the caller sets it (private_event_signal) once
// it has left the guard, so that the woken thread, which takes the guard first thing, does not wake
// only to block on it (on a shared core it runs at once and the waker still holds the guard). The
// record stays valid (records are never freed), and a signal that arrives after the wait ended by
// itself is a stale wake-up, which every private-event wait already waits through.
thread_rec* end_first_wait(wait_queue& queue, int32_t result);
// Ends every wait in the queue with result.
void wake_all(wait_queue& queue, int32_t result);

// Lock and event record primitives; guard held.
lock_rec* lock_take(tables& t, thread_rec* owner);
void lock_release_one(lock_rec* lock);
// lock_release_one and event_signal, leaving the woken thread's private event to the caller (see
// end_first_wait); null when nobody was woken.
thread_rec* lock_release_one_deferred(lock_rec* lock);
thread_rec* event_signal_deferred(event_rec* event);
void lock_free(tables& t, lock_rec* lock);
event_rec* event_take(tables& t);
void event_free(tables& t, event_rec* event);
void event_signal(event_rec* event);
int32_t event_wait(std::unique_lock<std::mutex>& held, thread_rec* self, event_rec* event, uint32_t timeout_ms);

// Claims a free thread record for owner use (magic, number, flags, life lock owned by the record, wake
// event, private event cleared); null when a record is missing, with nothing taken.
thread_rec* thread_take(tables& t, int32_t number, int32_t flags);
// Frees a thread record: clears the magic, destroys its wake event and life lock (waking waiters with
// SYS_WAIT_ABORTED) and appends it to the free list. The OS thread handle is the caller's business.
void thread_free(tables& t, thread_rec* rec);
uint32_t current_os_id();

// Releases completely every lock the thread owns except its life lock.
void release_owned_locks(tables& t, thread_rec* self);

}  // namespace sys_detail
