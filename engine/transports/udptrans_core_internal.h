#pragma once
// Internal functions shared by the protocol core's files (handshake, delivery, connections). Every one
// runs under the owner's session lock, like the core's entry points.

#include <cstdint>

#include "engine/transports/udptrans_core.h"

enum : uint32_t {
  UDPTRANS_TRACE_ALL = 0xFFFFFFFFu,
};

constexpr int64_t UDPTRANS_FAR_FUTURE = INT64_C(1) << 60;
constexpr int64_t UDPTRANS_RTT_FLOOR = 20000;      // every round-trip sample is at least this
constexpr int64_t UDPTRANS_ACK_PERIOD = 10000;     // while data flows
constexpr int64_t UDPTRANS_IDLE_PERIOD = 3000000;  // idle acks, connect repeats, idle send steps

// Trace when the code's mask shares a bit with the session's mask and a sink exists.
void core_trace(udptrans_core* core, int32_t code, uint32_t mask, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// 1 when a trace of this mask would be written. Per-datagram traces test it first, so that with their
// mask off they cost neither the call nor their arguments.
inline int32_t core_tracing(const udptrans_core* core, uint32_t mask) {
  return (core->trace_mask & mask) != 0 && core->env->trace != nullptr;
}
int64_t core_now(const udptrans_core* core);
void core_set_state(udptrans_core* core, int32_t state);
void core_conn_set_state(udptrans_core* core, int32_t cid, int32_t state);
// Counts and traces a discarded datagram of the given type.
void core_discard(udptrans_core* core, int32_t type, int32_t reason);
void core_discard_seq(udptrans_core* core, const uint8_t* data, int32_t reason);
void core_signal(udptrans_core* core);
void core_post(udptrans_core* core, int32_t cid, int32_t event);
// The send time moves to now when later, and the owner's sending thread is woken.
void core_wake(udptrans_core* core);
void core_set_ack_time(udptrans_core* core, int64_t at, int32_t line);
// Moves the send time on by one send interval (exact to the nanosecond, see send_interval_ns).
void core_pace_next(udptrans_core* core);

enum : int32_t {
  CORE_SEND_FULL = -2,  // CORE_SEND_DEFER and the socket stayed full: the caller keeps the datagram
};
// core_sendto flags.
enum : int32_t {
  CORE_SEND_DEFER = 1,  // a full socket is reported as CORE_SEND_FULL instead of waited on
  CORE_SEND_HELD = 2,   // data is in a datagram buffer: it goes through env->send_held (see there)
};
// Sends one datagram with the socket rules: a full socket (would-block, interrupted, 0 bytes) is
// waited on (never retried at once); with CORE_SEND_DEFER it is reported as CORE_SEND_FULL instead. A
// message-too-long error is returned as -1 without ending the session; any other error aborts it.
int32_t core_sendto(udptrans_core* core, const udptrans_address* to, const uint8_t* data, int32_t length,
                    int32_t flags);
void core_send_single(udptrans_core* core, int32_t type, const udptrans_address* to);

udptrans_dgb* core_dgb_get(udptrans_core* core);
void core_dgb_release(udptrans_core* core, udptrans_dgb* dgb);
void core_dgb_release_chain(udptrans_core* core, udptrans_dgb* head);
int32_t core_dgb_available(udptrans_core* core);  // 1 when a buffer can be had
void core_free_blocks(udptrans_core* core);

// Round trips.
void core_rtt_set_all(udptrans_core* core, int64_t sample);
// Takes the sample of a slot named by an answer and empties the slot; 0 when the slot was empty.
int32_t core_rtt_from_slot(udptrans_core* core, uint16_t serial, int64_t now, int64_t* sample);
void core_rtt_fill(udptrans_core* core, uint16_t serial, uint32_t seq, int64_t now);

// Handshake (udptrans_handshake.cpp).
void hs_connect_step(udptrans_core* core);
void hs_send_waiting_ack(udptrans_core* core);
void hs_pmtu_step(udptrans_core* core);
void hs_on_connect(udptrans_core* core, const udptrans_address* from, const uint8_t* data, int32_t length);
void hs_on_ack2_waiting(udptrans_core* core, const uint8_t* data, int32_t length);
void hs_on_pmtu(udptrans_core* core, const uint8_t* data, int32_t length);
void hs_on_ack_pmtu(udptrans_core* core, const uint8_t* data, int32_t length);
void hs_on_redirect(udptrans_core* core, const uint8_t* data, int32_t length);
void hs_on_keepalive(udptrans_core* core, int32_t length);
void hs_on_shutdown(udptrans_core* core, int32_t length);
void hs_on_reset(udptrans_core* core, int32_t length);
// A sequenced datagram arrived while waiting for connection completion.
void hs_complete_by_data(udptrans_core* core);
void hs_enter_connected(udptrans_core* core);
// Close pending and closing: the transport shutdown exchange.
void hs_closing_step(udptrans_core* core);

// Delivery (udptrans_delivery.cpp).
void dl_send_step(udptrans_core* core);
void dl_send_ack(udptrans_core* core);
void dl_on_ack(udptrans_core* core, const uint8_t* data, int32_t length);
void dl_on_ack2(udptrans_core* core, const uint8_t* data, int32_t length);
void dl_on_nak(udptrans_core* core, const uint8_t* data, int32_t length);
// A sequenced datagram (already classified) in a buffer; the core keeps or releases the buffer.
void dl_on_sequenced(udptrans_core* core, udptrans_dgb* dgb);
void dl_send_nak(udptrans_core* core);
void dl_window_event(udptrans_core* core, int32_t event);
void dl_reset_receiver(udptrans_core* core, uint32_t peer_initial);
void dl_enqueue(udptrans_core* core, udptrans_dgb* head, udptrans_dgb* tail, int32_t count);
// Queues a connection datagram (connect, shutdown, reset) of 8 bytes; 0, or -1 without a buffer.
int32_t dl_queue_control(udptrans_core* core, int32_t type, int32_t src_cid, int32_t dst_cid);
// Frees every datagram in the rings and queues.
void dl_clear(udptrans_core* core);

// Connections (udptrans_connection.cpp).
// Hands a received datagram to its connection: 1 taken (or dropped), 0 refused (receive queue full).
int32_t conn_deliver(udptrans_core* core, udptrans_dgb* dgb);
// A datagram went out for the first time.
void conn_on_first_send(udptrans_core* core, udptrans_dgb* dgb);
void conn_release(udptrans_core* core, int32_t cid);
int32_t conn_valid(const udptrans_core* core, int32_t cid);
