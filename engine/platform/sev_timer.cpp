// Timers of event contexts.

#include "engine/platform/sev_internal.h"

using namespace sev_detail;

namespace {

// Shared by both public functions. Times are in microseconds here, and in_ms only selects the
// wording of the trace. A repeat of 0 or less makes a timer that fires once.
int32_t register_timer(sev_context* context, int64_t first_us, int64_t repeat_us, sev_timer_callback callback,
                       void* user, sev_timer** timer, bool in_ms) {
  if (context == nullptr || callback == nullptr || timer == nullptr || !lock(context)) return 0;
  sev_timer* t = take_timer(context);
  if (t == nullptr) {
    unlock(context);
    return 0;
  }
  // Stored as an absolute time: with the clock at 5000000 and first_us 250000, the expiry is
  // 5250000.
  t->expiry = monotonic_now(context) + first_us;
  t->repeat = repeat_us;
  t->callback = callback;
  t->user = user;
  // select_once looks at the front timer alone to compute its timeout, so the list has to stay
  // ordered by expiry.
  insert_pending(context, t);
  *timer = t;
  void* const id = t;
  void* const rtn = reinterpret_cast<void*>(callback);
  if (in_ms && repeat_us > 0)
    trace(context, 2, "timer event registration, id=%p, rtn=%p, expires in %d ms, repeats every %d ms\n", id, rtn,
          static_cast<int>(first_us / 1000), static_cast<int>(repeat_us / 1000));
  else if (in_ms)
    trace(context, 2, "timer event registration, id=%p, rtn=%p, expires in %d ms\n", id, rtn,
          static_cast<int>(first_us / 1000));
  else if (repeat_us > 0)
    trace(context, 2, "timer event registration, id=%p, rtn=%p, expires in %lld us, repeats every %lld us\n", id,
          rtn, static_cast<long long>(first_us), static_cast<long long>(repeat_us));
  else
    trace(context, 2, "timer event registration, id=%p, rtn=%p, expires in %lld us\n", id, rtn,
          static_cast<long long>(first_us));
  // The loop may be asleep with a timeout computed before this timer existed.
  wake(context);
  unlock(context);
  return 1;
}

}  // namespace

int32_t sev_register_timer_ms(sev_context* context, int32_t first_ms, int32_t repeat_ms, sev_timer_callback callback,
                              void* user, sev_timer** timer) {
  // Widened before multiplying: 3000000 ms becomes 3000000000 us, more than an int32_t can hold.
  return register_timer(context, static_cast<int64_t>(first_ms) * 1000, static_cast<int64_t>(repeat_ms) * 1000,
                        callback, user, timer, true);
}

int32_t sev_register_timer_us(sev_context* context, int64_t first_us, int64_t repeat_us, sev_timer_callback callback,
                              void* user, sev_timer** timer) {
  return register_timer(context, first_us, repeat_us, callback, user, timer, false);
}

// Looks in the three places a timer can be: running, pending or expired. Returns the microseconds
// left, 0 if it had already expired, or -1 if it was not found or an argument was null. The
// caller's slot is cleared even when the timer is not found.
int64_t sev_deregister_timer(sev_context* context, sev_timer** slot) {
  if (context == nullptr || slot == nullptr || *slot == nullptr) return -1;
  sev_timer* timer = *slot;
  *slot = nullptr;
  if (!lock(context)) return -1;
  int64_t remaining = -1;
  if (timer == context->running_timer) {
    // Released by the loop when its callback returns.
    timer->repeat = 0;
    // A due time already past gives a negative difference, which is reported as 0.
    remaining = timer->expiry - monotonic_now(context);
    if (remaining < 0) remaining = 0;
    trace(context, 2, "timer event deregistration, id=%p, rtn=%p, *callback active*, remtime=%lld us\n",
          static_cast<void*>(timer), reinterpret_cast<void*>(timer->callback), static_cast<long long>(remaining));
    unlock(context);
    return remaining;
  }
  for (sev_timer** link = &context->pending; *link != nullptr; link = &(*link)->next) {
    // A timer marked as cancelled counts as gone, so deregistering it again ends in -1.
    if (*link != timer || timer->cancelled) continue;
    remaining = timer->expiry - monotonic_now(context);
    if (remaining < 0) remaining = 0;
    trace(context, 2, "timer event deregistration, id=%p, rtn=%p, remtime=%lld us\n", static_cast<void*>(timer),
          reinterpret_cast<void*>(timer->callback), static_cast<long long>(remaining));
    // Only a front timer is marked and left in place, for select_once to release. If an earlier
    // timer is inserted before it meanwhile, it is dropped once it reaches the front again.
    if (link == &context->pending) {
      // The loop may have computed its wait from the first timer: it drops it when it next looks.
      timer->cancelled = 1;
    } else {
      *link = timer->next;
      release_timer(context, timer);
    }
    unlock(context);
    return remaining;
  }
  sev_timer* previous = nullptr;
  // The timer has expired but its callback has not started; unlinking it here means the callback
  // will not run.
  for (sev_timer* t = context->expired_head; t != nullptr; previous = t, t = t->next) {
    if (t != timer) continue;
    if (previous != nullptr)
      previous->next = t->next;
    else
      context->expired_head = t->next;
    if (context->expired_tail == t) context->expired_tail = previous;
    trace(context, 2, "timer event deregistration, id=%p, rtn=%p, remtime=*timer expired*\n",
          static_cast<void*>(timer), reinterpret_cast<void*>(timer->callback));
    release_timer(context, timer);
    unlock(context);
    return 0;
  }
  unlock(context);
  return -1;
}
