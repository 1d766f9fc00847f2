/*
 * Drives one TCP connection, from opening the socket to closing it, behind a table of operations
 * on an opaque handle. tcp_connect runs the handle's event context until connect_complete or
 * connect_check_timer has settled the attempt; afterwards tcp_wait_for_events runs the same
 * context for the registered callbacks. The handle's lock guards its flags and registrations and
 * is released around sev_run, so that callbacks and other threads can get in. While a loop runs,
 * the connecting and waiting flags stand in for the lock: tcp_term waits on them before it frees
 * the handle.
 */
#include "engine/transports/tcp_transport.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/platform/err_code.h"
#include "engine/platform/err_errno.h"
#include "engine/platform/err_numbers.h"
#include "engine/platform/log_store.h"
#include "engine/platform/msg_system.h"
#include "engine/platform/sock_open.h"
#include "engine/platform/sock_options.h"
#include "engine/platform/sock_pending.h"
#include "engine/platform/sys_lock.h"
#include "engine/platform/sys_thread.h"
#include "engine/platform/time_clock.h"
#include "engine/transports/bio_transport.h"

// tcp_create zero-initialises the handle and then sets lock and socket to -1, since 0 is a valid
// descriptor. The flags change only under the lock.
struct tcp_handle {
  int32_t lock;
  int32_t socket;
  char* server;
  int32_t port;
  // Set by tcp_connect, pulled in to the present by tcp_note_activity and compared by
  // connect_check_timer.
  int64_t deadline_us;  // on the handle's clock
  sockaddr_storage server_address;
  const tecl_callbacks* messages;
  sev_context* events;
  sev_time_source time;
  sev_registration* incoming_registration;
  // Holds the write event of the pending connect first and the caller's outgoing registration
  // later; a non-null outgoing_callback marks the second use.
  sev_registration* outgoing_registration;
  sev_timer* check_timer;
  uint8_t waiting;  // a thread is inside tcp_wait_for_events
  uint8_t terminating;
  // Set by connect_complete and not cleared again, so a handle serves one successful connect.
  uint8_t connected;
  uint8_t connecting;  // the connect loop is running
  // Not cleared again. Set when no socket could be opened, when connect() failed at once or when
  // the deadline passed. An error that arrives later through SO_ERROR does not set it by itself.
  uint8_t given_up;
  int32_t failure;  // socket error of the last failed attempt
  tecl_log_function trace_function;
  log_store* trace_store;
  transport_event_callback incoming_callback;
  void* incoming_user;
  transport_event_callback outgoing_callback;
  void* outgoing_user;
};

namespace {

sev_time_source g_time{};

// The handle's own time source wins when it has a clock; otherwise the monotonic clock is read.
// Deadlines are set and compared through this one function, so both sides use the same clock.
int64_t handle_now(const tcp_handle* h) {
  if (h->time.now_us != nullptr) return h->time.now_us(h->time.user);
  int64_t now = 0;
  time_monotonic_us(&now);
  return now;
}

void trace(const tcp_handle* h, const char* format, ...) __attribute__((format(printf, 2, 3)));
void trace(const tcp_handle* h, const char* format, ...) {
  // The trace function works only as a switch here: the line itself goes to the store, and both
  // must be set.
  if (h->trace_function == nullptr || h->trace_store == nullptr) return;
  va_list arguments;
  va_start(arguments, format);
  log_store_vprintf(h->trace_store, 0, format, arguments);
  va_end(arguments);
}

void trace_callback(void* user, const char* text, sev_context*) {
  const auto* h = static_cast<const tcp_handle*>(user);
  // The text goes through "%s" so that a percent sign in it is not taken as a format.
  if (h->trace_store != nullptr) log_store_printf(h->trace_store, 0, "%s", text);
}

const tecl_report_pair* reporter(const tcp_handle* h) {
  if (h->messages == nullptr || h->messages->event_reporter.function == nullptr) return nullptr;
  return &h->messages->event_reporter;
}

const char* socket_error_text(int32_t number) { return err_text(err_make_code(number, ERR_KIND_SOCKET)); }

// 41303: an operation in the wrong state.
void refuse(const tcp_handle* h, const char* api) {
  if (const tecl_report_pair* r = reporter(h)) r->function(r->user_data, 41303, MSG_SEV_ERROR, "", "", "api='%s'", api);
}

// Runs with the handle's lock held, so a slow reporter holds up the handle's other operations.
void report_connect_failure(const tcp_handle* h, int32_t number) {
  if (const tecl_report_pair* r = reporter(h)) {
    r->function(r->user_data, 41301, MSG_SEV_ERROR, "", "", "server='%s' port='%d' err=%s", h->server, h->port,
                socket_error_text(number));
  }
}

// The lock must allow the same thread to take it twice: on an immediate success tcp_connect
// already holds it when connect_complete takes it again. Each successful take needs its own give.
bool take(tcp_handle* h) { return sys_lock_acquire(h->lock, SYS_INFINITE) == SYS_WAIT_OBTAINED; }
void give(tcp_handle* h) { sys_lock_release(h->lock); }

// Ends what connect_attempt registered. The outgoing registration is dropped only while
// outgoing_callback is null, because otherwise it belongs to the caller and not to the connect.
void drop_attempt_registrations(tcp_handle* h) {
  if (h->check_timer != nullptr) sev_deregister_timer(h->events, &h->check_timer);
  if (h->outgoing_registration != nullptr && h->outgoing_callback == nullptr) {
    sev_deregister_socket(h->events, &h->outgoing_registration);
  }
}

void close_socket(tcp_handle* h) {
  if (h->socket >= 0) sock_close(h->socket);
  h->socket = -1;
}

// The end of one failed attempt: reported, registrations dropped, socket closed.
void connect_failed(tcp_handle* h, int32_t number) {
  trace(h, "The TCP connection attempt failed: %s\n", socket_error_text(number));
  // Kept on the handle because the failure often happens in a callback; tcp_connect turns it into
  // the last error once the loop has returned.
  h->failure = number;
  report_connect_failure(h, number);
  // The registrations go before the socket is closed, so that the event context does not go on
  // watching a descriptor number the system may hand out again.
  drop_attempt_registrations(h);
  close_socket(h);
}

// The socket's pending error as an engine socket error (0 none); -1 when it cannot be read.
int32_t pending_error(const tcp_handle* h, int32_t* number) {
  int value = 0;
  socklen_t length = sizeof value;
  // Reading SO_ERROR also clears it, so a second read would find 0. The number from this one read
  // has to be carried on to whoever handles the failure.
  if (getsockopt(h->socket, SOL_SOCKET, SO_ERROR, &value, &length) != 0) {
    *number = err_socket_from_errno(errno);
    return -1;
  }
  *number = value == 0 ? 0 : err_socket_from_errno(value);
  return 0;
}

// Raises a buffer but never lowers it: 16384 becomes a request for 65536, while 131072 is left
// alone. The size is read back for the trace because the system may settle on another value;
// Linux, for one, doubles the request. A failure leaves the connection usable with the old size.
// The line must hold one %d.
void raise_buffer(tcp_handle* h, int option, const char* line) {
  int size = 0;
  socklen_t length = sizeof size;
  if (getsockopt(h->socket, SOL_SOCKET, option, &size, &length) != 0 || size >= TCP_BUFFER_SIZE) return;
  size = TCP_BUFFER_SIZE;
  setsockopt(h->socket, SOL_SOCKET, option, &size, sizeof size);
  length = sizeof size;
  if (getsockopt(h->socket, SOL_SOCKET, option, &size, &length) == 0) trace(h, line, size);
}

void connect_complete(void* user, int32_t socket, sev_registration* registration, sev_context* context);
void connect_check_timer(void* user, sev_timer* timer, sev_context* context);

// One connection attempt. 1 when it succeeded at once (connected) or is pending, 0 when it failed.
int32_t connect_attempt(tcp_handle* h) {
  trace(h, "Attempting a TCP connection to %s, port %d\n", h->server, h->port);
  if (h->given_up) return 0;
  // Goes round again only after "address in use", where close_socket has set the socket back to
  // -1; every other outcome returns from inside the loop.
  while (h->socket < 0 && !h->given_up) {
    h->socket = sock_open_for_host(h->server, 2, SOCK_KIND_STREAM, h->port, reinterpret_cast<sockaddr*>(&h->server_address));
    if (h->socket < 0) {
      const int32_t number = err_number(err_get_last(ERR_KIND_SOCKET));
      trace(h, "Unable to create a TCP socket for communication with '%s': %s\n", h->server, socket_error_text(number));
      if (const tecl_report_pair* r = reporter(h)) {
        r->function(r->user_data, 41300, MSG_SEV_ERROR, "", "", "server='%s' err=%s", h->server,
                    socket_error_text(number));
      }
      h->failure = number;
      // Without a socket no later attempt is made on this handle: the check at the top then
      // returns 0 at once.
      h->given_up = 1;
      return 0;
    }
    sock_set_blocking(h->socket, 0);
    sock_set_nagle(h->socket, 0);
    // sock_open_for_host has filled in server_address, and connect() wants the length that belongs
    // to its family.
    const socklen_t length = h->server_address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (connect(h->socket, reinterpret_cast<sockaddr*>(&h->server_address), length) == 0) {
      trace(h, "The TCP connection attempt  succeeded synchronously\n");
      // The null registration tells connect_complete that no event or timer exists yet and that no
      // loop needs to be stopped.
      connect_complete(h, h->socket, nullptr, nullptr);
      return 1;
    }
    const int32_t number = err_socket_from_errno(errno);
    if (number == ERR_WSAEADDRINUSE) {
      trace(h, "EADDRINUSE error on the TCP connection attempt - will retry\n");
      // A fresh socket is opened for the retry. Nothing is reported on this path, unlike the same
      // error found later by attempt_error, which goes through connect_failed.
      close_socket(h);
      continue;
    }
    // A non-blocking connect normally ends up here. The raw errno is tested as well, so
    // EINPROGRESS counts as pending whatever number it was mapped to.
    if (number == ERR_WSAEWOULDBLOCK || number == ERR_WSAEINPROGRESS || number == ERR_WSAENOTCONN ||
        errno == EINPROGRESS) {
      trace(h, "The TCP connection attempt is in progress\n");
      sev_register_socket(h->events, h->socket, SEV_WRITE, connect_complete, h, &h->outgoing_registration);
      // The timer enforces the deadline: a server that never answers causes no write event for a
      // long time, so without the timer the loop would outlast the caller's time-out.
      sev_register_timer_ms(h->events, TCP_CHECK_INTERVAL_MS, TCP_CHECK_INTERVAL_MS, connect_check_timer, h,
                            &h->check_timer);
      return 1;
    }
    connect_failed(h, number);
    h->given_up = 1;
    return 0;
  }
  return h->socket >= 0 ? 1 : 0;
}

// A pending error of the attempt: 1 when the attempt goes on (retried after "address in use"), 0
// when it has ended (the loop is asked to stop).
void attempt_error(tcp_handle* h, int32_t number) {
  if (number == ERR_WSAEADDRINUSE) {
    connect_failed(h, number);
    trace(h, "Retrying the connection attempt\n");
    // A pending retry has registered its own event and timer on the running context, so the loop
    // is left running and the deadline stays as tcp_connect set it. Only a failed retry stops the
    // loop.
    if (connect_attempt(h) == 0) sevAbort(h->events);
    return;
  }
  connect_failed(h, number);
  sevAbort(h->events);
}

// Write event of the pending connect, or the immediate success (registration null).
void connect_complete(void* user, int32_t, sev_registration* registration, sev_context*) {
  auto* h = static_cast<tcp_handle*>(user);
  trace(h, "Connection complete callback invoked\n");
  if (!take(h)) return;
  if (registration != nullptr) {
    // Comes before the error check because a retry registers a new event and timer in the same two
    // fields.
    drop_attempt_registrations(h);
    // A failed connect makes the socket writable too: only a socket without a pending error is connected.
    int32_t number = 0;
    // An unreadable error counts as a failure as well; only a successful read of 0 goes on to set
    // connected. When terminating, the check is skipped and the loop is just stopped.
    if (!h->terminating && (pending_error(h, &number) != 0 || number != 0)) {
      attempt_error(h, number);
      give(h);
      trace(h, "Connection complete callback completed\n");
      return;
    }
  }
  if (!h->terminating) {
    h->connected = 1;
    raise_buffer(h, SO_RCVBUF, "The TCP receive socket buffer size has been set to %d bytes\n");
    raise_buffer(h, SO_SNDBUF, "The TCP send socket buffer size has been set to %d bytes\n");
  }
  // The immediate success runs before the loop: an abort now would end the first wait_for_events.
  if (registration != nullptr) sevAbort(h->events);
  give(h);
  trace(h, "Connection complete callback completed\n");
}

// Runs on the thread inside tcp_connect's loop. It catches errors that came without a write event
// and ends the attempt once its time is up; with no error and time left, it changes nothing.
void connect_check_timer(void* user, sev_timer*, sev_context*) {
  auto* h = static_cast<tcp_handle*>(user);
  trace(h, "Connection check timer callback invoked\n");
  if (!take(h)) return;
  if (!h->terminating && h->socket >= 0) {
    int32_t number = 0;
    if (pending_error(h, &number) != 0) {
      connect_failed(h, number);
      sevAbort(h->events);
    } else if (number == 0 || number == ERR_WSAEINPROGRESS || number == ERR_WSAEWOULDBLOCK) {
      // Tested only when the timer fires, so the time-out is rounded up to the next check: with
      // 1200 ms, the checks at about 500 and 1000 ms pass and the one at about 1500 ms ends the
      // attempt.
      if (handle_now(h) > h->deadline_us) {
        trace(h, "The TCP connection attempt has exceeded the allotted time\n");
        connect_failed(h, ERR_WSAETIMEDOUT);
        h->given_up = 1;
        sevAbort(h->events);
      } else {
        trace(h, "The TCP connection attempt is still in progress\n");
      }
    } else {
      attempt_error(h, number);
    }
  }
  give(h);
  trace(h, "Connection check timer callback completed\n");
}

// Also takes a half-built handle from tcp_create, hence the tests on events, socket and lock. The
// event context goes first, because it was given the address of the handle's time source and may
// still hold registrations on the socket. The lock must not be held.
void destroy(tcp_handle* h) {
  if (h->events != nullptr) sev_destroy(h->events);  // no loop runs on it any more
  close_socket(h);
  std::free(h->server);
  if (h->lock >= 0) sys_lock_destroy(h->lock);
  delete h;
}

// Whether the operation may run: not terminating, and connected when it must be.
bool usable(tcp_handle* h, bool needs_connection, const char* api) {
  // Called with the lock held. It reports the refusal itself, so callers only return their own
  // failure value.
  if (h->terminating || (needs_connection && !h->connected)) {
    refuse(h, api);
    return false;
  }
  return true;
}

// Filled by position, so the order must follow transport_methods. Several slots share one
// signature, and swapping two of those would still compile.
const transport_methods g_tcp_methods = {
    "tcp",
    tcp_create,
    tcp_connect,
    tcp_get_bio,
    tcp_register_incoming_callback,
    tcp_get_incoming_pending,
    tcp_feign_incoming_event,
    tcp_unregister_incoming_callback,
    tcp_register_outgoing_callback,
    transport_no_send_capacity,
    transport_no_feign_outgoing,
    tcp_unregister_outgoing_callback,
    tcp_wait_for_events,
    tcp_abort_events_wait,
    tcp_term,
    transport_ignore_cntrl,
    tcp_note_activity,
    transport_no_stats,
};

}  // namespace

const transport_methods* tcp_transport_methods() { return &g_tcp_methods; }

// An empty source has no clock function, which sends handle_now to the monotonic clock. Existing
// handles keep the copy they took in tcp_create.
void tcp_set_time_source(const sev_time_source* source) { g_time = source ? *source : sev_time_source{}; }

void* tcp_create(const char* server, int32_t port, const void*, int32_t trace_level, tecl_log_function trace_fn,
                 log_store* trace_store, const tecl_callbacks* messages) {
  auto* h = new (std::nothrow) tcp_handle{};
  if (h != nullptr) {
    // Set before anything can fail, since destroy treats 0 and above as a lock to destroy and a
    // socket to close.
    h->lock = -1;
    h->socket = -1;
    h->messages = messages;
    h->time = g_time;
    h->events = sev_create_default(1);
  }
  if (h != nullptr && h->events != nullptr) {
    sev_set_time_source(h->events, &h->time);
    h->trace_function = trace_fn;
    h->trace_store = trace_store;
    if ((trace_level == 2 || trace_level == 3) && trace_fn != nullptr) {
      sev_set_trace(h->events, static_cast<uint32_t>(trace_level), h, trace_callback);
    }
    h->server = strdup(server != nullptr ? server : "");
    // Keeps the low 16 bits: 65616 becomes 80.
    h->port = port & 0xFFFF;
    h->lock = sys_lock_create(0);
  }
  // One exit for every failed step. The report uses the messages argument directly because there
  // may be no handle to look it up in.
  if (h == nullptr || h->events == nullptr || h->server == nullptr || h->lock < 0) {
    if (messages != nullptr && messages->event_reporter.function != nullptr) {
      messages->event_reporter.function(messages->event_reporter.user_data, 41302, MSG_SEV_ERROR, "", "",
                                        "server='%s'", server != nullptr ? server : "");
    }
    if (h != nullptr) destroy(h);
    return nullptr;
  }
  return h;
}

int32_t tcp_connect(void* handle, struct sockaddr* local, int32_t timeout_ms) {
  auto* h = static_cast<tcp_handle*>(handle);
  if (h == nullptr || !take(h)) return 0;
  if (h->connected || h->terminating) {
    refuse(h, "tcp_connect");
    give(h);
    return 0;
  }
  h->failure = 0;
  // A zero or negative time-out makes the deadline now: an immediate success still counts, while a
  // pending attempt ends at the first check, about 500 ms later.
  h->deadline_us = handle_now(h) + static_cast<int64_t>(timeout_ms > 0 ? timeout_ms : 0) * 1000;
  int32_t result = 0;
  if (connect_attempt(h) == 1) {
    if (h->connected) {
      result = 1;
    } else if (!h->given_up) {
      // Set before the lock is given up, so a tcp_term that gets in between sees the running
      // connect and waits for it. The lock has to be free during sev_run because the callbacks
      // take it on their own.
      h->connecting = 1;
      give(h);
      sev_run(h->events);
      take(h);
      h->connecting = 0;
      // The connect may have succeeded just before tcp_term set terminating; the caller is then
      // told 0, as the handle is about to go.
      result = h->connected && !h->terminating ? 1 : 0;
    }
  }
  if (result == 1 && local != nullptr) {
    socklen_t length = 128;
    getsockname(h->socket, local, &length);
  }
  if (result == 0) {
    // No attempt recorded a reason. That is so when tcp_term cut the loop short (interrupted), and
    // also when the handle had given up earlier, which then reads as a time-out.
    if (h->failure == 0) h->failure = h->terminating ? ERR_WSAEINTR : ERR_WSAETIMEDOUT;
    err_set_last(h->failure, ERR_KIND_SOCKET);
  }
  give(h);
  return result;
}

BIO* tcp_get_bio(void* handle) {
  auto* h = static_cast<tcp_handle*>(handle);
  if (h == nullptr || !take(h)) return nullptr;
  BIO* bio = nullptr;
  // The BIO works on the handle's socket, which destroy closes, so it must not be used after
  // tcp_term.
  if (usable(h, true, "tcp_get_bio")) bio = bio_tcp_transport_new(h->socket, 0);
  give(h);
  return bio;
}

int32_t tcp_register_incoming_callback(void* handle, transport_event_callback callback, void* user) {
  auto* h = static_cast<tcp_handle*>(handle);
  if (h == nullptr || !take(h)) return 0;
  int32_t result = 0;
  if (usable(h, false, "tcp_register_incoming_callback")) {
    h->incoming_callback = callback;
    h->incoming_user = user;
    result = sev_register_socket(h->events, h->socket, SEV_READ, callback, user, &h->incoming_registration);
  }
  give(h);
  return result;
}

int32_t tcp_get_incoming_pending(void* handle) {
  auto* h = static_cast<tcp_handle*>(handle);
  if (h == nullptr || !take(h)) return -1;
  const int32_t result = usable(h, true, "tcp_get_incoming_pending") ? sock_bytes_pending(h->socket) : -1;
  give(h);
  return result;
}

int32_t tcp_feign_incoming_event(void* handle) {
  auto* h = static_cast<tcp_handle*>(handle);
  if (h == nullptr || !take(h)) return 0;
  int32_t result = 0;
  // Without an incoming registration there is no callback to run: the result is 0 with no report,
  // whereas a wrong state is reported by usable.
  if (usable(h, true, "tcp_feign_incoming_event") && h->incoming_registration != nullptr) {
    result = sev_feign_read(h->events, h->incoming_registration, h->socket);
  }
  give(h);
  return result;
}

// Has no state check, so it also works while terminating, and it returns 1 even for a null handle.
int32_t tcp_unregister_incoming_callback(void* handle) {
  auto* h = static_cast<tcp_handle*>(handle);
  if (h == nullptr || !take(h)) return 1;
  h->incoming_callback = nullptr;
  h->incoming_user = nullptr;
  sev_deregister_socket(h->events, &h->incoming_registration);
  give(h);
  return 1;
}

// Needs a finished connect because outgoing_registration carries the connect's own write event
// until then. Storing the callback marks the registration as the caller's for
// drop_attempt_registrations.
int32_t tcp_register_outgoing_callback(void* handle, transport_event_callback callback, void* user) {
  auto* h = static_cast<tcp_handle*>(handle);
  if (h == nullptr || !take(h)) return 0;
  int32_t result = 0;
  if (usable(h, true, "tcp_register_outgoing_callback")) {
    h->outgoing_callback = callback;
    h->outgoing_user = user;
    result = sev_register_socket(h->events, h->socket, SEV_WRITE, callback, user, &h->outgoing_registration);
  }
  give(h);
  return result;
}

int32_t tcp_unregister_outgoing_callback(void* handle) {
  auto* h = static_cast<tcp_handle*>(handle);
  if (h == nullptr || !take(h)) return 1;
  h->outgoing_callback = nullptr;
  h->outgoing_user = nullptr;
  sev_deregister_socket(h->events, &h->outgoing_registration);
  give(h);
  return 1;
}

int32_t tcp_wait_for_events(void* handle) {
  auto* h = static_cast<tcp_handle*>(handle);
  if (h == nullptr || !take(h)) return 0;
  if (!usable(h, true, "tcp_wait_for_events")) {
    give(h);
    return 0;
  }
  // Set under the same lock hold as the state check: tcp_term either sees the waiter or has
  // already set terminating, and then this call is refused.
  h->waiting = 1;
  give(h);
  sev_run(h->events);
  take(h);
  h->waiting = 0;
  give(h);
  return 1;
}

// Works only on a connected handle, so it cannot cut short a connect in progress;
// tcp_note_activity and tcp_term do that.
int32_t tcp_abort_events_wait(void* handle) {
  auto* h = static_cast<tcp_handle*>(handle);
  if (h == nullptr || !take(h)) return 0;
  int32_t result = 0;
  if (usable(h, true, "tcp_abort_events_wait")) {
    sevAbort(h->events);
    result = 1;
  }
  give(h);
  return result;
}

// Must not be called from a callback inside tcp_wait_for_events or tcp_connect: it would wait for
// a flag that its own thread clears only after the callback returns. The handle must not be used
// by anyone afterwards.
void tcp_term(void* handle) {
  auto* h = static_cast<tcp_handle*>(handle);
  if (h == nullptr || !take(h)) return;
  h->terminating = 1;
  if (h->connected) {
    // The abort is repeated every 10 ms until the waiter has cleared its flag. The lock is
    // released during the sleep because the waiter needs it to do so.
    while (h->waiting) {
      sevAbort(h->events);
      give(h);
      sys_msleep(10);
      take(h);
    }
  } else {
    // An attempt may still be pending. Once its loop is aborted, tcp_connect finds terminating
    // set, returns 0 and clears connecting.
    drop_attempt_registrations(h);
    sevAbort(h->events);
    while (h->connecting) {
      give(h);
      sys_msleep(10);
      take(h);
    }
  }
  // Given back first because destroy frees the lock itself.
  give(h);
  destroy(h);
}

void tcp_note_activity(void* handle) {
  auto* h = static_cast<tcp_handle*>(handle);
  if (h == nullptr || sys_lock_acquire(h->lock, TCP_NOTE_ACTIVITY_LOCK_MS) != SYS_WAIT_OBTAINED) return;
  // The next timer check then finds the deadline passed, so the attempt ends as a time-out within
  // about 500 ms and the handle gives up.
  if (h->connecting) h->deadline_us = handle_now(h);
  give(h);
}

// Reads without the lock, so the number can be out of date while another thread is connecting or
// retrying.
int32_t tcp_socket(void* handle) {
  auto* h = static_cast<tcp_handle*>(handle);
  return h != nullptr ? h->socket : -1;
}
