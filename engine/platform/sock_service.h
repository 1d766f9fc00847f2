#pragma once
// The socket service: the process-wide start and end of the engine's socket layer, and the graceful
// close of sockets (SockShutdown) by the socket shutdown service thread.
//
// Start. sock_service_init checks that the process can make sockets and socket pairs
// (InitializeWinsock), starts the service thread, waits until its event context (thread-safe,
// sev_context.h) exists and creates the host list's lock (net_host_list.h). Any failure undoes what
// was done and returns 0 to the caller; nothing here ends the process.
//
// Graceful close. SockShutdown shuts the sending side down and hands the socket to the service, which
// reads and discards whatever the peer still sends and closes the socket at the peer's end of file, at
// an error, or when the service ends. Without the service it waits at most 500 ms for the socket to
// become readable and closes it. It never fails and may be called from any thread; the service's
// callbacks run on its thread.
//
// End. sock_service_term waits, in steps of 250 ms and for at most 5 s, until no handed-over socket is
// left draining, aborts the service's loop, joins its thread for at most 5 s (a thread that does not
// end in time is detached) and frees the host list. Sockets still draining are closed when the loop
// ends. A peer that never closes therefore holds the end for at most about 10 s.
//
// Start and end run once per process on a thread with a slot (an engine thread or registered), before
// the first and after the last engine session. A second start while the service is up returns 1.

#include <cstdint>

struct sev_context;
struct sev_registration;

// The designed time limits.
constexpr int64_t SOCK_SERVICE_DRAIN_LIMIT_US = 5000000;
constexpr int64_t SOCK_SERVICE_DRAIN_STEP_US = 250000;
constexpr uint32_t SOCK_SERVICE_JOIN_MS = 5000;
constexpr int32_t SOCK_SHUTDOWN_WAIT_MS = 500;

// Checks that sockets and socket pairs can be made. 0, or -1 with the socket-kind last error and one
// line on standard error: "InitializeWinsock: The winsock DLL fails to initialize as version 2.0: %s"
// when no socket can be made, "InitializeWinsock: Unable to create the socket pair factory socket: %s"
// when no socket pair can.
int32_t InitializeWinsock();

// 1 when the service is up, else 0.
int32_t sock_service_init();
void sock_service_term();

// The service thread's event context while the service runs, else null.
sev_context* sock_service_context();

void SockShutdown(int32_t socket);

// The service's read callback, with the mode in the user-data pointer: 1 the socket became readable
// (discard what is pending; deregister and close at end of file or error), 2 the service ends
// (deregister and close at once); other modes do nothing.
void sockShutRtns(void* mode, int32_t socket, sev_registration* registration, sev_context* context);

// The clock and the sleep of sock_service_term's wait for draining sockets; tests install virtual ones
// so that no test waits out the real 5 s. Null members (or a null source) restore the monotonic clock
// and sys_usleep.
struct sock_service_time {
  int64_t (*now_us)(void* user);
  void (*sleep_us)(void* user, int64_t microseconds);
  void* user;
};
void sock_service_set_time_source(const sock_service_time* source);
