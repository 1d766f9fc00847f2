// The client side of the session handshake, path MTU hand-off, redirect, keepalive, shutdown and reset.

#include <cstdio>
#include <cstring>

#include "engine/platform/err_numbers.h"
#include "engine/transports/udptrans_core_internal.h"

namespace {

// The number from the ack goes back unchanged, together with next_seq, the sequence number the
// next new data will carry. A send that does not return a positive count is neither traced nor
// reported to the caller.
void send_ack2(udptrans_core* core, uint16_t ack_sq) {
  udp_ack2_datagram a{ack_sq, core->next_seq};
  uint8_t dg[UDP_ACK2_SIZE];
  udp_ack2_encode(&a, dg);
  if (core_sendto(core, &core->peer, dg, UDP_ACK2_SIZE, 0) > 0) {
    core_trace(core, 23, 260, "Sent a transport ack2 packet: ack_sq=%d, next_data_sq=%d, unacked_count=%d\n", a.ack_sq,
               static_cast<int>(a.next_data_sq), core->unacked);
  }
}

// The encoder decides how long the datagram is, so the buffer has room for the largest one and n,
// not the payload size, is what goes to the send.
void send_pmtu(udptrans_core* core, uint8_t flags, uint16_t pmtu_sq, uint16_t size) {
  udp_pmtu_datagram p{flags, pmtu_sq, size};
  uint8_t dg[UDP_DATAGRAM_MAX];
  const int32_t n = udp_pmtu_encode(&p, dg);
  if (core_sendto(core, &core->peer, dg, n, 0) > 0) {
    core_trace(core, 23, 260, "Sent a transport pmtu packet: pmtu_sq=%d, payload_size=%d, conf=%d\n", pmtu_sq, size,
               (flags & UDP_PMTU_CONF) != 0);
  }
}

// Enters the client half of the path MTU exchange. Both timers move 30000000 ticks ahead, so
// neither the connect timer nor the ack timer armed earlier fires while the server's probes are
// awaited.
void start_pmtu(udptrans_core* core) {
  const int64_t now = core_now(core);
  core->send_time = now + 30000000;
  core->ack_time = now + 30000000;
  core->send_interval = 200000;
  core_set_state(core, UDP_SESSION_PMTU_CLIENT);
  core_trace(core, 72, 20, "Starting path MTU determination\n");
  // Failing to turn fragmentation off, or having no hook for it, is only traced; the exchange goes
  // on regardless.
  if (core->env->set_dont_fragment == nullptr || core->env->set_dont_fragment(core->env->user) != 0) {
    core_trace(core, 72, 20, "Unable to suppress UDP packet fragmentation for path MTU determination\n");
  }
}

// The connection is complete for protocol version 5 and below, or path MTU determination starts.
void complete(udptrans_core* core) {
  // hs_on_connect admits versions 3 to 7, so 6 and 7 take the path MTU route and 3 to 5 connect at
  // once.
  if (core->version > 5) {
    start_pmtu(core);
    return;
  }
  hs_enter_connected(core);
}

}  // namespace

// Opens the session without a path MTU exchange. State, ack timer and report times are set before
// on_connected, core_signal and core_wake run, so whatever they start finds a connected session.
// The 0 given to on_connected means that no bandwidth was measured; hs_on_ack_pmtu passes the
// measured figure instead.
void hs_enter_connected(udptrans_core* core) {
  core->error = 0;
  core_set_state(core, UDP_SESSION_CONNECTED);
  const int64_t now = core_now(core);
  core->ack_period = UDPTRANS_ACK_PERIOD;
  core_set_ack_time(core, now + UDPTRANS_ACK_PERIOD, __LINE__);
  core->flow_resume = now;
  core->last_report = now;
  if (core->rate.on_connected != nullptr) core->rate.on_connected(core->rate.user, core, 0);
  core_signal(core);
  core_wake(core);
}

// Each call sends one connect and arms the timers for the next. connects_sent is both the attempt
// count and the cnct_sq on the wire, so the first connect carries 0 and the second 1. Once
// UDPTRANS_CONNECT_ATTEMPTS have gone out, the next call aborts with a timeout. A failed send
// still uses up an attempt unless it aborted the core.
void hs_connect_step(udptrans_core* core) {
  if (core->connects_sent >= UDPTRANS_CONNECT_ATTEMPTS) {
    udptrans_core_abort(core, ERR_RT_ETIMEDOUT);
    return;
  }
  const int64_t now = core_now(core);
  core->ack_serial = 0;
  udp_connect_datagram c;
  memset(&c, 0, sizeof c);
  c.version = UDP_PROTOCOL_VERSION;
  c.payload_size = static_cast<uint16_t>(core->payload_size);
  c.initial_sq = core->initial_sq;
  c.window = static_cast<uint32_t>(core->recv_window);
  c.bandwidth = 4000;
  c.cnct_sq = static_cast<uint16_t>(core->connects_sent);
  c.flags = static_cast<uint16_t>((core->pmtu_discovery ? UDP_CONNECT_PMTU : 0) |
                                  (core->redirects_allowed ? UDP_CONNECT_REDIRECT : 0));
  c.source_port = core->local_port;
  c.target_port = core->target_port;
  snprintf(c.host, sizeof c.host, "%s", core->local_host);
  snprintf(c.target_host, sizeof c.target_host, "%s", core->target_host);
  snprintf(c.relay, sizeof c.relay, "%s", core->relay);
  uint8_t dg[UDP_CONNECT_SIZE];
  udp_connect_encode(&c, dg);
  if (core_sendto(core, &core->peer, dg, UDP_CONNECT_SIZE, 0) > 0) {
    core_trace(core, 23, 260,
               "Sent a transport connect packet: cnct_sq=%d flags=0x%04x protocol_vers=%d bandwidth=%d initial_sq=%d\n",
               c.cnct_sq, c.flags, c.version, static_cast<int>(c.bandwidth), static_cast<int>(c.initial_sq));
  }
  // The send itself can abort the session; returning here keeps the timers from being armed again
  // on an aborted core.
  if (core->aborted) return;
  // Slot 0 times every connect: the answer names the slot by its cnct_sq.
  core->rtt_slots[0] = udptrans_rtt_slot{1, 0, core->initial_sq, now};
  ++core->connects_sent;
  core->send_time = now + UDPTRANS_IDLE_PERIOD;
  core_set_ack_time(core, now + UDPTRANS_IDLE_PERIOD, __LINE__);
}

// Takes the server's answer to a connect, settles payload size, window and round trip time, then
// sends the first ack and waits for completion. Answers are also accepted in the two path MTU
// states, where a late duplicate passes the checks but changes no negotiated value.
void hs_on_connect(udptrans_core* core, const udptrans_address* from, const uint8_t* data, int32_t length) {
  switch (core->state) {
    case UDP_SESSION_CONNECTING:
    case UDP_SESSION_PMTU_CLIENT:
    case UDP_SESSION_PMTU_RESULTS:
      break;
    default:
      core_discard(core, UDP_DG_CONNECT, UDP_DISCARD_STATE);
      return;
  }
  // This check comes before decoding. It sends a reset to the sender and records the error, but
  // unlike the range check further down it does not abort the session.
  if (length >= 3 && data[1] <= 2) {
    core->error = ERR_RT_ENOPROTOOPT;
    core_send_single(core, UDP_DG_RESET, from);
    return;
  }
  udp_connect_datagram c;
  if (udp_connect_decode(data, length, &c) != 0) {
    core_discard(core, UDP_DG_CONNECT, UDP_DISCARD_MALFORMED);
    return;
  }
  core_trace(core, 22, 260,
             "Received a transport connect packet: cnct_sq=%d flags=0x%04x protocol_vers=%d bandwidth=%d initial_sq=%d\n",
             c.cnct_sq, c.flags, c.version, static_cast<int>(c.bandwidth), static_cast<int>(c.initial_sq));
  int32_t payload = c.payload_size;
  int32_t pmtu = core->pmtu_discovery;
  // When both sides want path MTU discovery, the payload starts at 1430. If the answer lacks the
  // flag, discovery is dropped and the server's size stands. If only the server sets the flag, the
  // larger size wins: 1000 here against 900 in the answer gives 1000, while without the flag it
  // would be 900.
  if (pmtu) {
    if (c.flags & UDP_CONNECT_PMTU) {
      payload = 1430;
    } else {
      pmtu = 0;
    }
  } else if ((c.flags & UDP_CONNECT_PMTU) && payload < core->payload_size) {
    payload = core->payload_size;
  }
  // Without an is_local_host hook names_us is 0, so no answer can be accepted.
  const int32_t names_us =
      core->env->is_local_host != nullptr && core->env->is_local_host(core->env->user, c.target_host) == 1;
  if (c.target_port != core->local_port || !names_us) {
    core_discard(core, UDP_DG_CONNECT, UDP_DISCARD_MALFORMED);
    return;
  }
  // Everything up to here worked on locals, pmtu included, so a duplicate answer leaves the
  // negotiated settings alone.
  if (core->state != UDP_SESSION_CONNECTING) return;

  core->pmtu_discovery = pmtu;
  // With redirects allowed the answer may come from another address or port than the one asked,
  // and later datagrams must go there.
  if (core->redirects_allowed) {
    core->target_port = c.source_port;
    core->peer = *from;
  }
  if (c.version < 3 || c.version > 7 || payload > UDP_PAYLOAD_MAX || payload < 1) {
    core->error = ERR_RT_ENOPROTOOPT;
    core_send_single(core, UDP_DG_RESET, from);
    udptrans_core_abort(core, ERR_RT_ENOPROTOOPT);
    return;
  }
  core->version = c.version;
  core->payload_size = payload;
  core_trace(core, 73, 20, "New datagram buffer payload size set at %d bytes\n", payload);
  // The answer's window is the size of both windows until the measurements take over; a window
  // beyond the rings could never be filled and is held to their size.
  uint32_t window = c.window;
  // An offered window of 0 becomes 1, so neither window starts out empty.
  if (window < 1) window = 1;
  if (window > UDPTRANS_WINDOW_MAX) window = UDPTRANS_WINDOW_MAX;
  core->recv_window = static_cast<int32_t>(window);
  if (core->recv_window > core->largest_recv_window) core->largest_recv_window = core->recv_window;
  core->peer_window = window;
  core->largest_peer_window = window;
  core_trace(core, 1, 16, "New connect send window size is %d\n", static_cast<int>(window));
  // The receiver must restart from the server's sequence number before hs_send_waiting_ack below,
  // which reports a position derived from it.
  core->peer_initial_sq = c.initial_sq & UDP_SEQ_MASK;
  dl_reset_receiver(core, core->peer_initial_sq);
  core->peer_rtt = UDPTRANS_RTT_FLOOR;

  const int64_t now = core_now(core);
  int64_t sample;
  // The connect's send time has to be read before the slots are cleared below. After that the
  // slots time acks, whose numbering hs_connect_step has set back to 0.
  if (core_rtt_from_slot(core, c.cnct_sq, now, &sample)) {
    core->rtt_last = sample;
    core_rtt_set_all(core, sample);
  }
  dl_window_event(core, UDPTRANS_WINDOW_EVENT_CONNECT);
  memset(core->rtt_slots, 0, sizeof core->rtt_slots);
  core_set_state(core, UDP_SESSION_WAITING_COMPLETION);
  core->send_time = now + UDPTRANS_IDLE_PERIOD;
  hs_send_waiting_ack(core);
}

// Sends the ack that asks the server to finish the handshake and arms the timer for the next one.
// Each ack takes a new ack_serial and its own timing slot, so an ack2 can be matched to the exact
// ack it answers.
void hs_send_waiting_ack(udptrans_core* core) {
  const int64_t now = core_now(core);
  udp_ack_datagram a;
  a.flags = 0;
  a.ack_sq = core->ack_serial;
  // From version 5 on the ack names the server's initial sequence number. Older versions get the
  // number before next_expected: adding the full mask wraps round to one less, so 100 becomes 99.
  a.data_sq = core->version >= 5 ? core->peer_initial_sq : udp_seq_add(core->next_expected, UDP_SEQ_MASK);
  a.rtt = static_cast<uint32_t>(core->rtt_last);
  a.win_size = static_cast<uint32_t>(core->recv_window);
  a.bandwidth = core->recv_rate;
  uint8_t dg[UDP_ACK_SIZE];
  udp_ack_encode(&a, dg);
  // The slot is filled before the send, so the time is on record before a reply can arrive.
  core_rtt_fill(core, a.ack_sq, a.data_sq, now);
  if (core_sendto(core, &core->peer, dg, UDP_ACK_SIZE, 0) > 0) {
    core_trace(core, 23, 260, "Sent a transport ack packet: ack_sq=%d data_sq=%d, rtt=%d\n", a.ack_sq,
               static_cast<int>(a.data_sq), static_cast<int>(a.rtt));
  }
  core->ack_echoed = 0;
  ++core->ack_serial;
  core_set_ack_time(core, now + core->rtt_long + 20000, __LINE__);
}

// The server's ack2 ends the wait. The round trip is sampled only if the slot still matches the
// ack_sq, but the handshake completes either way.
void hs_on_ack2_waiting(udptrans_core* core, const uint8_t* data, int32_t length) {
  udp_ack2_datagram a;
  if (udp_ack2_decode(data, length, &a) != 0) {
    core_discard(core, UDP_DG_ACK2, UDP_DISCARD_MALFORMED);
    return;
  }
  int64_t sample;
  if (core_rtt_from_slot(core, a.ack_sq, core_now(core), &sample)) udptrans_core_rtt_sample(core, sample);
  core->ack_echoed = 1;
  core->have_ack2 = 1;
  core->last_ack2_next = a.next_data_sq;
  complete(core);
}

// Finishes the handshake when no ack2 has been handled. No round trip is sampled, and have_ack2
// stays as it was. The error is cleared here because the path MTU route does not pass through
// hs_enter_connected.
void hs_complete_by_data(udptrans_core* core) {
  core->error = 0;
  complete(core);
}

// Answers the server's path MTU probes. Plain probes are echoed one by one; a probe with
// UDP_PMTU_CONF fixes the size and moves the session on to await the ack that hs_on_ack_pmtu
// handles.
void hs_on_pmtu(udptrans_core* core, const uint8_t* data, int32_t length) {
  udp_pmtu_datagram p;
  if (udp_pmtu_decode(data, length, &p) != 0) {
    core_discard(core, UDP_DG_PMTU, UDP_DISCARD_MALFORMED);
    return;
  }
  if (core->state == UDP_SESSION_CONNECTED) {
    // A late probe: the server missed the end of the exchange; an ack tells it where this side is.
    dl_send_ack(core);
    return;
  }
  // A probe can overtake the ack2. It then completes the handshake by itself, and start_pmtu moves
  // the state on so that the check below lets the same probe through.
  if (core->state == UDP_SESSION_WAITING_COMPLETION) start_pmtu(core);
  if (core->state != UDP_SESSION_PMTU_CLIENT) {
    core_discard(core, UDP_DG_PMTU, UDP_DISCARD_STATE);
    return;
  }
  core_trace(core, 22, 260, "Received a transport pmtu packet: pmtu_sq=%d, payload_size=%d, conf=%d\n", p.pmtu_sq,
             p.size, (p.flags & UDP_PMTU_CONF) != 0);
  if (p.flags == 0 || p.size > UDP_PAYLOAD_MAX || p.size < 1) {
    core_discard(core, UDP_DG_PMTU, UDP_DISCARD_MALFORMED);
    return;
  }
  // A probe that arrived shows that its size fits the path, so the payload grows to the largest
  // one seen.
  if (p.size > core->payload_size) core->payload_size = p.size;
  if ((p.flags & UDP_PMTU_CONF) == 0) {
    send_pmtu(core, UDP_PMTU_ECHO, p.pmtu_sq, p.size);
    return;
  }
  // The confirmed size replaces the running maximum even when it is smaller: after probes of 1200
  // and 1400, a confirmation of 1200 leaves 1200.
  core->payload_size = p.size;
  core_trace(core, 73, 20, "New datagram buffer payload size set at %d bytes\n", p.size);
  core->send_time = core_now(core) + core->rtt_shortest + 200000;
  core_set_state(core, UDP_SESSION_PMTU_RESULTS);
  send_pmtu(core, UDP_PMTU_ECHO | UDP_PMTU_CONF, p.pmtu_sq, p.size);
}

// Repeats the confirmation while the server's ack is outstanding. Each repeat has a new pmtu_sq
// and carries the agreed size without the echo flag, since it answers no particular probe.
void hs_pmtu_step(udptrans_core* core) {
  ++core->pmtu_sq;
  send_pmtu(core, UDP_PMTU_CONF, core->pmtu_sq, static_cast<uint16_t>(core->payload_size));
  core->send_time = core_now(core) + core->rtt_shortest + 200000;
}

// The server's ack ends the path MTU exchange and opens the session. No state is checked here, so
// the caller must pass an ack on only while that exchange is under way.
void hs_on_ack_pmtu(udptrans_core* core, const uint8_t* data, int32_t length) {
  udp_ack_datagram a;
  if (udp_ack_decode(data, length, &a) != 0) {
    core_discard(core, UDP_DG_ACK, UDP_DISCARD_MALFORMED);
    return;
  }
  core_trace(core, 22, 260, "Received a transport ack packet: ack_sq=%d data_sq=%d, rtt=%d\n", a.ack_sq,
             static_cast<int>(a.data_sq), static_cast<int>(a.rtt));
  core->peer_rtt = a.rtt;
  send_ack2(core, a.ack_sq);
  // Speed counts datagrams per second, and a reported 0 becomes 1 to avoid dividing by zero. The
  // interval is rounded up so that sending does not outrun the speed: 3000 gives 1002999 / 3000 =
  // 334.
  const uint32_t speed = a.bandwidth == 0 ? 1 : a.bandwidth;
  core->send_interval = (1000000 + speed - 1) / speed;
  core_trace(core, 72, 20, "Path MTU determination complete: max payload=%d bytes link_speed=%d bytes/sec\n",
             core->payload_size, static_cast<int>(static_cast<int64_t>(speed) * core->payload_size));
  dl_window_event(core, UDPTRANS_WINDOW_EVENT_PMTU);
  uint32_t window = a.win_size;
  if (window > UDPTRANS_WINDOW_MAX) window = UDPTRANS_WINDOW_MAX;
  core->peer_window = window;
  if (window > core->largest_peer_window) core->largest_peer_window = window;
  // From here on the steps match hs_enter_connected, apart from the bandwidth handed to
  // on_connected, so a change to one usually belongs in the other. That bandwidth is the raw value
  // from the ack and may be 0.
  core->error = 0;
  core_set_state(core, UDP_SESSION_CONNECTED);
  const int64_t now = core_now(core);
  core->ack_period = UDPTRANS_ACK_PERIOD;
  core_set_ack_time(core, now + UDPTRANS_ACK_PERIOD, __LINE__);
  core->flow_resume = now;
  core->last_report = now;
  if (core->rate.on_connected != nullptr) core->rate.on_connected(core->rate.user, core, a.bandwidth);
  core_signal(core);
  core_wake(core);
}

// Points the connect at another port on the same host; the next hs_connect_step uses it.
// connects_sent is not reset, so a redirect grants no extra attempts.
void hs_on_redirect(udptrans_core* core, const uint8_t* data, int32_t length) {
  if (core->state != UDP_SESSION_CONNECTING && core->state != UDP_SESSION_PMTU_CLIENT &&
      core->state != UDP_SESSION_PMTU_RESULTS) {
    core_discard(core, UDP_DG_REDIRECT, UDP_DISCARD_STATE);
    return;
  }
  udp_redirect_datagram r;
  // The redirect must name the port currently being tried. After a move from 1434 to 5000, a
  // repeat that still names 1434 no longer matches and is discarded.
  if (udp_redirect_decode(data, length, &r) != 0 || r.original_tgt_port != core->target_port ||
      !core->redirects_allowed) {
    core_discard(core, UDP_DG_REDIRECT, UDP_DISCARD_MALFORMED);
    return;
  }
  core_trace(core, 22, 260, "Received a transport redirect packet: cnct_sq=%d, redirected_port=%d, original_tgt_port=%d\n",
             r.cnct_sq, r.redirected_port, r.original_tgt_port);
  core->target_port = r.redirected_port;
  udptrans_address_set_port(&core->peer, r.redirected_port);
  int64_t sample;
  if (core_rtt_from_slot(core, r.cnct_sq, core_now(core), &sample)) core_rtt_set_all(core, sample);
  core->recv_window = UDPTRANS_WINDOW_CONNECT;
  core_wake(core);
}

// A keepalive is a single byte, the datagram type, and is answered with one of the same kind.
void hs_on_keepalive(udptrans_core* core, int32_t length) {
  if (core->state == UDP_SESSION_IDLE || core->state == UDP_SESSION_ACCEPTING) {
    core_discard(core, UDP_DG_KEEPALIVE, UDP_DISCARD_STATE);
    return;
  }
  if (length != 1) {
    core_discard(core, UDP_DG_KEEPALIVE, UDP_DISCARD_MALFORMED);
    return;
  }
  core_trace(core, 22, 260, "Received a transport keepalive packet\n");
  core_send_single(core, UDP_DG_KEEPALIVE, &core->peer);
}

// What a shutdown means depends on how far the session has come. While connecting it is a refusal,
// before completion or when connected it is a reset by the peer, and during a local close it
// completes the close without touching the error.
void hs_on_shutdown(udptrans_core* core, int32_t length) {
  if (core->state == UDP_SESSION_IDLE || core->state == UDP_SESSION_TERMINATING) {
    core_discard(core, UDP_DG_SHUTDOWN, UDP_DISCARD_STATE);
    return;
  }
  if (length != 1) {
    core_discard(core, UDP_DG_SHUTDOWN, UDP_DISCARD_MALFORMED);
    return;
  }
  core_trace(core, 22, 260, "Received a transport shutdown packet\n");
  switch (core->state) {
    case UDP_SESSION_CONNECTING:
      core->error = ERR_RT_ECONNREFUSED;
      core_set_state(core, UDP_SESSION_TERMINATING);
      core_signal(core);
      break;
    case UDP_SESSION_WAITING_COMPLETION:
      core->error = ERR_RT_ECONNRESET;
      core_set_state(core, UDP_SESSION_TERMINATING);
      core_signal(core);
      break;
    case UDP_SESSION_CONNECTED:
      core->error = ERR_RT_ECONNRESET;
      core_set_state(core, UDP_SESSION_CLOSE_WAIT);
      // The shutdown is acknowledged, but the session stops in CLOSE_WAIT rather than terminating.
      // Further shutdowns arriving there fall to the default case and get no answer.
      core_send_single(core, UDP_DG_SHUTDOWN, &core->peer);
      break;
    // The local close was still waiting for data to drain, so no shutdown has been sent yet and
    // one goes out now. In CLOSING hs_closing_step has already sent one, so none is needed.
    case UDP_SESSION_CLOSE_PENDING:
      core_set_state(core, UDP_SESSION_TERMINATING);
      core_send_single(core, UDP_DG_SHUTDOWN, &core->peer);
      core_signal(core);
      break;
    case UDP_SESSION_CLOSING:
      core_set_state(core, UDP_SESSION_TERMINATING);
      core_signal(core);
      break;
    default:
      break;
  }
}

void hs_on_reset(udptrans_core* core, int32_t length) {
  if (core->state == UDP_SESSION_IDLE || core->state == UDP_SESSION_ACCEPTING) {
    core_discard(core, UDP_DG_RESET, UDP_DISCARD_STATE);
    return;
  }
  if (length != 1) {
    core_discard(core, UDP_DG_RESET, UDP_DISCARD_MALFORMED);
    return;
  }
  core_trace(core, 22, 260, "Received a transport reset packet\n");
  if (core->state == UDP_SESSION_TERMINATING) return;
  // The error is chosen before the state can change. A connected session then moves to CLOSE_WAIT
  // first, so the abort no longer finds it connected.
  const int32_t error = core->state == UDP_SESSION_CONNECTING ? ERR_RT_ECONNREFUSED : ERR_RT_ECONNRESET;
  if (core->state == UDP_SESSION_CONNECTED) core_set_state(core, UDP_SESSION_CLOSE_WAIT);
  udptrans_core_abort(core, error);
}

// Drives a local close. A pending close holds back until nothing is queued or unacknowledged,
// unless discard_on_close is set, and then shutdowns are sent until the peer answers or the
// attempts run out.
void hs_closing_step(udptrans_core* core) {
  const int64_t now = core_now(core);
  if (core->state == UDP_SESSION_CLOSE_PENDING) {
    if (!core->discard_on_close && (core->send_length > 0 || core->unacked > 0)) return;
    core_set_state(core, UDP_SESSION_CLOSING);
  }
  // With close_attempts at 3, three calls each send a shutdown and the fourth gives up with a
  // timeout. The far future send time keeps the send timer from coming due again.
  if (core->close_attempts <= 0) {
    core->error = ERR_RT_ETIMEDOUT;
    core_set_state(core, UDP_SESSION_TERMINATING);
    core->send_time = UDPTRANS_FAR_FUTURE;
    core_signal(core);
    return;
  }
  --core->close_attempts;
  core_send_single(core, UDP_DG_SHUTDOWN, &core->peer);
  core->send_time = now + core->peer_rtt + 20000;
}
