// The HTTP transport's method table over an HTTP tunnel session.
#include "engine/transports/http_transport.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/platform/err_code.h"
#include "engine/platform/err_numbers.h"
#include "engine/platform/msg_system.h"
#include "engine/platform/str_number.h"
#include "engine/platform/sys_lock.h"
#include "engine/platform/sys_thread.h"
#include "engine/transports/bio_http.h"
#include "engine/transports/httptrans.h"

// Runs an HTTP tunnel session behind the generic transport method table. http_create builds the
// handle and its session, http_connect opens the tunnel, and from then until http_term the bio,
// callbacks, pending count and event wait can be used. One lock guards the flags and callbacks,
// but it is released around the blocking connect and select and around event callbacks. The
// connecting and waiting flags therefore mark a thread that is inside the session without the
// lock; other threads interrupt it, and http_term holds back until both flags are clear.
struct http_handle {
  int32_t lock;
  const tecl_callbacks* messages;
  httptrans_session* session;
  char* server;
  int32_t port;
  char proxy[128];
  int32_t proxy_port;
  int32_t proxied;
  uint8_t abort_requested;
  uint8_t waiting;
  uint8_t feign_pending;
  uint8_t terminating;
  uint8_t connected;
  uint8_t connecting;
  tecl_log_function trace_function;
  log_store* trace_store;
  int32_t interrupt_control;
  transport_event_callback incoming;
  void* incoming_user;
  transport_event_callback outgoing;
  void* outgoing_user;
};

namespace {

http_handle* handle_of(void* handle) { return static_cast<http_handle*>(handle); }
void take(http_handle* h) { sys_lock_acquire(h->lock, SYS_INFINITE); }
void give(http_handle* h) { sys_lock_release(h->lock); }

// The result points into the caller's table, which the handle keeps by pointer, so that table must
// outlive the handle.
const tecl_report_pair* reporter(const tecl_callbacks* messages) {
  if (!messages || !messages->event_reporter.function) return nullptr;
  return &messages->event_reporter;
}

const char* socket_text(int32_t number) { return err_text(err_make_code(number, ERR_KIND_SOCKET)); }

// 41404: an operation in the wrong state.
void refuse(const http_handle* h, const char* api) {
  if (const tecl_report_pair* r = reporter(h->messages))
    r->function(r->user_data, 41404, MSG_SEV_ERROR, "", "", "api='%s'", api);
}

// Not connected, or terminating: refused with 41404.
bool usable(http_handle* h, const char* api) {
  // Both flags change under the lock, so callers hold it across this check and the work that
  // relies on it.
  if (h->connected && !h->terminating) return true;
  refuse(h, api);
  return false;
}

// Parses "host:port" into the handle; false when it is not one.
bool parse_proxy(http_handle* h, const char* text) {
  // The last colon splits host from port: "gateway:3128" has it at offset 7, giving the proxy
  // "gateway" and port 3128. A leading colon is refused, and the host may have at most 127
  // characters to leave room for the terminator.
  const char* colon = std::strrchr(text, ':');
  if (!colon || colon == text || colon - text >= static_cast<ptrdiff_t>(sizeof h->proxy)) return false;
  int32_t port = 0;
  if (str_to_int32(colon + 1, &port) != 0 || port < 1 || port > 65535) return false;
  std::memcpy(h->proxy, text, static_cast<size_t>(colon - text));
  h->proxy[colon - text] = '\0';
  h->proxy_port = port;
  h->proxied = 1;
  return true;
}

// Also clears up a half-built handle from http_create, where the session may be null and the lock
// still -1. The lock must not be held here, since it is destroyed.
void free_handle(http_handle* h) {
  if (h->session) httptrans_term(h->session);
  std::free(h->server);
  if (h->lock >= 0) sys_lock_destroy(h->lock);
  delete h;
}

int32_t register_callback(void* handle, transport_event_callback callback, void* user, bool incoming,
                          const char* api) {
  http_handle* h = handle_of(handle);
  take(h);
  int32_t result = 0;
  if (usable(h, api)) {
    if (incoming) {
      h->incoming = callback;
      h->incoming_user = user;
    } else {
      h->outgoing = callback;
      h->outgoing_user = user;
    }
    // A wait already in select took its read and write interest from the old callbacks; the
    // interrupt makes it go round again and see the new one.
    httptrans_select_interrupt(h->session, &h->interrupt_control);
    result = 1;
  }
  give(h);
  return result;
}

// Sets a wake-up flag of a usable handle and interrupts its wait: 1, or 0 when refused.
int32_t raise_flag(void* handle, uint8_t http_handle::*flag, const char* api) {
  http_handle* h = handle_of(handle);
  take(h);
  int32_t result = 0;
  if (usable(h, api)) {
    // The flag is set before the interrupt, and under the lock, so the woken wait finds it when it
    // tests its conditions.
    h->*flag = 1;
    httptrans_select_interrupt(h->session, &h->interrupt_control);
    result = 1;
  }
  give(h);
  return result;
}

// Calls an event callback (read with the lock held) without the handle's lock, and takes it again.
void call_unlocked(http_handle* h, transport_event_callback callback, void* user) {
  // The callback and its user pointer were passed by value, so a change to the registration after
  // this point does not affect the call. With the lock free, the callback can use the transport's
  // own methods.
  give(h);
  callback(user, -1, nullptr, nullptr);
  take(h);
}

// Filled by position: the order must follow the members of transport_methods. Slots without an
// HTTP version use the shared transport_ functions.
const transport_methods g_http_methods = {
    "http",
    http_create,
    http_connect,
    http_get_bio,
    http_register_incoming_callback,
    http_get_incoming_pending,
    http_feign_incoming_event,
    http_unregister_incoming_callback,
    http_register_outgoing_callback,
    transport_no_send_capacity,
    transport_no_feign_outgoing,
    http_unregister_outgoing_callback,
    http_wait_for_events,
    http_abort_events_wait,
    http_term,
    transport_ignore_cntrl,
    http_note_activity,
    transport_no_stats,
};

}  // namespace

const transport_methods* http_transport_methods() { return &g_http_methods; }

void* http_create(const char* server, int32_t port, const void* options, int32_t trace_level,
                  tecl_log_function trace_fn, log_store* trace_store, const tecl_callbacks* messages) {
  const char* name = server ? server : "";
  const tecl_report_pair* r = reporter(messages);
  auto* h = new (std::nothrow) http_handle{};
  if (!h) {
    if (r) r->function(r->user_data, 41402, MSG_SEV_ERROR, "", "", "server='%s'", name);
    return nullptr;
  }
  // The handle starts zeroed, but free_handle takes 0 as a real lock, so -1 marks that none exists
  // yet.
  h->lock = -1;
  h->messages = messages;
  const auto* proxy = static_cast<const char*>(options);
  if (proxy && *proxy && !parse_proxy(h, proxy)) {
    if (r) r->function(r->user_data, 41405, MSG_SEV_ERROR, "", "", "server='%s'", name);
    free_handle(h);
    return nullptr;
  }
  // The session is given this copy, not the caller's string; a null server becomes an empty name.
  h->server = strdup(name);
  h->port = port;
  h->lock = sys_lock_create(0);
  if (!h->server || h->lock < 0) {
    if (r) r->function(r->user_data, 41402, MSG_SEV_ERROR, "", "", "server='%s'", name);
    free_handle(h);
    return nullptr;
  }
  // Below trace level 2 the session traces nothing.
  h->trace_function = trace_level >= 2 ? trace_fn : nullptr;
  h->trace_store = trace_store;
  h->session = httptrans_init(h->server, port, h->proxied ? h->proxy : nullptr, h->proxy_port, h->trace_function,
                              trace_store);
  if (!h->session) {
    // The error is read before the log and report calls, which could replace it.
    const char* text = socket_text(err_number(err_get_last(ERR_KIND_SOCKET)));
    if (messages && messages->log.function)
      messages->log.function(messages->log.user_data, "Unable to initialize an HTTP session for communication with '%s': %s\n",
                             name, text);
    if (r) r->function(r->user_data, 41400, MSG_SEV_ERROR, "", "", "server='%s' err=%s", name, text);
    free_handle(h);
    return nullptr;
  }
  return h;
}

// Takes no lock and checks no state, so it also works before the connect; the handle must not be
// null.
httptrans_session* http_session(void* handle) { return handle_of(handle)->session; }

int32_t http_connect(void* handle, struct sockaddr* local, int32_t timeout_ms) {
  http_handle* h = handle_of(handle);
  take(h);
  if (h->connected || h->terminating) {
    refuse(h, "http_connect");
    give(h);
    return 0;
  }
  // Set before the lock is released, so that http_term waits for this connect and
  // http_note_activity can cut it short.
  h->connecting = 1;
  give(h);
  const int32_t opened = httptrans_connect(h->session, timeout_ms);
  // Saved at once, because taking the lock or reporting may change the last error; the failure
  // path below puts it back for the caller.
  const int32_t error = err_number(err_get_last(ERR_KIND_SOCKET));
  take(h);
  h->connecting = 0;
  int32_t result = 0;
  // Termination wins even over a connect that succeeded: the handle stays unconnected and no error
  // is reported.
  if (h->terminating) {
    result = 0;
  } else if (opened != 0) {
    if (const tecl_report_pair* r = reporter(h->messages))
      r->function(r->user_data, 41401, MSG_SEV_ERROR, "", "", "server='%s' port='%d' err=%s", h->server, h->port,
                  socket_text(error));
    err_set_last(error, ERR_KIND_SOCKET);
  } else {
    if (local) httptrans_cntrl(h->session, HTTPTRANS_CNTRL_LOCAL_ADDRESS, local);
    h->connected = 1;
    httptrans_set_session_mode(h->session, 1);
    result = 1;
  }
  give(h);
  return result;
}

BIO* http_get_bio(void* handle) {
  http_handle* h = handle_of(handle);
  take(h);
  BIO* bio = usable(h, "http_get_bio") ? bio_http_transport_new(h->session, 0) : nullptr;
  give(h);
  return bio;
}

int32_t http_register_incoming_callback(void* handle, transport_event_callback callback, void* user) {
  return register_callback(handle, callback, user, true, "http_register_incoming_callback");
}

int32_t http_register_outgoing_callback(void* handle, transport_event_callback callback, void* user) {
  return register_callback(handle, callback, user, false, "http_register_outgoing_callback");
}

int32_t http_get_incoming_pending(void* handle) {
  http_handle* h = handle_of(handle);
  take(h);
  // A refusal gives -1, which keeps it apart from a count of 0.
  const int32_t pending = usable(h, "http_get_incoming_pending") ? httptrans_get_pending(h->session) : -1;
  give(h);
  return pending;
}

int32_t http_feign_incoming_event(void* handle) {
  return raise_flag(handle, &http_handle::feign_pending, "http_feign_incoming_event");
}

int32_t http_unregister_incoming_callback(void* handle) {
  http_handle* h = handle_of(handle);
  take(h);
  // Works in any state, unlike registering. A wait in progress tests the callback again after
  // select, so it skips one removed meanwhile.
  h->incoming = nullptr;
  h->incoming_user = nullptr;
  give(h);
  return 1;
}

int32_t http_unregister_outgoing_callback(void* handle) {
  http_handle* h = handle_of(handle);
  take(h);
  h->outgoing = nullptr;
  h->outgoing_user = nullptr;
  give(h);
  return 1;
}

int32_t http_wait_for_events(void* handle) {
  http_handle* h = handle_of(handle);
  take(h);
  if (!usable(h, "http_wait_for_events")) {
    give(h);
    return 0;
  }
  // An abort request left from before this wait is dropped; the loop ends on one raised while it
  // runs.
  h->abort_requested = 0;
  while (!h->abort_requested && !h->terminating) {
    if (h->feign_pending && h->incoming) {
      // Cleared before the call, so an event feigned during the callback leads to another round.
      // Without an incoming callback the flag stays set until one is registered.
      h->feign_pending = 0;
      call_unlocked(h, h->incoming, h->incoming_user);
      continue;
    }
    int32_t read = h->incoming ? 1 : 0;
    int32_t write = h->outgoing ? 1 : 0;
    // From here until the flag is cleared, http_term does not end the session, which keeps the
    // pointer copied below valid while the lock is free.
    h->waiting = 1;
    httptrans_session* session = h->session;
    give(h);
    const int32_t result = httptrans_select(session, &read, &write, -1, &h->interrupt_control);
    const int32_t error = err_number(err_get_last(ERR_KIND_SOCKET));
    take(h);
    h->waiting = 0;
    if (result < 0) {
      // The tunnel's own error is preferred; the socket error saved right after select is used
      // when the tunnel reports 0.
      const int32_t reason = httptrans_tunnel_error(session);
      const char* text = socket_text(reason != 0 ? reason : error);
      if (h->messages && h->messages->log.function)
        h->messages->log.function(h->messages->log.user_data, "Error return from httptrans_select: %s\n", text);
      if (const tecl_report_pair* r = reporter(h->messages))
        r->function(r->user_data, 41403, MSG_SEV_ERROR, "", "", "err='%s'", text);
      break;
    }
    // No callback runs for this result; the loop tests the flags again and rebuilds its interest
    // from the current callbacks.
    if (result == 1) continue;
    if (read && h->incoming) call_unlocked(h, h->incoming, h->incoming_user);
    // The outgoing callback is read after the incoming one has run, so a change made by that call
    // already counts.
    if (write && h->outgoing) call_unlocked(h, h->outgoing, h->outgoing_user);
  }
  give(h);
  // The result is 1 after an abort, a termination or a select error; 0 means the wait was refused
  // at the start.
  return 1;
}

int32_t http_abort_events_wait(void* handle) {
  return raise_flag(handle, &http_handle::abort_requested, "http_abort_events_wait");
}

void http_term(void* handle) {
  http_handle* h = handle_of(handle);
  if (!h) return;
  take(h);
  // Set first, so that usable refuses new work while the loops below wait for threads already
  // inside the session.
  h->terminating = 1;
  // A connect in progress is cut short first: the session must not end under it.
  while (h->connecting) {
    httptrans_cut_connect_short(h->session);
    // The connecting thread needs the lock to clear its flag, so it is released for 10 ms between
    // attempts.
    give(h);
    sys_msleep(10);
    take(h);
  }
  while (h->waiting) {
    httptrans_select_interrupt(h->session, &h->interrupt_control);
    give(h);
    sys_msleep(10);
    take(h);
  }
  httptrans_term(h->session);
  // Keeps free_handle from ending the session a second time.
  h->session = nullptr;
  give(h);
  free_handle(h);
}

void http_note_activity(void* handle) {
  http_handle* h = handle_of(handle);
  // The wait for the lock is bounded, so a busy handle makes this call give up instead of
  // blocking. It can get in during a connect because http_connect releases the lock around the
  // blocking call.
  if (sys_lock_acquire(h->lock, HTTP_NOTE_ACTIVITY_LOCK_MS) != SYS_WAIT_OBTAINED) return;
  if (h->connecting) httptrans_cut_connect_short(h->session);
  give(h);
}
