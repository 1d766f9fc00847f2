/*
 * Manages the life of engine threads: starting, joining, detaching, adopting, releasing and waking
 * them. Thread records are read and changed only under the one table guard, while the thread's
 * body and the final pthread_join run without it. The end of a created thread is signalled through
 * its life lock, which joiners acquire like any other lock. Depending on the detached flag, either
 * the start routine or the last joiner frees the slot.
 */
#include "engine/platform/sys_thread.h"

#include "engine/platform/sys_tables.h"

using namespace sys_detail;

namespace {

// The start routine of every created thread.
void* sys_thread_main(void* arg) {
  auto* rec = static_cast<thread_rec*>(arg);
  tables& t = get_tables();
  sys_thread_body body;
  void* user;
  {
    // sys_thread_create holds the guard until it has stored the handle and has_handle, so the new
    // thread cannot pass this point with a half-filled record.
    std::lock_guard<std::mutex> g(t.guard);
    rec->os_id = current_os_id();
    caller_slot() = rec->slot;
    body = rec->body;
    user = rec->user;
  }
  // Runs without the guard, so the body may itself call functions that take it.
  const int32_t code = body(user);
  {
    std::lock_guard<std::mutex> g(t.guard);
    rec->exit_code = code;
    // Must come before the slot is given up: after thread_free the record may belong to another
    // thread.
    release_owned_locks(t, rec);
    if ((rec->flags & SYS_THREAD_DETACHED) != 0) {
      thread_free(t, rec);  // detach already let go of the OS thread
    } else {
      rec->flags |= THREAD_ENDED;
      lock_release_one(rec->life_lock);  // to the first joiner, or free for a later join
    }
    caller_slot() = SYS_NONE;
  }
  return nullptr;
}

}  // namespace

int32_t sys_thread_create(sys_thread_body body, void* user) {
  if (body == nullptr) return SYS_NONE;
  tables& t = get_tables();
  std::lock_guard<std::mutex> g(t.guard);
  // Drawn before the slot is taken, so a failed create uses up a number: if number 6 fails, the
  // next thread gets 7.
  const int32_t number = ++t.number_counter;
  thread_rec* rec = thread_take(t, number, 0);
  if (rec == nullptr) return SYS_NONE;
  rec->body = body;
  rec->user = user;
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    rc = pthread_attr_setstacksize(&attr, SYS_THREAD_STACK_SIZE);
    if (rc == 0) rc = pthread_create(&rec->handle, &attr, sys_thread_main, rec);
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) {
    thread_free(t, rec);
    return SYS_NONE;
  }
  rec->has_handle = true;
  return rec->slot;
}

int32_t sys_thread_join(int32_t slot, int32_t* exit_code, uint32_t timeout_ms) {
  tables& t = get_tables();
  std::unique_lock<std::mutex> g(t.guard);
  thread_rec* self = caller_record(t);
  thread_rec* rec = valid_thread(t, slot);
  if (self == nullptr || rec == nullptr || (rec->flags & SYS_THREAD_DETACHED) != 0 || rec->number == self->number) {
    return SYS_WAIT_INVALID;
  }
  lock_rec* life = rec->life_lock;
  // A life lock without an owner means the thread has already ended, so the join succeeds at once,
  // even with a time-out of 0.
  if (life->owner == nullptr) {
    life->owner = self;
    life->count = 1;
  } else {
    const int32_t r = wait_on(g, self, life->queue, life, LOCK_MAGIC, timeout_ms);
    // The record may have been freed or reused during a failed wait, so it is not read again and
    // exit_code stays unwritten.
    if (r != SYS_WAIT_OBTAINED) return r;
  }
  // We own the life lock: the thread has ended and nobody can free its slot but us.
  if (exit_code != nullptr) *exit_code = rec->exit_code;
  // With joiners A and B waiting, the ending thread hands the lock to A; A copies the code and
  // passes it to B, which finds the queue empty and frees the slot.
  if (life->queue.first != nullptr) {
    lock_release_one(life);  // another joiner: it gets the same exit code and frees the slot
    return SYS_WAIT_OBTAINED;
  }
  // Copied out first, because the record must not be read once it is freed.
  const bool has_handle = rec->has_handle;
  const pthread_t handle = rec->handle;
  thread_free(t, rec);
  g.unlock();
  if (has_handle) pthread_join(handle, nullptr);  // the thread has only its return left to do
  return SYS_WAIT_OBTAINED;
}

int32_t sys_thread_detach(int32_t slot) {
  if (slot < 0 || slot >= SYS_THREAD_SLOTS) return 0;
  tables& t = get_tables();
  std::unique_lock<std::mutex> g(t.guard);
  thread_rec* rec = valid_thread(t, slot);
  if (rec == nullptr || (rec->flags & SYS_THREAD_DETACHED) != 0) return 1;
  const bool has_handle = rec->has_handle;
  const pthread_t handle = rec->handle;
  if ((rec->flags & THREAD_ENDED) != 0) {
    // Already ended: nobody would free the slot later. A joiner that holds the life lock frees it.
    if (rec->life_lock->owner != nullptr) return 1;
    thread_free(t, rec);
    g.unlock();
    if (has_handle) pthread_join(handle, nullptr);
    return 1;
  }
  // The start routine tests this flag under the same guard, so either it sees the flag and frees
  // the slot, or it has already set THREAD_ENDED and the branch above applies.
  rec->flags |= SYS_THREAD_DETACHED;
  rec->has_handle = false;
  wake_all(rec->life_lock->queue, SYS_WAIT_ABORTED);
  if (has_handle) pthread_detach(handle);
  return 1;
}

int32_t sys_thread_register() {
  tables& t = get_tables();
  std::lock_guard<std::mutex> g(t.guard);
  if (thread_rec* self = caller_record(t)) return self->slot;
  const int32_t number = ++t.number_counter;
  // Marked detached so that joins refuse it: an adopted thread never runs sys_thread_main, which
  // would release the life lock.
  thread_rec* rec = thread_take(t, number, SYS_THREAD_REGISTERED | SYS_THREAD_DETACHED);
  if (rec == nullptr) return SYS_NONE;
  rec->os_id = current_os_id();
  caller_slot() = rec->slot;
  return rec->slot;
}

int32_t sys_thread_unregister() {
  tables& t = get_tables();
  std::lock_guard<std::mutex> g(t.guard);
  thread_rec* self = caller_record(t);
  // A created thread is refused because its slot is freed by its start routine, a joiner or a
  // detach.
  if (self == nullptr || (self->flags & SYS_THREAD_REGISTERED) == 0) return 0;
  release_owned_locks(t, self);
  thread_free(t, self);
  caller_slot() = SYS_NONE;
  return 1;
}

int32_t sys_thread_self() {
  tables& t = get_tables();
  std::lock_guard<std::mutex> g(t.guard);
  thread_rec* self = caller_record(t);
  return self != nullptr ? self->slot : SYS_NONE;
}

int32_t sys_thread_self_number() {
  tables& t = get_tables();
  std::lock_guard<std::mutex> g(t.guard);
  thread_rec* self = caller_record(t);
  return self != nullptr ? self->number : SYS_NONE;
}

int32_t sys_thread_get_number(int32_t slot) {
  if (slot < 0 || slot >= SYS_THREAD_SLOTS) return SYS_NONE;
  tables& t = get_tables();
  std::lock_guard<std::mutex> g(t.guard);
  thread_rec* rec = valid_thread(t, slot);
  return rec != nullptr ? rec->number : SYS_NONE;
}

uint32_t sys_thread_os_id() { return current_os_id(); }

void sys_thread_wake(int32_t slot) {
  tables& t = get_tables();
  std::lock_guard<std::mutex> g(t.guard);
  if (thread_rec* rec = valid_thread(t, slot)) event_signal(rec->wake_event);
}

int32_t sys_thread_wait_wake(uint32_t timeout_ms) {
  tables& t = get_tables();
  std::unique_lock<std::mutex> g(t.guard);
  thread_rec* self = caller_record(t);
  if (self == nullptr) return SYS_WAIT_INVALID;
  // The held guard is handed over so that the wait can let go of it while blocked; otherwise no
  // other thread could signal the event.
  return event_wait(g, self, self->wake_event, timeout_ms);
}
