#pragma once
// The TCP transport: the "tcp" method table (transport_methods.h) over one non-blocking TCP connection.
//
// Connect. tcp_connect opens an IPv4 stream socket for the server (sock_open_for_host), makes it
// non-blocking with TCP_NODELAY and connects. While the connect is pending, the calling thread runs
// the handle's own event context: a write event on the socket completes the attempt, and a check timer
// every 500 ms reads the socket's pending error and ends the attempt when it has failed or the
// deadline (now + time-out) has passed. A write event is trusted only after the socket's pending error
// (SO_ERROR) has been read: a failed connect also makes the socket writable, and is then reported as
// the failure it is, never as connected. An attempt that fails with "address in use" is made again at
// once with a new socket, within the same deadline. On success the receive and send buffers are
// raised to 65536 bytes where they are smaller, and the local address is written out.
//
// Reports (through the event reporter of the message table given to create; severity error):
//   41300 "server='%s' err=%s"             no socket could be made (the attempt gives up for good)
//   41301 "server='%s' port='%d' err=%s"   the connect failed or timed out (10060: time-out)
//   41302 "server='%s'"                    create could not allocate
//   41303 "api='%s'"                       an operation called in the wrong state
// After a failed tcp_connect the calling thread's socket-kind last error holds the reason.
//
// States: idle -> connecting -> connected (or given up) -> terminating. A handle that gave up fails
// every later tcp_connect at once; after a failed connect that did not give up, tcp_connect may be
// called again.
//
// Threads and locks. Every operation takes the handle's engine lock (note_activity waits at most 3 s
// for it). Callbacks run on the thread inside tcp_connect (during the connect) or inside
// tcp_wait_for_events (afterwards), without the handle's lock, so they may call the handle's
// operations. tcp_term waits, releasing the lock in 10 ms steps, until no thread is inside the connect
// loop or tcp_wait_for_events. Callers must be engine threads or registered.
//
// Trace. With a trace function and log store, the transport writes its trace lines into the store;
// with trace level 2 or 3 the event context's own trace goes there too.

#include <cstdint>

#include "engine/platform/sev_context.h"
#include "engine/transports/transport_methods.h"

struct tcp_handle;

// The constant table of the TCP transport.
const transport_methods* tcp_transport_methods();

void* tcp_create(const char* server, int32_t port, const void* options, int32_t trace_level, tecl_log_function trace,
                 log_store* trace_store, const tecl_callbacks* messages);
int32_t tcp_connect(void* handle, struct sockaddr* local, int32_t timeout_ms);
BIO* tcp_get_bio(void* handle);
int32_t tcp_register_incoming_callback(void* handle, transport_event_callback callback, void* user);
int32_t tcp_get_incoming_pending(void* handle);
int32_t tcp_feign_incoming_event(void* handle);
int32_t tcp_unregister_incoming_callback(void* handle);
int32_t tcp_register_outgoing_callback(void* handle, transport_event_callback callback, void* user);
int32_t tcp_unregister_outgoing_callback(void* handle);
int32_t tcp_wait_for_events(void* handle);
int32_t tcp_abort_events_wait(void* handle);
void tcp_term(void* handle);
void tcp_note_activity(void* handle);

// The socket of a handle (-1 when none), for the channel's own socket options and for tests.
int32_t tcp_socket(void* handle);

// The clock and wait of the event contexts of handles created from now on, and the clock of their
// connect deadlines (sev_time_source, sev_context.h); null restores the monotonic clock and poll. For
// tests, so that no test waits out a real time-out; set before creating handles.
void tcp_set_time_source(const sev_time_source* source);

// The designed constants.
constexpr int32_t TCP_CHECK_INTERVAL_MS = 500;
constexpr int32_t TCP_BUFFER_SIZE = 65536;
constexpr uint32_t TCP_NOTE_ACTIVITY_LOCK_MS = 3000;
