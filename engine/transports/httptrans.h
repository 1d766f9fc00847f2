#pragma once
// The HTTP tunnel session: a byte stream to the transfer server carried in HTTP/1.1 requests and
// responses on one keep-alive TCP connection, straight to the server or through an HTTP proxy
// (httptrans_wire.h has the wire format). Application threads read and write the stream with the
// functions below; the session's HTTP thread runs the protocol: one request outstanding at a time,
// a poll every 500 ms when idle, a poll at once after a response that carried data, a probe 100 ms
// after a request with data whose response had none, and an end to the tunnel when a response takes
// more than 80 poll ticks (40 s).
//
// Buffers. Outgoing bytes are cut into send buffers of at most 32000 bytes (one data segment each);
// received data segments fill receive buffers, 256 of each per session. Writability is reported only
// while more than 127 send buffers are free, so a writer always has room for 128 x 32000 bytes. A
// poll goes out only while at least 65 receive buffers are free; one held back goes out as soon as
// the application has read enough to free the 65th. A response that brings more data than there are
// free receive buffers waits, without spinning the HTTP thread, until the application frees one.
//
// Results. Every function returns as its table says and, when it fails, leaves the session's error as
// the socket-kind last error of the calling thread (err_set_last): the tunnel notes connection refused
// for a non-200 answer, message too long for a bad Content-length or an oversized segment, timed out
// for a stalled response or a connect past its deadline, no buffer space for an unrequested open,
// connection aborted once the tunnel has ended. The tunnel ends at the first failure other than would
// block; every waiting thread then wakes and its call fails with connection aborted.
//
// Threads. Every call takes the session lock (an engine lock); threads that wait (blocking receive and
// send, select, connect) wait on their own engine wake events with the lock released, so every caller
// must be an engine thread or registered (sys_thread_register). httptrans_term must not run while
// another thread is inside one of the other calls.
//
// Trace. Each function traces an entry and an exit line, and the protocol traces every step, through
// the trace function with the trace store as its first argument (null: no trace). Lines give lengths
// and counts, never the bytes of the channel (which are clear text in the NULL cipher modes).

#include <sys/socket.h>

#include <cstdint>

#include "engine/platform/sev_context.h"
#include "engine/platform/tecl_callbacks.h"

struct httptrans_session;

// A new session for the server; proxy null or empty for none. The connect target (the proxy, else the
// server) must resolve to an IPv4 address. Null on failure (no buffer space, or the resolution's error).
httptrans_session* httptrans_init(const char* server, int32_t port, const char* proxy, int32_t proxy_port,
                                  tecl_log_function trace, void* trace_store);

// Opens the tunnel within timeout_ms: the TCP connection, the connect request and the server's open
// segment. 0 when the tunnel is open, -1 otherwise (an already open tunnel: invalid argument; a thread
// that cannot start: no buffer space). The wait for the open segment is bounded by the same deadline.
int32_t httptrans_connect(httptrans_session* session, int32_t timeout_ms);

// Ends the HTTP thread, closes the socket and frees the session.
void httptrans_term(httptrans_session* session);

// Command 1 copies the local socket address (128 bytes) to argument and returns 0; any other command
// returns -1 with invalid argument.
enum : int32_t { HTTPTRANS_CNTRL_LOCAL_ADDRESS = 1 };
int32_t httptrans_cntrl(httptrans_session* session, int32_t command, void* argument);

// Mode 0 blocking (the start), 1 non-blocking; 0, or -1 for any other mode.
int32_t httptrans_set_session_mode(httptrans_session* session, int32_t mode);

// Received bytes not yet read.
int32_t httptrans_get_pending(httptrans_session* session);

// Copies received bytes. Blocking: waits until there are some. Non-blocking with nothing received:
// -1 with would block. After the tunnel has ended: what is left, then -1 with connection aborted.
int32_t httptrans_recv(httptrans_session* session, void* buffer, int32_t size);

// Queues bytes for sending (a length below 1 sends nothing and returns 0). Blocking: waits for free
// send buffers until everything is queued. Non-blocking: what fitted, or -1 with would block when
// nothing did. After the tunnel has ended: -1 with connection aborted.
int32_t httptrans_send(httptrans_session* session, const void* data, int32_t length);

// Waits until the read flag's interest (received data) or the write flag's (more than 127 free send
// buffers) holds, the time-out passes (negative: none) or httptrans_select_interrupt sets the
// control. Flags are in/out (null: no interest). 0 with the flags telling what is ready; 1 when
// interrupted (the control is cleared) or timed out (flags cleared); -1 with connection aborted when
// the tunnel is ending. Without an interest or a control it only reports the current readiness.
int32_t httptrans_select(httptrans_session* session, int32_t* read, int32_t* write, int32_t timeout_ms,
                         int32_t* interrupt_control);

// Sets the control to 1 and wakes the waiter that waits with it: 1 when one was woken, 0 when none (the
// next select with the control returns 1 at once), -1 with invalid argument for a null control.
int32_t httptrans_select_interrupt(httptrans_session* session, int32_t* interrupt_control);

// What ended (or is ending) the tunnel, as the protocol noted it (socket numbering; 0 for none, also
// after an end of file), while the calls themselves fail with connection aborted.
int32_t httptrans_tunnel_error(httptrans_session* session);

// Cuts an open in progress short: the connect deadline becomes now, and a waiting httptrans_connect
// fails with timed out. No effect on an open tunnel.
void httptrans_cut_connect_short(httptrans_session* session);

// The session's time source (tests: a virtual clock for the HTTP thread's timers and the connect
// deadline); set before httptrans_connect. Null restores the monotonic clock.
void httptrans_set_time_source(httptrans_session* session, const sev_time_source* source);
