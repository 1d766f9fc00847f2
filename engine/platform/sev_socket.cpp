// Socket registrations of event contexts: register, deregister, feigned reads and enumeration.

#include <new>
#include <vector>

#include "engine/platform/sev_internal.h"
#include "engine/platform/sys_thread.h"

using namespace sev_detail;

namespace sev_detail {

// Takes the registration out of its kind's list and out of the ready queue, but does not release
// it; that stays with the caller. A false result means it was in no list, and nothing was changed.
bool unlink_registration(sev_context* context, sev_registration* registration) {
  bool found = false;
  for (auto& list : context->lists) {
    for (sev_registration** link = &list; *link != nullptr; link = &(*link)->next) {
      if (*link == registration) {
        *link = registration->next;
        found = true;
        break;
      }
    }
    if (found) break;
  }
  if (!found) return false;
  registration->next = nullptr;
  // Makes a running sev_enum_sockets pass over this registration.
  registration->enum_marker = nullptr;
  // Left in the ready queue, it would still get its callback after the removal.
  if (registration->queued != 0) {
    sev_registration* previous = nullptr;
    for (sev_registration* r = context->ready_head; r != nullptr; previous = r, r = r->ready_next) {
      if (r != registration) continue;
      if (previous != nullptr)
        previous->ready_next = r->ready_next;
      else
        context->ready_head = r->ready_next;
      // When the last entry goes, the tail moves back to the one before it, or to null if it was
      // the only one.
      if (context->ready_tail == r) context->ready_tail = previous;
      break;
    }
    registration->queued = 0;
    registration->ready_next = nullptr;
  }
  return true;
}

}  // namespace sev_detail

// Keeps at most one registration per socket and kind. Registering the same pair again replaces
// callback and user in the existing record and hands out the same pointer, so its place in the
// ready queue is kept.
int32_t sev_register_socket(sev_context* context, int32_t socket, int32_t kind, sev_socket_callback callback,
                            void* user, sev_registration** registration) {
  if (context == nullptr || callback == nullptr || registration == nullptr || socket == -1 || kind < 0 || kind > 2)
    return 0;
  if (!lock(context)) return 0;
  sev_registration** link = &context->lists[kind];
  while (*link != nullptr && (*link)->socket != socket) link = &(*link)->next;
  if (*link != nullptr) {
    sev_registration* r = *link;
    r->callback = callback;
    r->user = user;
    *registration = r;
    trace(context, 2, "socket %s event re-registration, id=%p, rtn=%p, socket=%d\n", kind_name(kind),
          static_cast<void*>(r), reinterpret_cast<void*>(callback), socket);
  } else {
    // The search above stopped at the null link that ends the list, so the new record is appended
    // there.
    sev_registration* r = take_registration(context);
    if (r == nullptr) {
      unlock(context);
      return 0;
    }
    r->socket = socket;
    r->callback = callback;
    r->user = user;
    r->kind = kind;
    *link = r;
    *registration = r;
    trace(context, 2, "socket %s event registration, id=%p, rtn=%p, socket=%d\n", kind_name(kind),
          static_cast<void*>(r), reinterpret_cast<void*>(callback), socket);
  }
  // A loop already waiting polls a set built earlier; waking it makes it build one that includes
  // this socket.
  wake(context);
  unlock(context);
  return 1;
}

sev_registration* sev_register_shutdown_socket(sev_context* context, int32_t socket, int32_t kind,
                                               sev_socket_callback callback, void* user) {
  sev_registration* registration = nullptr;
  return sev_register_socket(context, socket, kind, callback, user, &registration) != 0 ? registration : nullptr;
}

// The caller's slot is cleared first, so a second call with the same slot does nothing.
void sev_deregister_socket(sev_context* context, sev_registration** slot) {
  if (slot == nullptr || *slot == nullptr) return;
  sev_registration* registration = *slot;
  *slot = nullptr;
  sev_deregister_registration(context, registration);
}

// May block: if the loop is inside its wait, the call returns only after the loop has left it, so
// that wait no longer covers the socket when the caller goes on.
void sev_deregister_registration(sev_context* context, sev_registration* registration) {
  if (context == nullptr || registration == nullptr || !lock(context)) return;
  // A registration that is in no list was removed before (or is not this context's): it must not go to
  // the free list a second time.
  if (!unlink_registration(context, registration)) {
    unlock(context);
    return;
  }
  const int32_t socket = registration->socket;
  const int32_t kind = registration->kind;
  trace(context, 2, "socket %s event deregistration, id=%p, socket=%d\n", kind_name(kind),
        static_cast<void*>(registration), socket);

  const int32_t self = sys_thread_self();
  // A context with a negative lock skips the wait.
  if (context->lock >= 0 && context->in_select != 0 && self >= 0) {
    // The record lives on this thread's stack while the context's list points to it, so it must be
    // unlinked below before the function returns.
    sev_waiter waiter{context->waiters, self, socket, kind};
    context->waiters = &waiter;
    trace(context, 2, "waiting for the mainloop thread to process the socket %s event deregistration, id=%p, socket=%d\n",
          kind_name(kind), static_cast<void*>(registration), socket);
    wake(context);
    // The slot is tested again after each wake, since a wake alone does not prove that
    // serve_waiters got to this record. The lock is released before sleeping because the loop
    // needs it to set the slot to -1.
    while (waiter.slot >= 0) {
      unlock(context);
      sys_thread_wait_wake(SYS_INFINITE);
      lock(context);
    }
    for (sev_waiter** link = &context->waiters; *link != nullptr; link = &(*link)->next) {
      if (*link == &waiter) {
        *link = waiter.next;
        break;
      }
    }
    trace(context, 2, "the mainloop thread has processed the socket %s event deregistration, id=%p, socket=%d\n",
          kind_name(kind), static_cast<void*>(registration), socket);
  }
  release_registration(context, registration);
  unlock(context);
}

// Queues a read callback without any data having arrived. The registration must be the one
// currently listed for this socket; the passed pointer is only compared, so a stale one gives 0.
int32_t sev_feign_read(sev_context* context, sev_registration* registration, int32_t socket) {
  if (context == nullptr || registration == nullptr || !lock(context)) return 0;
  sev_registration* r = context->lists[SEV_READ];
  while (r != nullptr && r->socket != socket) r = r->next;
  if (r == nullptr || r != registration) {
    unlock(context);
    return 0;
  }
  trace(context, 3, "feigned socket read event, id=%p, socket=%d\n", static_cast<void*>(r), socket);
  // A registration already in the queue is left as it is and gets one callback, not two.
  if (r->queued == 0) enqueue(context, r);
  wake(context);
  unlock(context);
  return 1;
}

// Walks a copy of the list, because the callbacks run without the lock and may add or remove
// registrations. Ones added during the walk are not visited.
void sev_enum_sockets(sev_context* context, int32_t kind, sev_socket_callback callback, void* user) {
  if (context == nullptr || callback == nullptr || kind < 0 || kind > 2 || !lock(context)) return;
  std::vector<sev_registration*> walk;
  for (sev_registration* r = context->lists[kind]; r != nullptr; r = r->next) walk.push_back(r);
  // The address of this call's own vector serves as its mark, so a nested walk, which has another
  // vector, marks with a different value.
  const void* marker = &walk;
  for (sev_registration* r : walk) r->enum_marker = marker;
  for (sev_registration* r : walk) {
    // Removal clears the marker, and so does a nested walk that has called it already.
    if (r->enum_marker != marker) continue;
    r->enum_marker = nullptr;
    const int32_t socket = r->socket;
    trace(context, 3, "socket enum callback, id=%p, socket=%d, rtn=%p\n", static_cast<void*>(r), socket,
          reinterpret_cast<void*>(callback));
    ++context->callback_active;
    unlock(context);
    callback(user, socket, r, context);
    lock(context);
    --context->callback_active;
  }
  for (sev_registration* r : walk)
    if (r->enum_marker == marker) r->enum_marker = nullptr;
  unlock(context);
}
