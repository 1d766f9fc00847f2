// Creation, destruction, trace and the record free lists of event contexts.

#include <cstdio>
#include <new>

#include "engine/platform/sev_internal.h"
#include "engine/platform/sock_options.h"
#include "engine/platform/sys_lock.h"
#include "engine/platform/sys_thread.h"
#include "engine/platform/time_clock.h"

namespace {

constexpr int32_t kInitialRegistrations = 256;
constexpr int32_t kInitialTimers = 10;
constexpr int32_t kInitialNotifies = 2;

// Reads the link before deleting the record that holds it. Head is a reference and ends null, so
// the context's own field is cleared and a second call does nothing.
template <typename T>
void free_chain(T*& head) {
  while (head != nullptr) {
    T* next = head->next;
    delete head;
    head = next;
  }
}

void wakeup_does_nothing(void*, int32_t, int64_t, int32_t, sev_notify*, sev_context*) {}

// Calls the log callback without testing it, so both callers check for null first.
void format_and_log(sev_context* context, const char* format, va_list args) {
  char text[256];
  std::vsnprintf(text, sizeof text, format, args);
  context->log(context->log_user, text, context);
}

// Frees everything the context holds; the lock is destroyed by the caller.
void free_records(sev_context* context) {
  free_chain(context->pending);
  free_chain(context->expired_head);
  free_chain(context->free_timers);
  while (context->notifies != nullptr) sev_detail::remove_notify(context, context->notifies);
  // Freed after the notify loop, because removing a notify takes its read registration and queued
  // events with it and may refill the free lists.
  free_chain(context->free_notifies);
  for (auto& list : context->lists) free_chain(list);
  free_chain(context->free_registrations);
  free_chain(context->free_events);
}

}  // namespace

namespace sev_detail {

// A context without a lock (lock is -1) succeeds at once. On false nothing is held, so the caller
// must return without calling unlock.
bool lock(sev_context* context) {
  return context->lock < 0 || sys_lock_acquire(context->lock, SYS_INFINITE) == SYS_WAIT_OBTAINED;
}

void unlock(sev_context* context) {
  if (context->lock >= 0) sys_lock_release(context->lock);
}

// With trace level 2, lines of level 1 and 2 pass and level 3 is dropped.
void trace(sev_context* context, uint32_t level, const char* format, ...) {
  if (context->log == nullptr || context->trace_level < level) return;
  va_list args;
  va_start(args, format);
  format_and_log(context, format, args);
  va_end(args);
}

// The owner needs no wake-up: while it makes this call it is not inside the wait.
void wake(sev_context* context) {
  if (context->lock < 0 || context->wakeup == nullptr || sys_thread_self() == context->owner) return;
  sev_post_notify(context, context->wakeup, 0, 0);
}

int64_t monotonic_now(sev_context* context) {
  if (context->time.now_us != nullptr) return context->time.now_us(context->time.user);
  int64_t now = 0;
  time_monotonic_us(&now);
  return now;
}

// Indexes the table unchecked, so kind must be 0 to 2.
const char* kind_name(int32_t kind) {
  static const char* const names[] = {"read", "write", "exception"};
  return names[kind];
}

sev_registration* take_registration(sev_context* context) {
  sev_registration* r = context->free_registrations;
  if (r != nullptr) {
    context->free_registrations = r->next;
  } else {
    r = new (std::nothrow) sev_registration;
    if (r == nullptr) return nullptr;
  }
  *r = sev_registration{};
  return r;
}

// The reset must come before the link is set, or it would wipe the link. The list is last in,
// first out, so a stale handle may soon point at somebody else's registration.
void release_registration(sev_context* context, sev_registration* registration) {
  *registration = sev_registration{};
  registration->next = context->free_registrations;
  context->free_registrations = registration;
}

sev_timer* take_timer(sev_context* context) {
  sev_timer* t = context->free_timers;
  if (t != nullptr) {
    context->free_timers = t->next;
  } else {
    t = new (std::nothrow) sev_timer;
    if (t == nullptr) return nullptr;
  }
  *t = sev_timer{};
  return t;
}

void release_timer(sev_context* context, sev_timer* timer) {
  *timer = sev_timer{};
  timer->next = context->free_timers;
  context->free_timers = timer;
}

// Walks the address of each link, so inserting at the head needs no special case. With expiries
// 100, 200, 200 pending, a new 200 goes last and a 150 goes right behind the 100.
void insert_pending(sev_context* context, sev_timer* timer) {
  sev_timer** link = &context->pending;
  while (*link != nullptr && (*link)->expiry <= timer->expiry) link = &(*link)->next;
  timer->next = *link;
  *link = timer;
}

// The list is sorted, so the first timer that is not cancelled decides. With a cancelled timer at
// 50 and a live one at 120, nothing is due at 100; at 120 it is.
bool timer_due(sev_context* context) {
  if (context->expired_head != nullptr) return true;
  sev_timer* t = context->pending;
  while (t != nullptr && t->cancelled) t = t->next;
  return t != nullptr && t->expiry <= monotonic_now(context);
}

}  // namespace sev_detail

sev_context* sev_create(int32_t thread_safe, uint32_t trace_level, void* log_user, sev_log_callback log) {
  auto* context = new (std::nothrow) sev_context;
  if (context == nullptr) return nullptr;
  // With level 0 the callback is not stored either, so sev_trace stays silent too.
  if (log != nullptr && trace_level != 0) {
    context->trace_level = trace_level;
    context->log_user = log_user;
    context->log = log;
  }
  time_now_us(&context->created_us);

  bool filled = true;
  for (int32_t i = 0; filled && i < kInitialRegistrations; ++i) {
    auto* r = new (std::nothrow) sev_registration{};
    if (r == nullptr) filled = false; else sev_detail::release_registration(context, r);
  }
  for (int32_t i = 0; filled && i < kInitialTimers; ++i) {
    auto* t = new (std::nothrow) sev_timer{};
    if (t == nullptr) filled = false; else sev_detail::release_timer(context, t);
  }
  for (int32_t i = 0; filled && i < kInitialNotifies; ++i) {
    auto* n = new (std::nothrow) sev_notify{};
    if (n == nullptr) {
      filled = false;
    } else {
      n->next = context->free_notifies;
      context->free_notifies = n;
    }
  }
  // One failed allocation skips the remaining loops, and free_records copes with partly filled
  // lists.
  if (!filled) {
    sev_detail::trace(context, 1, "insufficient memory available to initialize the socket event context\n");
    free_records(context);
    delete context;
    return nullptr;
  }
  if (thread_safe == 0) return context;

  // Until here lock is -1, so the lock helpers do nothing.
  context->lock = sys_lock_create(0);
  if (context->lock < 0) {
    sev_detail::trace(context, 1, "unable to create the threadsafe lock for the socket event context\n");
    free_records(context);
    delete context;
    return nullptr;
  }
  // Set before the wake-up notify is registered, so that wake sees the creator as owner and posts
  // nothing.
  context->owner = sys_thread_self();
  if (sev_register_notify(context, wakeup_does_nothing, nullptr, &context->wakeup) == 0) {
    free_records(context);
    sys_lock_destroy(context->lock);
    delete context;
    return nullptr;
  }
  return context;
}

sev_context* sev_create_default(int32_t thread_safe) { return sev_create(thread_safe, 0, nullptr, nullptr); }

void sev_destroy(sev_context* context) {
  if (context == nullptr || !sev_detail::lock(context)) return;
  context->abort = 1;
  // callback_active also counts enumeration callbacks, so the context survives those even when no
  // loop runs.
  if (context->running != 0 || context->callback_active != 0) {
    // The loop is running (on this thread inside a callback, or on another thread): it only ends.
    sev_detail::wake(context);
    sev_detail::unlock(context);
    return;
  }
  // Cleared first, so that wake cannot post to the notify that free_records is about to remove.
  context->wakeup = nullptr;
  free_records(context);
  // Destroyed while held: no other thread can take it in between.
  if (context->lock >= 0) sys_lock_destroy(context->lock);
  delete context;
}

// A null callback changes nothing. Level 0 silences the levelled lines, while sev_trace still
// reaches the callback.
void sev_set_trace(sev_context* context, uint32_t trace_level, void* log_user, sev_log_callback log) {
  if (context == nullptr || log == nullptr || !sev_detail::lock(context)) return;
  context->trace_level = trace_level;
  context->log_user = log_user;
  context->log = log;
  sev_detail::unlock(context);
}

// Ignores the installed time source, so a virtual clock does not change this result.
int64_t sev_now(sev_context*) {
  int64_t now = 0;
  time_now_us(&now);
  return now;
}

void sev_trace(sev_context* context, const char* format, ...) {
  if (context == nullptr || context->log == nullptr) return;
  va_list args;
  va_start(args, format);
  format_and_log(context, format, args);
  va_end(args);
}

void sev_set_time_source(sev_context* context, const sev_time_source* source) {
  if (context == nullptr || !sev_detail::lock(context)) return;
  // The struct is copied and need not outlive the call, but what its user pointer refers to must.
  // Null restores the defaults.
  context->time = source != nullptr ? *source : sev_time_source{};
  sev_detail::unlock(context);
}
