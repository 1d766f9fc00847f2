/*
 * Runs one background thread whose event loop drains and closes sockets that callers have finished
 * with. sock_service_init starts the thread and waits for its start event; SockShutdown then
 * registers sockets with the thread's context, and sockShutRtns handles them there. The context
 * pointer in the shared state is the switch: while it is set, sockets go to the loop, and once it
 * is null SockShutdown closes them itself. sock_service_term waits for the draining sockets,
 * aborts the loop and joins the thread.
 */
#include "engine/platform/sock_service.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "engine/platform/err_code.h"
#include "engine/platform/err_errno.h"
#include "engine/platform/net_host_list.h"
#include "engine/platform/sev_context.h"
#include "engine/platform/sev_internal.h"
#include "engine/platform/sock_options.h"
#include "engine/platform/sock_pair.h"
#include "engine/platform/sys_event.h"
#include "engine/platform/sys_thread.h"
#include "engine/platform/time_clock.h"

namespace {

constexpr intptr_t kModeReadable = 1;
constexpr intptr_t kModeEnd = 2;

struct service_state {
  // Guards context against its end: SockShutdown registers under it, and the service thread clears
  // context under it before it closes what is left, so no socket is handed to a loop that has ended.
  std::mutex guard;
  sev_context* context = nullptr;
  // Created before the thread starts, so the thread can read it without the guard; -1 means none.
  int32_t start_event = -1;
  // Set and cleared by start and end without the guard; a value of 0 or more marks the service as
  // started.
  int32_t thread = -1;
  sock_service_time time{};
};

service_state& state() {
  static service_state s;
  return s;
}

int64_t service_now() {
  const sock_service_time& t = state().time;
  if (t.now_us != nullptr) return t.now_us(t.user);
  int64_t now = 0;
  time_monotonic_us(&now);
  return now;
}

void service_sleep(int64_t microseconds) {
  const sock_service_time& t = state().time;
  if (t.sleep_us != nullptr)
    t.sleep_us(t.user, microseconds);
  else
    sys_usleep(microseconds);
}

// The callback pointer tells handed-over sockets from the context's own registrations, such as its
// wake-up socket.
bool is_shutdown_registration(const sev_registration* registration) {
  return registration->callback == sockShutRtns;
}

void count_draining(void* user, int32_t, sev_registration* registration, sev_context*) {
  if (is_shutdown_registration(registration)) ++*static_cast<int32_t*>(user);
}

// Closes the sockets still draining when the loop has ended; the context's own wake-up socket is left
// to sev_destroy, which closes it once.
void close_at_end(void*, int32_t socket, sev_registration* registration, sev_context* context) {
  if (is_shutdown_registration(registration))
    sockShutRtns(reinterpret_cast<void*>(kModeEnd), socket, registration, context);
}

int32_t sock_shutdown_service_thread(void*) {
  service_state& s = state();
  sev_context* context = sev_create_default(1);
  {
    std::lock_guard<std::mutex> g(s.guard);
    s.context = context;
  }
  // Signalled even when no context could be made, as sock_service_init waits without limit; it
  // then finds the null context and fails.
  sys_event_signal(s.start_event);
  if (context == nullptr) return 0;
  sev_run(context);
  {
    // A socket registered after the loop ended but before this point is still in the context, so
    // the enumeration below closes it. Later callers find null and close their sockets themselves.
    std::lock_guard<std::mutex> g(s.guard);
    s.context = nullptr;
  }
  sev_enum_sockets(context, SEV_READ, close_at_end, nullptr);
  sev_destroy(context);
  return 0;
}

// Ends the service thread: aborts its loop, joins it for at most the designed time and detaches it
// when it does not end in time.
void stop_service_thread() {
  service_state& s = state();
  {
    std::lock_guard<std::mutex> g(s.guard);
    // Holding the guard keeps the context alive during the abort, because the thread must take the
    // guard to clear the pointer before it destroys the context.
    if (s.context != nullptr) sevAbort(s.context);
  }
  if (s.thread >= 0 && sys_thread_join(s.thread, nullptr, SOCK_SERVICE_JOIN_MS) != SYS_WAIT_OBTAINED)
    sys_thread_detach(s.thread);
  s.thread = -1;
}

void destroy_start_event() {
  service_state& s = state();
  if (s.start_event >= 0) sys_event_destroy(s.start_event);
  s.start_event = -1;
}

int32_t draining_sockets() {
  service_state& s = state();
  int32_t count = 0;
  // The guard keeps the context from being destroyed during the count. The result can be out of
  // date as soon as the guard is released.
  std::lock_guard<std::mutex> g(s.guard);
  if (s.context != nullptr) sev_enum_sockets(s.context, SEV_READ, count_draining, &count);
  return count;
}

}  // namespace

// Tries both kinds of object the service depends on and closes them again at once; nothing stays
// open after success.
int32_t InitializeWinsock() {
  const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) {
    const int32_t number = err_set_last_from_errno(errno, ERR_KIND_SOCKET);
    std::fprintf(stderr, "InitializeWinsock: The winsock DLL fails to initialize as version 2.0: %s\n",
                 err_text(err_make_code(number, ERR_KIND_SOCKET)));
    return -1;
  }
  close(probe);
  int32_t pair[2];
  if (sock_pair_create(pair) != 0) {
    std::fprintf(stderr, "InitializeWinsock: Unable to create the socket pair factory socket: %s\n",
                 err_text(err_get_last(ERR_KIND_SOCKET)));
    return -1;
  }
  close(pair[0]);
  close(pair[1]);
  return 0;
}

int32_t sock_service_init() {
  service_state& s = state();
  if (s.thread >= 0) return 1;
  if (sys_thread_self() < 0) return 0;  // the start waits on an engine event
  if (InitializeWinsock() != 0) return 0;
  s.start_event = sys_event_create();
  if (s.start_event < 0) return 0;
  s.thread = sys_thread_create(sock_shutdown_service_thread, nullptr);
  if (s.thread < 0) {
    destroy_start_event();
    return 0;
  }
  sys_event_wait(s.start_event, SYS_INFINITE);
  // A null context means the thread has already given up. If only the host list fails, the thread
  // is running and must be stopped; both cases share the clean-up below.
  if (sock_service_context() != nullptr && net_host_list_init() != 0) return 1;
  stop_service_thread();
  destroy_start_event();
  return 0;
}

void sock_service_term() {
  service_state& s = state();
  if (s.thread >= 0) {
    const int64_t start = service_now();
    // Polls rather than waits for a signal: with the designed limits that is about 5000000 /
    // 250000 = 20 steps at most. Each count takes the guard briefly, so the service thread can go
    // on closing sockets between steps.
    while (draining_sockets() > 0 && service_now() - start < SOCK_SERVICE_DRAIN_LIMIT_US)
      service_sleep(SOCK_SERVICE_DRAIN_STEP_US);
    stop_service_thread();
    destroy_start_event();
  }
  // Runs even when the service thread was not started.
  net_host_list_term();
}

sev_context* sock_service_context() {
  service_state& s = state();
  std::lock_guard<std::mutex> g(s.guard);
  return s.context;
}

// Takes ownership of the socket: the caller must not use or close the descriptor afterwards.
void SockShutdown(int32_t socket) {
  if (socket < 0) return;
  // Sends the peer an end of file while receiving stays possible. Closing a TCP socket at once
  // with unread data can reset the connection and lose data still on its way to the peer.
  shutdown(socket, SHUT_WR);
  {
    service_state& s = state();
    // Testing the context and registering happen under one lock, so the loop cannot be retired in
    // between. The lock ends with this block, before the wait below, so that wait does not hold up
    // other threads.
    std::lock_guard<std::mutex> g(s.guard);
    if (s.context != nullptr &&
        sev_register_shutdown_socket(s.context, socket, SEV_READ, sockShutRtns,
                                     reinterpret_cast<void*>(kModeReadable)) != nullptr)
      return;
  }
  sock_wait_readable(socket, SOCK_SHUTDOWN_WAIT_MS);
  close(socket);
}

void sockShutRtns(void* mode, int32_t socket, sev_registration* registration, sev_context* context) {
  const intptr_t m = reinterpret_cast<intptr_t>(mode);
  if (m == kModeReadable) {
    int pending = 0;
    if (ioctl(socket, FIONREAD, &pending) != 0) pending = 0;
    // Nothing pending on a readable socket is its end of file (or an error).
    bool finished = pending <= 0;
    char discard[256];
    while (pending > 0) {
      // Reads at most the count reported at the start, in pieces: 600 pending bytes go as 256, 256
      // and 88. MSG_DONTWAIT keeps the service thread from blocking on one socket.
      const ssize_t got = recv(socket, discard, std::min<size_t>(sizeof discard, static_cast<size_t>(pending)),
                               MSG_DONTWAIT);
      if (got <= 0) {
        if (got < 0 && errno == EINTR) continue;
        finished = true;
        break;
      }
      pending -= static_cast<int>(got);
    }
    // Data was discarded but no end was seen, so the socket stays registered for the next readable
    // event.
    if (!finished) return;
  } else if (m != kModeEnd) {
    return;
  }
  // Deregister before closing: once closed, the descriptor number can be given to a new socket
  // while the context still refers to it.
  sev_deregister_registration(context, registration);
  close(socket);
}

void sock_service_set_time_source(const sock_service_time* source) {
  // A null source stores null members, which service_now and service_sleep take as the real clock
  // and sleep. The time source is not guarded, so install it before sock_service_term runs.
  state().time = source != nullptr ? *source : sock_service_time{};
}
