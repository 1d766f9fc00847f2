#pragma once
// The transport method table: the one shape in which a channel, the TLS layer and the server-command
// connections drive every transport ("tcp", "udp", "http").
//
// A transport handle is an opaque pointer that create returns; every other operation takes it first.
// Each transport fills the whole table; the shared stubs below serve the slots a transport does not
// have. Contracts, slot by slot:
//
//   name                          "tcp", "udp" or "http".
//   create                        a new handle or null. options: the HTTP proxy text for "http", the
//                                 UDP server entry for "udp"; "tcp" ignores them. The trace function and
//                                 log store receive the transport's trace lines; messages is the
//                                 callback table whose event reporter receives catalog codes. All three
//                                 are borrowed for the handle's life.
//   connect                       blocks the caller; 1 connected (the local socket address written to
//                                 local, which has room for 128 bytes), 0 failed (reported by catalog
//                                 code; the socket-kind last error says why).
//   get_bio                       the OpenSSL BIO over the connection, or null. The handle keeps the
//                                 connection: freeing the BIO does not close it.
//   register_incoming_callback    1 or 0; callback(user, ...) runs inside wait_for_events when data can
//                                 be read. Only the first argument is the same for every transport.
//   get_incoming_pending          bytes waiting to be read, -1 in a wrong state.
//   feign_incoming_event          1 when the incoming callback will run as if data had arrived.
//   unregister_incoming_callback  1.
//   register_outgoing_callback    as incoming, when data can be written.
//   get_outgoing_send_capacity    room for outgoing data; the channel feigns an outgoing event only when
//                                 it is above 0 (-1: the transport has no such measure).
//   feign_outgoing_event          as incoming; -1 where there is no capacity measure.
//   unregister_outgoing_callback  1.
//   wait_for_events               runs the transport's events on the calling thread (the channel's
//                                 event thread) until abort_events_wait; the callbacks run inside it,
//                                 without the handle's lock. 1 when it ran, 0 in a wrong state.
//   abort_events_wait             makes a running (or the next) wait_for_events return. 1 or 0.
//   term                          closes the connection and frees the handle; waits until no thread is
//                                 inside connect or wait_for_events.
//   cntrl                         the channel's cancel passes 1; "tcp" and "http" ignore it (0).
//   note_activity                 cuts a connection attempt in progress short; nothing otherwise.
//   get_stats                     1 when statistics were written to stats (the UDP transport's record);
//                                 "tcp" and "http" return 0.
//
// The table is chosen by the channel's protocol code: 1 TCP, 2 UDP, 3 HTTP.

#include <openssl/bio.h>
#include <sys/socket.h>

#include <cstdint>

#include "engine/platform/sev_context.h"
#include "engine/platform/tecl_callbacks.h"

struct log_store;

// The callback of slots 4 and 8: the socket event callback of the event dispatcher.
using transport_event_callback = sev_socket_callback;

struct transport_methods {
  const char* name;
  void* (*create)(const char* server, int32_t port, const void* options, int32_t trace_level,
                  tecl_log_function trace, log_store* trace_store, const tecl_callbacks* messages);
  int32_t (*connect)(void* handle, struct sockaddr* local, int32_t timeout_ms);
  BIO* (*get_bio)(void* handle);
  int32_t (*register_incoming_callback)(void* handle, transport_event_callback callback, void* user);
  int32_t (*get_incoming_pending)(void* handle);
  int32_t (*feign_incoming_event)(void* handle);
  int32_t (*unregister_incoming_callback)(void* handle);
  int32_t (*register_outgoing_callback)(void* handle, transport_event_callback callback, void* user);
  int32_t (*get_outgoing_send_capacity)(void* handle);
  int32_t (*feign_outgoing_event)(void* handle);
  int32_t (*unregister_outgoing_callback)(void* handle);
  int32_t (*wait_for_events)(void* handle);
  int32_t (*abort_events_wait)(void* handle);
  void (*term)(void* handle);
  int32_t (*cntrl)(void* handle, int32_t value);
  void (*note_activity)(void* handle);
  int32_t (*get_stats)(void* handle, void* stats);
};

// Channel protocol codes.
enum : int32_t {
  TRANSPORT_PROTOCOL_TCP = 1,
  TRANSPORT_PROTOCOL_UDP = 2,
  TRANSPORT_PROTOCOL_HTTP = 3,
};

// Shared stubs for the slots a transport does not have.
int32_t transport_no_send_capacity(void* handle);       // -1
int32_t transport_no_feign_outgoing(void* handle);      // -1
int32_t transport_ignore_cntrl(void* handle, int32_t);  // 0
int32_t transport_no_stats(void* handle, void* stats);  // 0
