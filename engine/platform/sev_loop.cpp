// The main loop of event contexts: sev_run, its wait (select_once) and sevAbort.

#include <time.h>

#include <algorithm>
#include <cerrno>

#include "engine/platform/err_code.h"
#include "engine/platform/err_errno.h"
#include "engine/platform/err_numbers.h"
#include "engine/platform/sev_internal.h"
#include "engine/platform/sys_thread.h"

namespace {

using namespace sev_detail;

// Indexed by kind, 0 to 2, in the same order as the context's lists and the bits of ready_kinds.
constexpr short kRequest[3] = {POLLIN, POLLOUT, POLLPRI};

// A negative timeout becomes a null limit, so ppoll waits with no time limit. Otherwise the
// microseconds are split for timespec: 2500000 gives 2 seconds and 500000 * 1000 = 500000000
// nanoseconds.
int default_wait(pollfd* fds, nfds_t count, int64_t timeout_us) {
  if (timeout_us < 0) return ppoll(fds, count, nullptr, nullptr);
  timespec limit{static_cast<time_t>(timeout_us / 1000000), static_cast<long>(timeout_us % 1000000) * 1000};
  return ppoll(fds, count, &limit, nullptr);
}

// The kinds (bit 1 << kind) that a poll result reports, among those requested. A condition that no
// requested kind would see (a hang-up on a socket registered for exceptions only) goes to every
// requested kind, so that it cannot make the loop spin without a callback.
uint8_t ready_kinds(const pollfd& entry) {
  uint8_t requested = 0;
  for (int32_t kind = 0; kind < 3; ++kind)
    if (entry.events & kRequest[kind]) requested |= static_cast<uint8_t>(1 << kind);
  const short r = entry.revents & ~POLLNVAL;
  uint8_t ready = 0;
  if (r & (POLLIN | POLLHUP | POLLERR)) ready |= 1;
  if (r & (POLLOUT | POLLERR)) ready |= 2;
  if (r & (POLLPRI | POLLERR)) ready |= 4;
  ready &= requested;
  // A hang-up on a socket registered for writing only gives ready 1 and requested 2, so the mask
  // leaves 0; this line turns that into 2.
  if (ready == 0 && r != 0) ready = requested;
  return ready;
}

// Index of the socket's entry in the sorted descriptor set, or -1.
int64_t find_entry(const sev_context* context, int32_t socket) {
  const auto& set = context->poll_set;
  // The binary search relies on build_poll_set having sorted the entries by descriptor and merged
  // duplicates.
  auto it = std::lower_bound(set.begin(), set.end(), socket, [](const pollfd& p, int32_t s) { return p.fd < s; });
  return it != set.end() && it->fd == socket ? it - set.begin() : -1;
}

// Rebuilds the set from the three lists, with one entry per descriptor. Socket 7 registered for
// reading and for writing first gives two entries; sorting puts them side by side and the merge
// joins them into one that asks for POLLIN | POLLOUT.
void build_poll_set(sev_context* context) {
  auto& set = context->poll_set;
  set.clear();
  for (int32_t kind = 0; kind < 3; ++kind)
    for (sev_registration* r = context->lists[kind]; r != nullptr; r = r->next)
      set.push_back(pollfd{r->socket, kRequest[kind], 0});
  std::sort(set.begin(), set.end(), [](const pollfd& a, const pollfd& b) { return a.fd < b.fd; });
  size_t out = 0;
  for (size_t i = 0; i < set.size(); ++i) {
    if (out > 0 && set[out - 1].fd == set[i].fd)
      set[out - 1].events |= set[i].events;
    else
      set[out++] = set[i];
  }
  set.resize(out);
}

// Serves the threads that wait for the loop to leave its wait: drops their sockets from the results
// and wakes them.
void serve_waiters(sev_context* context, bool have_results) {
  for (sev_waiter* w = context->waiters; w != nullptr; w = w->next) {
    // A slot of -1 marks a waiter that was served but has not yet unlinked its record.
    if (w->slot < 0) continue;
    if (have_results) {
      const int64_t i = find_entry(context, w->socket);
      // Clears just the deregistered kind: for kind 1 the bit 1 << 1 = 2 goes, and a read result
      // for the same socket stays.
      if (i >= 0) context->poll_ready[i] &= static_cast<uint8_t>(~(1 << w->kind));
    }
    sys_thread_wake(w->slot);
    w->slot = -1;
  }
}

}  // namespace

namespace sev_detail {

// Callers check queued first. Appending a registration that is already in the queue would reset
// its ready_next and cut off whatever follows it.
void enqueue(sev_context* context, sev_registration* r) {
  r->queued = 1;
  r->ready_next = nullptr;
  if (context->ready_tail != nullptr)
    context->ready_tail->ready_next = r;
  else
    context->ready_head = r;
  context->ready_tail = r;
}

// Entered and left with the lock held; it is released just around the wait. The result 1 sends
// sev_run back to its queues, 0 ends the loop after an abort or a failed wait.
int32_t select_once(sev_context* context) {
  static const char* const ready_text[3] = {"ready to read", "ready to write", "exception"};
  for (;;) {
    if (context->abort != 0) {
      context->abort = 0;
      return 0;
    }

    int64_t timeout_us = -1;
    // sev_deregister_timer only marks a timer at the front of the list, so marked ones are removed
    // here, before the front decides the timeout.
    while (context->pending != nullptr && context->pending->cancelled) {
      sev_timer* t = context->pending;
      context->pending = t->next;
      release_timer(context, t);
    }
    if (context->pending != nullptr) {
      sev_timer* t = context->pending;
      const int64_t now = monotonic_now(context);
      // Moves at most one timer per call. sev_run runs its callback and calls here again, which
      // finds the next one that is due.
      if (t->expiry <= now) {
        context->pending = t->next;
        t->next = nullptr;
        if (context->expired_tail != nullptr)
          context->expired_tail->next = t;
        else
          context->expired_head = t;
        context->expired_tail = t;
        return 1;
      }
      timeout_us = t->expiry - now;
      trace(context, 3, "select timer set for %lld us\n", static_cast<long long>(timeout_us));
    }

    build_poll_set(context);
    auto& set = context->poll_set;
    const sev_time_source time = context->time;
    // Set before the lock is released, so that a thread deregistering a socket during the wait
    // knows it must queue a waiter.
    context->in_select = 1;
    unlock(context);
    const int n = time.wait != nullptr ? time.wait(time.user, set.data(), set.size(), timeout_us)
                                       : default_wait(set.data(), set.size(), timeout_us);
    // Saved at once because taking the lock may change errno.
    const int wait_errno = errno;
    lock(context);
    context->in_select = 0;

    context->poll_ready.assign(set.size(), 0);
    if (n > 0)
      for (size_t i = 0; i < set.size(); ++i) context->poll_ready[i] = ready_kinds(set[i]);
    serve_waiters(context, n > 0);

    if (n < 0) {
      // Starting over checks abort again and computes the timeout from the current time.
      if (wait_errno == EINTR) continue;
      const int32_t number = err_set_last_from_errno(wait_errno, ERR_KIND_SOCKET);
      trace(context, 1, "select error: %s\n", err_text(err_make_code(number, ERR_KIND_SOCKET)));
      return 0;
    }
    if (n == 0) {
      trace(context, 3, "select timed out without socket events\n");
      continue;
    }

    // The lists may have changed while the lock was free, so the walk goes over the current
    // registrations and looks each one up in the polled set. One added during the wait for a
    // socket that was not polled has no entry and is passed over.
    for (int32_t kind = 0; kind < 3; ++kind) {
      for (sev_registration* r = context->lists[kind]; r != nullptr; r = r->next) {
        const int64_t i = find_entry(context, r->socket);
        if (i < 0) continue;
        if (set[i].revents & POLLNVAL) {
          // A registered socket was closed: what select reports as "not a socket".
          err_set_last(ERR_WSAENOTSOCK, ERR_KIND_SOCKET);
          trace(context, 1, "select error: %s\n", err_text(err_make_code(ERR_WSAENOTSOCK, ERR_KIND_SOCKET)));
          return 0;
        }
        if ((context->poll_ready[i] & (1 << kind)) == 0) continue;
        trace(context, 3, "select socket %d (%s)\n", r->socket, ready_text[kind]);
        if (r->queued != 0) {
          trace(context, 3, "socket %s event, id=%p, socket=%d, found already enqueued\n", kind_name(kind),
                static_cast<void*>(r), r->socket);
          continue;
        }
        enqueue(context, r);
        trace(context, 3, "socket %s event, id=%p, socket=%d, enqueued\n", kind_name(kind), static_cast<void*>(r),
              r->socket);
      }
    }
    return 1;
  }
}

}  // namespace sev_detail

// Alternates between draining the two queues, expired timers first, and calling select_once to
// fill them. Callbacks run with the lock released, so queue heads are read afresh after each one.
void sev_run(sev_context* context) {
  if (context == nullptr) return;
  if (context->lock >= 0) {
    const int32_t self = sys_thread_self();
    if (self < 0 || !lock(context)) return;
    context->owner = self;
  }
  context->running = 1;
  for (;;) {
    while (context->expired_head != nullptr) {
      sev_timer* t = context->expired_head;
      context->expired_head = t->next;
      if (context->expired_head == nullptr) context->expired_tail = nullptr;
      t->next = nullptr;
      ++context->callback_active;
      // The timer is in neither list during its callback; this field is how sev_deregister_timer
      // recognises it. That function then sets repeat to 0, which leads to the release below.
      context->running_timer = t;
      const sev_timer_callback callback = t->callback;
      void* const user = t->user;
      trace(context, 3, "invoking the timer event callback, id=%p\n", static_cast<void*>(t));
      unlock(context);
      callback(user, t, context);
      lock(context);
      trace(context, 3, "the timer event callback has returned, id=%p\n", static_cast<void*>(t));
      context->running_timer = nullptr;
      --context->callback_active;
      if (t->repeat > 0) {
        // Counted from the previous due time, not from now, so delays do not add up. A timer due
        // at 1000 with repeat 300 whose callback ends at 1450 gets expiry 1300 and is due again at
        // once.
        t->expiry += t->repeat;
        insert_pending(context, t);
      } else {
        release_timer(context, t);
      }
    }
    while (context->ready_head != nullptr) {
      sev_registration* r = context->ready_head;
      context->ready_head = r->ready_next;
      if (context->ready_head == nullptr) context->ready_tail = nullptr;
      r->ready_next = nullptr;
      // Cleared before the callback, so that a feigned read made during it can queue the
      // registration again.
      r->queued = 0;
      ++context->callback_active;
      const sev_socket_callback callback = r->callback;
      void* const user = r->user;
      // Copied because the callback may deregister r; afterwards only its address is used, for the
      // trace.
      const int32_t socket = r->socket;
      const int32_t kind = r->kind;
      trace(context, 3, "invoking the socket %s event callback, id=%p, socket=%d\n", kind_name(kind),
            static_cast<void*>(r), socket);
      unlock(context);
      callback(user, socket, r, context);
      lock(context);
      trace(context, 3, "the socket %s event callback has returned, id=%p, socket=%d\n", kind_name(kind),
            static_cast<void*>(r), socket);
      --context->callback_active;
    }
    context->ready_tail = nullptr;
    if (select_once(context) == 0) break;
  }
  // An abort that arrived during a wait that then failed is still set here, and would end the next
  // run early.
  context->abort = 0;
  context->running = 0;
  unlock(context);
}

// Only sets the flag and wakes the loop. select_once is where the flag is seen, so callbacks
// already queued still run before sev_run returns.
void sevAbort(sev_context* context) {
  if (context == nullptr || !lock(context)) return;
  context->abort = 1;
  trace(context, 1, "sevAbort called\n");
  wake(context);
  unlock(context);
}
