#pragma once
// The socket event dispatcher: an event context (sev_context) holds socket registrations (read, write,
// exception), timers and notify registrations, and sev_run is the loop that one thread runs over them
// until it is aborted.
//
// The loop. Each pass runs the expired timers, then the ready sockets, then waits for the next event:
// one poll() over every registered socket, with the time to the first pending timer as its time-out.
// A due timer is taken before any wait, one per pass, so expired timers always run before the next
// wait. Socket callbacks run in the order read, write, exception, each kind in registration order; a
// socket that is readable and writable gets its read callback first. poll() has no descriptor limit:
// descriptors above 1023 work like any other. Readiness is that of select() on this platform: readable
// on data, end of file, hang-up or error; writable on room or error; exception on urgent data or error
// (Windows reports a failed connect there). A registered descriptor that has been closed ends the loop
// as a wait error (last socket error 10038).
//
// Timers run on the monotonic clock: a step of the wall clock neither holds nor fires them. Timers of
// equal expiry fire in registration order; a repeating timer is re-armed from its previous expiry, not
// from when its callback ended. sev_now still gives wall-clock microseconds, for callers that show them.
//
// Threads. A context created thread-safe has one engine lock, taken by every function that changes its
// lists; callbacks always run with it released, so a callback may register, deregister, post, abort
// and destroy on its own context. Its owner is the thread that last entered sev_run (before that, its
// creator). Another thread that changes the context wakes the loop through the context's own wake-up
// notify: one byte on a socket pair. A socket deregistered by another thread while the loop is inside
// its wait blocks until the loop has left the wait and dropped that socket from its results, so the
// caller may close the socket as soon as the call returns; that caller must be an engine thread or
// registered (it waits on its own wake event). Every caller of a thread-safe context needs a thread
// slot: without one the lock refuses it and the call does nothing (registering functions return 0).
// A context created without the flag must be used by one thread only.
//
// Ownership. Registrations, timers and notify registrations are handles owned by the context; callers
// keep them in slots that the deregistration functions clear. A one-shot timer's handle is dead once
// its callback has been called: the callback clears its slot (or deregisters it, which returns 0).
// Records come from free lists filled at creation (256 registrations, 10 timers, 2 notify
// registrations) and go back to them; only sev_destroy frees them, so the loop does not allocate in its
// steady state. Registered sockets stay the caller's: the context closes only its notify pairs.
//
// Notify events. sev_post_notify queues {code, value, sequence} on a notify registration; one byte on
// its socket pair wakes the loop per burst (sent only when the queue goes from empty to not empty), and
// one call of the read side delivers at most 11 events, stopping early when a timer is due, so that a
// stream of posts does not starve the timers.
//
// Trace. Lines go to the log callback when the context's trace level reaches the line's level
// (1 failures and aborts, 2 registrations, 3 every event); sev_trace passes a line of at most 255
// characters unconditionally.
//
// Life. A context is created, run by one thread at a time (a loop ended by sevAbort can be entered
// again) and destroyed when its loop is not running. sev_destroy while the loop runs (from inside one
// of the context's callbacks, or from another thread) only aborts the loop; the context stays
// allocated until sev_destroy is called again after the loop has ended, from any thread. Abort is a
// one-shot request: the loop clears it when it ends, and an abort made before sev_run makes that
// sev_run return after its first pass.

#include <poll.h>

#include <cstdint>

struct sev_context;
struct sev_registration;
struct sev_timer;
struct sev_notify;

// Registration kinds.
enum : int32_t {
  SEV_READ = 0,
  SEV_WRITE = 1,
  SEV_EXCEPTION = 2,
};

using sev_socket_callback = void (*)(void* user, int32_t socket, sev_registration* registration,
                                     sev_context* context);
using sev_timer_callback = void (*)(void* user, sev_timer* timer, sev_context* context);
using sev_notify_callback = void (*)(void* user, int32_t code, int64_t value, int32_t sequence,
                                     sev_notify* notify, sev_context* context);
using sev_log_callback = void (*)(void* user, const char* text, sev_context* context);

// Creation and life.
sev_context* sev_create(int32_t thread_safe, uint32_t trace_level, void* log_user, sev_log_callback log);
// sev_create without trace.
sev_context* sev_create_default(int32_t thread_safe);
void sev_destroy(sev_context* context);
// Replaces level, log user data and callback when context and callback are given.
void sev_set_trace(sev_context* context, uint32_t trace_level, void* log_user, sev_log_callback log);

// Runs the loop until sevAbort, or until the wait fails with an error.
void sev_run(sev_context* context);
// Asks the loop to end after its current pass; wakes it.
void sevAbort(sev_context* context);

// Sockets. 1 registered (the registration in *registration), 0 when context, callback or registration
// is null, the socket is -1, the kind is not 0-2, or no record can be made. A socket already registered
// for that kind keeps its registration and takes the new callback and user data; a new one goes to the
// end of its kind's list.
int32_t sev_register_socket(sev_context* context, int32_t socket, int32_t kind, sev_socket_callback callback,
                            void* user, sev_registration** registration);
// The same, returning the registration or null.
sev_registration* sev_register_shutdown_socket(sev_context* context, int32_t socket, int32_t kind,
                                               sev_socket_callback callback, void* user);
// Removes the registration in *slot and clears the slot; nothing for an empty slot.
void sev_deregister_socket(sev_context* context, sev_registration** slot);
// Removes a registration given directly; nothing when it is not registered with the context.
void sev_deregister_registration(sev_context* context, sev_registration* registration);
// 1 when registration is the read registration of socket: it is queued to run (once, however often
// this is called before it runs) and the loop is woken. Else 0.
int32_t sev_feign_read(sev_context* context, sev_registration* registration, int32_t socket);
// Calls callback(user, socket, registration, context) for every registration of the kind, in list
// order, with the lock released; registrations removed or made again during the walk are skipped.
void sev_enum_sockets(sev_context* context, int32_t kind, sev_socket_callback callback, void* user);

// Timers: the first expiry from now, then every repeat (0: once). 1 with the timer in *timer, or 0 when
// context, callback or timer is null or no record can be made.
int32_t sev_register_timer_ms(sev_context* context, int32_t first_ms, int32_t repeat_ms, sev_timer_callback callback,
                              void* user, sev_timer** timer);
int32_t sev_register_timer_us(sev_context* context, int64_t first_us, int64_t repeat_us, sev_timer_callback callback,
                              void* user, sev_timer** timer);
// Removes the timer in *slot and clears the slot. Returns the time left in microseconds (0 or more;
// 0 for a timer that has expired or whose callback is running, which then does not fire again), or -1
// when the slot was empty or the timer is not the context's.
int64_t sev_deregister_timer(sev_context* context, sev_timer** slot);

// Notify registrations. 1 with the registration in *notify, or 0 (socket pair or record failure).
int32_t sev_register_notify(sev_context* context, sev_notify_callback callback, void* user, sev_notify** notify);
// Queues an event; its sequence number (0, 1, ... per registration), or -1 when the registration is
// not the context's.
int32_t sev_post_notify(sev_context* context, sev_notify* notify, int32_t code, int64_t value);

// Wall-clock microseconds since 1970.
int64_t sev_now(sev_context* context);
// Formats at most 255 characters and passes them to the log callback.
void sev_trace(sev_context* context, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The clock of the context's timers and the wait of its loop; tests install a virtual clock so that no
// test waits out a real time. now_us gives monotonic microseconds; wait has poll()'s contract with a
// time-out in microseconds (-1 without limit). Either may be null for the default (the monotonic clock,
// ppoll). Set before the loop runs.
struct sev_time_source {
  int64_t (*now_us)(void* user);
  int (*wait)(void* user, struct pollfd* fds, nfds_t count, int64_t timeout_us);
  void* user;
};
void sev_set_time_source(sev_context* context, const sev_time_source* source);
