#pragma once
// The UDP transport: the "udp" method table (transport_methods.h) over one connection of a UDP
// transport session (udptrans_session.h).
//
// create takes the server entry (udp_server_entry) as its options: the server as named to the
// session, its port, the server's connection id for this channel and the rate settings. A dial host
// or port that differs from the server's (a relay) is resolved at connect and put in the session's
// host alias table, so that datagrams go to the relay while the session names the server.
// connect runs the session handshake and allocates the connection; get_bio connects it (blocking,
// until the server's connection answers), hands out the "udp_transport" BIO and switches the
// connection to non-blocking. wait_for_events runs udptrans_select on the channel's cid and calls the
// callbacks outside the transport lock; abort_events_wait and term reach it through the select
// interrupt flag. term never waits on the peer for more than the 5000 ms disconnect.
//
// Reports (event reporter of the message table, severity error): 41500 socket or connection
// allocation, 41501 session, 41502 session connect, 41504 connection connect, 41505 memory, 41506
// select, 41507 a slot called in the wrong state ("api='udp_get_bio'"), 41508 no server entry, 41509
// relay not resolvable ("server='%s' relay='%s'").
//
// Locks: the transport lock is taken before the session lock; it is released around the session
// connect, the event wait's select and every callback. Callers must be engine threads or registered.

#include <cstdint>

#include "engine/transports/transport_methods.h"

struct udptrans_session;

// The options of udp_create.
struct udp_server_entry {
  const char* server;  // the server's name as given to the session
  int32_t port;
  int32_t remote_cid;  // -1: none
  int64_t ceiling;     // bytes per second, 0 none
  int64_t floor;
  int32_t ip_mtu_size;  // the largest UDP datagram, 0: path MTU discovery
};

const transport_methods* udp_transport_methods();

void* udp_create(const char* server, int32_t port, const void* options, int32_t trace_level, tecl_log_function trace,
                 log_store* trace_store, const tecl_callbacks* messages);
int32_t udp_connect(void* handle, struct sockaddr* local, int32_t timeout_ms);
BIO* udp_get_bio(void* handle);
int32_t udp_register_incoming_callback(void* handle, transport_event_callback callback, void* user);
int32_t udp_get_incoming_pending(void* handle);
int32_t udp_feign_incoming_event(void* handle);
int32_t udp_unregister_incoming_callback(void* handle);
int32_t udp_register_outgoing_callback(void* handle, transport_event_callback callback, void* user);
int32_t udp_get_outgoing_send_capacity(void* handle);
int32_t udp_feign_outgoing_event(void* handle);
int32_t udp_unregister_outgoing_callback(void* handle);
int32_t udp_wait_for_events(void* handle);
int32_t udp_abort_events_wait(void* handle);
void udp_term(void* handle);
int32_t udp_cntrl(void* handle, int32_t value);
void udp_note_activity(void* handle);
int32_t udp_get_stats(void* handle, void* stats);

// The session of a handle (null before create finished), for tests.
udptrans_session* udp_session(void* handle);

constexpr int32_t UDP_TRACE_MASK_LEVEL2 = 41044;
constexpr int32_t UDP_TRACE_MASK_LEVEL3 = 41053;
constexpr int32_t UDP_DISCONNECT_WAIT_MS = 5000;
// Sets the wait of the disconnects that connect and term run, for every handle (tests shorten it);
// 0 or less restores UDP_DISCONNECT_WAIT_MS.
void udp_set_disconnect_wait_ms(int32_t wait_ms);
