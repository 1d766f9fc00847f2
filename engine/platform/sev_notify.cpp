// Notify registrations of event contexts: events posted from any thread, delivered on the loop.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>

#include "engine/platform/err_code.h"
#include "engine/platform/err_errno.h"
#include "engine/platform/sev_internal.h"
#include "engine/platform/sock_pair.h"

using namespace sev_detail;

namespace {

// Upper limit of events delivered in one pass, so that a long queue does not hold up other
// sockets. With 30 events queued and no timer due, three passes deliver 11, 11 and 8.
constexpr int32_t kCallbacksPerCall = 11;

// Sends the wake byte without waiting: when the pair's buffer is full, bytes are waiting already and
// the loop will call the read side anyway. false (errno set) on any other failure.
bool send_wake_byte(const sev_notify* notify) {
  const char zero = 0;
  for (;;) {
    // MSG_DONTWAIT matters because callers hold the context's lock, which the loop needs before it
    // can go on. MSG_NOSIGNAL turns a closed peer into an errno instead of SIGPIPE.
    if (send(notify->write_socket, &zero, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1) return true;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

const char* socket_error_text(int e) {
  return err_text(err_make_code(err_socket_from_errno(e), ERR_KIND_SOCKET));
}

// Compares addresses without reading through notify, so a pointer that is not in the list is
// simply not found.
bool is_member(const sev_context* context, const sev_notify* notify) {
  for (const sev_notify* n = context->notifies; n != nullptr; n = n->next)
    if (n == notify) return true;
  return false;
}

}  // namespace

namespace sev_detail {

// Takes no lock itself, so the caller must hold it. The read registration goes before the sockets
// are closed; otherwise the loop could poll a closed descriptor and end with an error.
void remove_notify(sev_context* context, sev_notify* notify) {
  for (sev_notify** link = &context->notifies; *link != nullptr; link = &(*link)->next) {
    if (*link == notify) {
      *link = notify->next;
      break;
    }
  }
  trace(context, 2, "notify event deregistration, id=%p, rtn=%p\n", static_cast<void*>(notify),
        reinterpret_cast<void*>(notify->callback));
  if (notify->read_registration != nullptr && unlink_registration(context, notify->read_registration))
    release_registration(context, notify->read_registration);
  close(notify->write_socket);
  close(notify->read_socket);
  // Events not yet delivered are recycled without a callback.
  while (notify->head != nullptr) {
    sev_notify_event* e = notify->head;
    notify->head = e->next;
    e->next = context->free_events;
    context->free_events = e;
  }
  *notify = sev_notify{};
  // Linked after the reset above, which would otherwise wipe next and lose the rest of the free
  // list.
  notify->next = context->free_notifies;
  context->free_notifies = notify;
}

// Runs on the loop when the read socket has data. The bytes only signal; the events themselves are
// in the notify's queue. A post queues its event and sends its byte under one lock, so an event
// whose byte was consumed here is visible once the lock is taken.
void notify_read_callback(void* user, int32_t socket, sev_registration*, sev_context* context) {
  auto* notify = static_cast<sev_notify*>(user);
  char bytes[128];
  ssize_t got;
  do {
    got = recv(socket, bytes, sizeof bytes, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (!lock(context)) return;
  trace(context, 3, "notify event callback read, id=%p, len=%d\n", static_cast<void*>(notify),
        static_cast<int>(got));
  int32_t count = 0;
  for (;;) {
    // Checked before each event, so a timer that falls due stops the batch early and gets its
    // turn.
    const bool due = timer_due(context);
    if (notify->head == nullptr || due || count >= kCallbacksPerCall) {
      trace(context, 3, "notify event callback loop exit, id=%p, timerExpired=%s, notifyQueue=%p, callbackCount=%d\n",
            static_cast<void*>(notify), due ? "yes" : "no", static_cast<void*>(notify->head), count);
      // Events left: one more byte, so that a later pass calls this again.
      if (notify->head != nullptr && !send_wake_byte(notify))
        trace(context, 1, "notify event callback failure - id=%p socket send fails: %s\n", static_cast<void*>(notify),
              socket_error_text(errno));
      break;
    }
    sev_notify_event* e = notify->head;
    notify->head = e->next;
    // Keeps tail null whenever the queue is empty; sev_post_notify tests tail to choose between
    // appending and starting a new queue.
    if (notify->head == nullptr) notify->tail = nullptr;
    const int32_t code = e->code;
    const int64_t value = e->value;
    const int32_t sequence = e->sequence;
    // The event is recycled before the callback runs, which is why its fields are copied first: a
    // post made from the callback may take this same record.
    e->next = context->free_events;
    context->free_events = e;
    const sev_notify_callback callback = notify->callback;
    void* const callback_user = notify->user;
    trace(context, 3, "notify event callback, id=%p, rtn=%p, code=%d, seq=%d\n", static_cast<void*>(notify),
          reinterpret_cast<void*>(callback), code, sequence);
    unlock(context);
    callback(callback_user, code, value, sequence, notify, context);
    ++count;
    lock(context);
  }
  unlock(context);
}

}  // namespace sev_detail

// Creates a socket pair and registers its read end as an ordinary read socket of the loop, with
// notify_read_callback as its callback. Returns 1 on success and 0 on failure; the error paths
// close both ends.
int32_t sev_register_notify(sev_context* context, sev_notify_callback callback, void* user, sev_notify** notify) {
  if (context == nullptr || callback == nullptr || notify == nullptr) return 0;
  int32_t pair[2];
  if (sock_pair_create(pair) != 0) {
    if (lock(context)) {
      trace(context, 1, "unable to create socket pair for notify event registration: %s\n",
            err_text(err_get_last(ERR_KIND_SOCKET)));
      unlock(context);
    }
    return 0;
  }
  if (!lock(context)) {
    close(pair[0]);
    close(pair[1]);
    return 0;
  }
  sev_notify* n = context->free_notifies;
  if (n != nullptr) {
    context->free_notifies = n->next;
  } else {
    n = new (std::nothrow) sev_notify;
  }
  if (n == nullptr) {
    unlock(context);
    close(pair[0]);
    close(pair[1]);
    return 0;
  }
  *n = sev_notify{};
  n->callback = callback;
  n->user = user;
  n->write_socket = pair[0];
  n->read_socket = pair[1];
  // sev_register_socket takes the context's lock again while it is held here, so this relies on
  // the lock being able to nest.
  if (sev_register_socket(context, n->read_socket, SEV_READ, notify_read_callback, n, &n->read_registration) == 0) {
    n->next = context->free_notifies;
    context->free_notifies = n;
    unlock(context);
    close(pair[0]);
    close(pair[1]);
    return 0;
  }
  // Linked only once the read socket is registered, so sev_post_notify cannot find a half-built
  // record.
  n->next = context->notifies;
  context->notifies = n;
  *notify = n;
  trace(context, 2, "notify event registration, id=%p, rtn=%p\n", static_cast<void*>(n),
        reinterpret_cast<void*>(callback));
  unlock(context);
  return 1;
}

// Returns the event's sequence number, or -1 for a null argument, a failed lock, a notify that is
// not in this context's list or a failed allocation. The callback never runs in here; delivery is
// left to the loop.
int32_t sev_post_notify(sev_context* context, sev_notify* notify, int32_t code, int64_t value) {
  if (context == nullptr || notify == nullptr || !lock(context)) return -1;
  if (!is_member(context, notify)) {
    unlock(context);
    return -1;
  }
  sev_notify_event* e = context->free_events;
  if (e != nullptr) {
    context->free_events = e->next;
  } else {
    e = new (std::nothrow) sev_notify_event;
    if (e == nullptr) {
      unlock(context);
      return -1;
    }
  }
  // Sequence numbers stay 0 or more (-1 is the failure result): after the largest they start again at 0.
  const int32_t sequence = notify->sequence;
  notify->sequence = sequence == INT32_MAX ? 0 : sequence + 1;
  *e = sev_notify_event{nullptr, code, value, sequence};
  // Taken before the append. Only the event that ends the empty state sends a byte: three posts in
  // a row to an empty queue send one, and notify_read_callback then works through all three.
  const bool was_empty = notify->head == nullptr;
  if (notify->tail != nullptr)
    notify->tail->next = e;
  else
    notify->head = e;
  notify->tail = e;
  if (was_empty) {
    if (!send_wake_byte(notify))
      trace(context, 1, "notify event posting failure - id=%p socket send fails: %s\n", static_cast<void*>(notify),
            socket_error_text(errno));
    trace(context, 3, "notify event posted, id=%p, code=%d seq=%d (send on socket)\n", static_cast<void*>(notify), code,
          sequence);
  } else {
    trace(context, 3, "notify event posted, id=%p, code=%d seq=%d (no send)\n", static_cast<void*>(notify), code,
          sequence);
  }
  unlock(context);
  return sequence;
}
