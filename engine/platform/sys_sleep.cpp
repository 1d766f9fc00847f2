/*
 * Sleeps in whole milliseconds against a monotonic deadline. A thread with a slot blocks on its
 * private event so that sys_thread_interrupt_sleep can end the sleep early. The interrupt itself
 * is a flag kept under the table guard; the private event merely wakes the sleeper to look at it.
 */
#include <time.h>

#include <climits>

#include "engine/platform/sys_tables.h"
#include "engine/platform/sys_thread.h"

using namespace sys_detail;

namespace {

// A thread without a slot cannot be interrupted: it sleeps plainly until the deadline.
void sleep_until(int64_t deadline_us) {
  timespec until;
  until.tv_sec = static_cast<time_t>(deadline_us / 1000000);
  until.tv_nsec = static_cast<long>(deadline_us % 1000000) * 1000;
  // The deadline is absolute, so a sleep broken by a system signal restarts without growing
  // longer.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != 0) {
  }
}

}  // namespace

void sys_timer_capabilities(int64_t* smallest_us, int64_t* largest_us) {
  if (smallest_us != nullptr) *smallest_us = 1000;
  if (largest_us != nullptr) *largest_us = INT_MAX;
}

int32_t sys_usleep(int64_t microseconds) {
  if (microseconds < 0) return 0;
  // Taken before the guard, so time spent waiting for the guard counts as part of the sleep.
  const int64_t deadline = monotonic_us() + microseconds;
  tables& t = get_tables();
  std::unique_lock<std::mutex> g(t.guard);
  thread_rec* self = caller_record(t);
  if (self == nullptr) {
    g.unlock();
    // 2500 microseconds sleep until 2000 after the start; anything below 1000 returns at once.
    if (microseconds >= 1000) sleep_until(deadline - microseconds % 1000);
    return 0;
  }
  int64_t remaining = microseconds;
  int32_t result = 0;
  // The flag is tested before the first wait too, so an interrupt that came earlier ends the sleep
  // immediately.
  while (remaining >= 1000 && (self->flags & SYS_THREAD_INTERRUPT_PENDING) == 0) {
    // Set before the guard is left, so an interrupter sees it and signals. A signal that arrives
    // before the wait begins stays stored in the private event.
    self->flags |= SYS_THREAD_SLEEPING;
    g.unlock();
    // Whole milliseconds only, as the design's timers do; an early (stale) wake-up just loops.
    const int woke = private_event_wait(self->event, deadline - remaining % 1000);
    remaining = deadline - monotonic_us();
    g.lock();
    self->flags &= ~SYS_THREAD_SLEEPING;
    if (woke == 3) {
      result = 3;
      break;
    }
  }
  // A pending interrupt is used up here and takes precedence over a failed wait, even when the
  // requested time was too short to block.
  if ((self->flags & SYS_THREAD_INTERRUPT_PENDING) != 0) {
    self->flags &= ~SYS_THREAD_INTERRUPT_PENDING;
    return 2;
  }
  return result;
}

void sys_msleep(int32_t milliseconds) {
  if (milliseconds < 0) return;
  // Widened before multiplying: 3000000 ms would overflow 32 bits as microseconds.
  sys_usleep(static_cast<int64_t>(milliseconds) * 1000);
}

int32_t sys_thread_interrupt_sleep(int32_t slot) {
  if (slot < 0 || slot >= SYS_THREAD_SLOTS) return 0;
  tables& t = get_tables();
  std::lock_guard<std::mutex> g(t.guard);
  thread_rec* rec = valid_thread(t, slot);
  if (rec == nullptr) return 0;
  // The flag stays set if the thread is not sleeping, so its next sys_usleep returns 2. Repeated
  // interrupts merge into one.
  rec->flags |= SYS_THREAD_INTERRUPT_PENDING;
  if ((rec->flags & SYS_THREAD_SLEEPING) != 0) private_event_signal(rec->event);
  return 1;
}
