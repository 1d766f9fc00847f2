#pragma once
// The HTTP transport: the "http" method table (transport_methods.h) over one HTTP tunnel session
// (httptrans.h).
//
// Create takes the proxy setting as its options (a text "host:port", or null or empty for a
// direct tunnel): a colon, a host part of fewer than 128 characters and a port from 1 to 65535.
// Connect opens the tunnel (httptrans_connect) and then switches the session to non-blocking mode;
// get_bio hands out an http_transport BIO that leaves the session to the handle. wait_for_events runs
// on the channel's event thread: it waits in httptrans_select for what the registered callbacks want
// (read for an incoming one, write for an outgoing one) and calls them, with the user data as their
// first argument, until abort_events_wait; registering a callback, feigning an incoming event and the
// abort interrupt that wait so it takes the change at once.
//
// Reports (through the event reporter of the message table given to create; severity error):
//   41400 "server='%s' err=%s"             the tunnel session could not be made
//   41401 "server='%s' port='%d' err=%s"   the tunnel did not open
//   41402 "server='%s'"                    create could not allocate
//   41403 "err='%s'"                       the wait failed: the tunnel has ended; the text is what
//                                          ended it (connection refused, timed out, ...) when the
//                                          tunnel noted a reason, else the wait's own error
//   41404 "api='%s'"                       an operation called in the wrong state
//   41405 "server='%s'"                    the proxy setting is not host:port
// After a failed http_connect the calling thread's socket-kind last error holds the reason.
//
// Threads and locks. Every operation takes the handle's engine lock, released while connect and the
// event wait block and while callbacks run. http_term cuts a connect in progress short and waits in
// 10 ms steps until no thread is inside connect or the event wait; note_activity waits at most 3 s for the lock and then cuts a connect in progress
// short. Lock order: the handle's lock before the session's. Callers must be engine threads or
// registered.

#include <cstdint>

#include "engine/transports/transport_methods.h"

// The constant table of the HTTP transport.
const transport_methods* http_transport_methods();

void* http_create(const char* server, int32_t port, const void* options, int32_t trace_level, tecl_log_function trace,
                  log_store* trace_store, const tecl_callbacks* messages);
int32_t http_connect(void* handle, struct sockaddr* local, int32_t timeout_ms);
BIO* http_get_bio(void* handle);
int32_t http_register_incoming_callback(void* handle, transport_event_callback callback, void* user);
int32_t http_get_incoming_pending(void* handle);
int32_t http_feign_incoming_event(void* handle);
int32_t http_unregister_incoming_callback(void* handle);
int32_t http_register_outgoing_callback(void* handle, transport_event_callback callback, void* user);
int32_t http_unregister_outgoing_callback(void* handle);
int32_t http_wait_for_events(void* handle);
int32_t http_abort_events_wait(void* handle);
void http_term(void* handle);
void http_note_activity(void* handle);

// The handle's tunnel session, for tests.
struct httptrans_session* http_session(void* handle);

constexpr uint32_t HTTP_NOTE_ACTIVITY_LOCK_MS = 3000;
