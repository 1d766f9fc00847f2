// Reliable delivery: the sender's queue, ring and retransmissions, the receiver's window and in-order
// delivery, acks, ack2s, naks, the receive window size and the receive-rate measurement.

#include <cstring>

#include "engine/platform/err_numbers.h"
#include "engine/transports/udptrans_core_internal.h"

namespace {

constexpr int64_t UDPTRANS_PACING_CREDIT = 10000;

int64_t max64(int64_t a, int64_t b) { return a > b ? a : b; }

// The pause after which unacknowledged data is probed with the newest datagram: a round trip and the
// ack allowance (20 ms), or the send interval when that is longer. The round trip is the longer of the
// peer's and this side's shortest: until it has measured one, a peer reports the floor of its
// estimate, and on a longer path the newest datagram then went out again every 40 ms before its ack
// could come (a connection's connect; a measurement burst's last datagram, which a receiver timing the
// burst takes for the burst ending late).
int64_t resume_delay(const udptrans_core* core) {
  return max64(max64(core->peer_rtt, core->rtt_shortest) + 20000, core->send_interval);
}

// The flow window: the peer's window, held below the retransmission ring's size.
int32_t flow_window(const udptrans_core* core) {
  const uint32_t limit = UDPTRANS_RING_SLOTS - 1;
  return static_cast<int32_t>(core->peer_window < limit ? core->peer_window : limit);
}

udptrans_dgb* unacked_at(const udptrans_core* core, int32_t offset) {
  return core->retrans[(core->retrans_head + offset) % UDPTRANS_RING_SLOTS];
}

void send_ack2(udptrans_core* core, uint16_t ack_sq) {
  udp_ack2_datagram a{ack_sq, core->next_seq};
  uint8_t dg[UDP_ACK2_SIZE];
  udp_ack2_encode(&a, dg);
  if (core_sendto(core, &core->peer, dg, UDP_ACK2_SIZE, 0) > 0) {
    core_trace(core, 23, 260, "Sent a transport ack2 packet: ack_sq=%d, next_data_sq=%d, unacked_count=%d\n", a.ack_sq,
               static_cast<int>(a.next_data_sq), core->unacked);
  }
}

// Sends the datagram again. 1 sent, 0 the socket is full (it becomes the pending resend), -1 the session
// ended (or the datagram used up its transmissions, which ends it).
int32_t retransmit(udptrans_core* core, udptrans_dgb* dgb, int32_t loss) {
  const uint32_t seq = udp_get32(dgb->data);
  if (dgb->budget <= 0) {
    core_trace(core, 61, UDPTRANS_TRACE_ALL,
               "Single packet retransmission count exceeded for packet seq %d: aborting the UDP transport session\n",
               static_cast<int>(seq));
    udptrans_core_abort(core, ERR_RT_ECONNABORTED);
    return -1;
  }
  const int32_t rv = core_sendto(core, &core->peer, dgb->data, dgb->length, CORE_SEND_DEFER | CORE_SEND_HELD);
  if (rv == CORE_SEND_FULL) {
    core->pending_resend = 1;
    core->pending_seq = seq;
    return 0;
  }
  if (rv < 0 && core->aborted) return -1;
  --dgb->budget;
  dgb->resent_us = core_now(core);
  ++core->stats.datagrams_retransmitted;
  core->stats.bytes_retransmitted += static_cast<uint64_t>(dgb->length);
  if (core_tracing(core, 8)) {
    core_trace(core, 29, 8, "Resent a %s packet %d->%d: sq=%d len=%d\n", udptrans_datagram_name(dgb->data[4]),
               dgb->data[6], dgb->data[7], static_cast<int>(seq), dgb->length);
  }
  if (core->rate.on_retransmit != nullptr) core->rate.on_retransmit(core->rate.user, core, seq, loss);
  return 1;
}

// A retransmission that repairs a loss paces like a new datagram.
void after_loss_resend(udptrans_core* core, int64_t now) {
  core_pace_next(core);
  core->flow_resume = now + resume_delay(core);
}

// Sends the head of the send queue. 1 sent, 0 the step ends (full socket or the session ended).
int32_t send_new(udptrans_core* core, int64_t now) {
  udptrans_dgb* dgb = core->send_head;
  const uint32_t seq = core->next_seq;
  udp_put32(dgb->data, seq);
  dgb->data[5] = core->rate.flags != nullptr ? core->rate.flags(core->rate.user, core, seq) : 0;
  dgb->budget = UDPTRANS_TRANSMISSIONS;
  const int32_t rv = core_sendto(core, &core->peer, dgb->data, dgb->length, CORE_SEND_DEFER | CORE_SEND_HELD);
  if (rv == CORE_SEND_FULL) {
    core->socket_full = 1;
    if (core->send_time < now + 1000) core->send_time = now + 1000;
    return 0;
  }
  if (rv < 0 && core->aborted) return 0;
  // Sent, or refused as too long for the path: either way it now holds its number and the ring
  // repairs it like any lost datagram.
  core->socket_full = 0;
  --dgb->budget;
  core->next_seq = udp_seq_add(seq, 1);
  core->send_head = dgb->next;
  if (core->send_head == nullptr) core->send_tail = nullptr;
  if (core->send_head != nullptr) __builtin_prefetch(core->send_head, 1);  // queued long ago, goes next
  dgb->next = nullptr;
  --core->send_length;
  ++core->stats.datagrams_sent;
  core->stats.bytes_sent += static_cast<uint64_t>(dgb->length);
  core->retrans[(core->retrans_head + core->unacked) % UDPTRANS_RING_SLOTS] = dgb;
  ++core->unacked;
  if (core_tracing(core, 264)) {
    core_trace(core, 28, 264, "Sent a %s packet %d->%d: sq=%d, len=%d, unacked_count=%d\n",
               udptrans_datagram_name(dgb->data[4]), dgb->data[6], dgb->data[7], static_cast<int>(seq), dgb->length,
               core->unacked);
  }
  if (core->rate.on_send != nullptr) core->rate.on_send(core->rate.user, core, seq);
  conn_on_first_send(core, dgb);
  core->flow_resume = now + resume_delay(core);
  core_pace_next(core);
  return 1;
}

// Takes the next number of the oldest loss report. 1 a number (in *seq, still unacknowledged), 0 none.
// A number resent less than one and a half round trips ago is passed over: the nak that names it was
// sent before that resend could arrive (when the resend is lost too, a later nak names it again). The
// round trip is the longer of the shortest and the peer's average, and half of it again covers a
// queue that grew since: behind a full bottleneck every nak repeat would otherwise resend what is
// still queued. With nothing new left to send (a transfer's end) no queue grows and what is still
// missing is all that is left: a number is passed over for a round trip and 5 ms only. A peer repeats
// a nak a round trip and 10 ms after the one before, so the repeat that names a lost repair comes just
// past a round trip; half a round trip more passed it over and left the transfer's end to wait for
// the repeat after it.
int32_t next_reported_loss(udptrans_core* core, int64_t now, uint32_t* seq) {
  const int64_t rtt = max64(core->rtt_shortest, core->peer_rtt);
  const int64_t fresh = core->send_length > 0 ? rtt + rtt / 2 : rtt + 5000;
  while (core->report_count > 0) {
    udptrans_loss_report* r = &core->reports[core->report_head];
    while (r->position < r->runs) {
      const uint32_t span = udp_seq_diff(r->last[r->position], r->first[r->position]);
      if (r->offset > span) {
        ++r->position;
        r->offset = 0;
        continue;
      }
      const uint32_t s = udp_seq_add(r->first[r->position], r->offset);
      const int32_t d = udp_seq_distance(s, core->oldest_unacked);
      if (d < 0) {
        // Acknowledged since the report came: skip to the oldest unacknowledged number in one go.
        r->offset += static_cast<uint32_t>(-d);
        continue;
      }
      if (d >= core->unacked) {
        // Nothing of this report is outstanding any more.
        r->position = r->runs;
        break;
      }
      ++r->offset;
      const udptrans_dgb* dgb = unacked_at(core, d);
      if (dgb->resent_us != 0 && now - dgb->resent_us < fresh) continue;
      *seq = s;
      return 1;
    }
    core->report_head = (core->report_head + 1) % UDPTRANS_LOSS_REPORTS;
    --core->report_count;
  }
  return 0;
}

// One datagram of a sending step. 1 the step may go on, 0 it ends.
int32_t send_one(udptrans_core* core, int64_t now) {
  if (core->pending_resend) {
    const int32_t d = udp_seq_distance(core->pending_seq, core->oldest_unacked);
    core->pending_resend = 0;
    if (d >= 0 && d < core->unacked) {
      const int32_t rv = retransmit(core, unacked_at(core, d), 1);
      if (rv <= 0) return 0;
      after_loss_resend(core, now);
      return 1;
    }
  }
  uint32_t lost;
  if (next_reported_loss(core, now, &lost)) {
    const int32_t rv = retransmit(core, unacked_at(core, udp_seq_distance(lost, core->oldest_unacked)), 1);
    if (rv <= 0) return 0;
    after_loss_resend(core, now);
    return 1;
  }
  if (core->unacked >= flow_window(core)) {
    if (core->rate.on_idle != nullptr) core->rate.on_idle(core->rate.user, core);
    if (!core->stalled) {
      core_trace(core, 40, 32784, "The send flow window of %d is full, next_send_sq=%d, unacked_count=%d\n",
                 flow_window(core), static_cast<int>(core->next_seq), core->unacked);
      core->stalled = 1;
      ++core->stats.stalls;
      core->stall_start = now;
    } else if (now >= core->flow_resume) {
      if (core->peer_blocked) {
        core_trace(core, 40, 32784,
                   "The send flow window of %d is still full - receiver unable to accept more data, next_send_sq=%d, "
                   "unacked_count=%d\n",
                   flow_window(core), static_cast<int>(core->next_seq), core->unacked);
      } else if (retransmit(core, unacked_at(core, core->unacked - 1), 0) < 0) {
        return 0;
      }
    }
    core->send_time = core->flow_resume = now + resume_delay(core);
    return 0;
  }
  const int32_t hold = core->rate.hold != nullptr && core->rate.hold(core->rate.user, core);
  if (core->unacked == 0 || now < core->flow_resume || (core->send_length > 0 && !core->stalled && !hold)) {
    if (core->send_length > 0 && !hold) return send_new(core, now);
    if (core->rate.on_idle != nullptr) core->rate.on_idle(core->rate.user, core);
    if (!core->queue_empty_traced) core_trace(core, 41, 4104, "The send queue is empty\n");
    core->queue_empty_traced = 1;
    core->send_time = core->unacked > 0 ? now + resume_delay(core) : now + UDPTRANS_IDLE_PERIOD;
    return 0;
  }
  // Data is outstanding, nothing new may go and a round trip has passed: probe with the newest
  // datagram. This is the only retransmission timer: a lost tail is found through the probe and the
  // nak it provokes.
  if (retransmit(core, unacked_at(core, core->unacked - 1), 0) < 0) return 0;
  core->send_time = core->flow_resume = now + resume_delay(core);
  return 0;
}

// The computed window C of the receive window rules.
int64_t computed_window(const udptrans_core* core) {
  const int64_t rate = core->recv_rate != 0 ? core->recv_rate : 4000;
  const int64_t floor_rate = core->largest_send_interval > 0 ? 1000000 / core->largest_send_interval : 0;
  const int64_t m = rate > floor_rate ? rate : floor_rate;
  const int64_t rtt = core->rtt_shortest > UDPTRANS_RTT_FLOOR ? core->rtt_shortest : UDPTRANS_RTT_FLOOR;
  int64_t c = ((10000 + rtt + 10000) * m * 3 + 999999) / 1000000;
  if (c == 0) c = 1;
  return c;
}

int64_t clamp64(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

void restart_rate_timing(udptrans_core* core, int64_t now) {
  core->rate_start = now;
  core->rate_count_start = core->rate_count;
}

// The receive-rate measurement step of one received sequenced datagram.
void measure_rate(udptrans_core* core, uint8_t flags, int32_t slot, uint32_t seq, int64_t now) {
  static const char* const kinds[] = {"measurement intermediate", "measurement start", "measurement stop"};
  if (flags != 0 && !core->measuring) {
    core->measuring = 1;
    core->rate_start = now;
    core->rate_count_start = core->rate_count - 1;
    core->measure_start_slot = -1;
    core->measure_stop_slot = -1;
    dl_window_event(core, UDPTRANS_WINDOW_EVENT_QUICK_BEGIN);
    core_trace(core, 62, 16,
               "Quickstart receive rate measurement interval starts with a %s packet, sequence %d, received at %lld\n",
               kinds[(flags & UDP_MEASURE_FIRST) ? 1 : ((flags & UDP_MEASURE_LAST) ? 2 : 0)], static_cast<int>(seq),
               static_cast<long long>(now));
  }
  if (core->measuring) {
    if (flags & UDP_MEASURE_FIRST) core->measure_start_slot = slot;
    if (flags & UDP_MEASURE_LAST) core->measure_stop_slot = slot;
    const int64_t elapsed = now - core->rate_start;
    const uint64_t count = core->rate_count - core->rate_count_start;
    // No time has passed for a burst that arrives within one clock tick: keep the last rate.
    if (elapsed > 0) core->recv_rate = static_cast<uint32_t>((count * 1000000 + static_cast<uint64_t>(elapsed) - 1) / static_cast<uint64_t>(elapsed));
    if (core->measure_start_slot >= 0 && core->measure_stop_slot >= 0) {
      const int32_t span = (core->measure_stop_slot - core->recv_head + UDPTRANS_RING_SLOTS) % UDPTRANS_RING_SLOTS;
      int32_t complete = span < core->held;
      for (int32_t i = 0; complete && i <= span; ++i) {
        if (core->recv[(core->recv_head + i) % UDPTRANS_RING_SLOTS] == nullptr) complete = 0;
      }
      if (complete) {
        core_trace(core, 62, 16,
                   "Quickstart receive rate measurement completes with a receive rate of %d packets/sec (%d bytes/sec),  "
                   "measurement time %d us, packet count %d\n",
                   static_cast<int>(core->recv_rate), static_cast<int>(static_cast<int64_t>(core->recv_rate) * core->payload_size),
                   static_cast<int>(elapsed), static_cast<int>(count));
        core->measuring = 0;
        core->measure_start_slot = -1;
        core->measure_stop_slot = -1;
        core->rate_sampled = 1;
        dl_window_event(core, UDPTRANS_WINDOW_EVENT_QUICK_COMPLETE);
        restart_rate_timing(core, now);
        dl_send_ack(core);
      }
    }
    return;
  }
  if (!core->rate_sampled) {
    core->rate_sampled = 1;
    restart_rate_timing(core, now);
    return;
  }
  const int64_t elapsed = now - core->rate_start;
  if (elapsed <= 10000) return;
  const uint64_t count = core->rate_count - core->rate_count_start;
  const uint32_t fresh = static_cast<uint32_t>((count * 1000000 + static_cast<uint64_t>(elapsed) - 1) / static_cast<uint64_t>(elapsed));
  core->recv_rate = core->recv_rate == 0 ? fresh : static_cast<uint32_t>((static_cast<uint64_t>(fresh) + core->recv_rate) / 2);
  dl_window_event(core, UDPTRANS_WINDOW_EVENT_NORMAL);
  core_trace(core, 62, 16,
             "Normal receive rate interval completes at with receive rate of %d packets/sec (%d bytes/sec),  measurement "
             "time %d us, packet count %d\n",
             static_cast<int>(core->recv_rate), static_cast<int>(static_cast<int64_t>(core->recv_rate) * core->payload_size),
             static_cast<int>(elapsed), static_cast<int>(count));
  restart_rate_timing(core, now);
}

void bring_ack_forward(udptrans_core* core, int64_t arrival) {
  if (core->ack_period > UDPTRANS_ACK_PERIOD) {
    core->ack_period = UDPTRANS_ACK_PERIOD;
    core->idle_ack = 0;
    core_set_ack_time(core, arrival + UDPTRANS_ACK_PERIOD, __LINE__);
  }
}

}  // namespace

void dl_window_event(udptrans_core* core, int32_t event) {
  static const char* const names[] = {"connect",    "path MTU determination complete", "quickstart measure begin",
                                      "quickstart measure complete", "normal", "idle"};
  const int64_t c = computed_window(core);
  int64_t w = core->recv_window;
  switch (event) {
    case UDPTRANS_WINDOW_EVENT_CONNECT:
      w = UDPTRANS_WINDOW_CONNECT;
      break;
    case UDPTRANS_WINDOW_EVENT_PMTU:
    case UDPTRANS_WINDOW_EVENT_QUICK_COMPLETE:
      w = clamp64(w + c, UDPTRANS_WINDOW_MIN, UDPTRANS_WINDOW_MAX);
      break;
    case UDPTRANS_WINDOW_EVENT_QUICK_BEGIN:
      w = w + 32 > UDPTRANS_WINDOW_MAX ? UDPTRANS_WINDOW_MAX : w + 32;
      break;
    case UDPTRANS_WINDOW_EVENT_NORMAL:
      if (c >= w) {
        w = c < UDPTRANS_WINDOW_MAX ? c : UDPTRANS_WINDOW_MAX;
      } else if (w - (w + 9) / 10 > c) {
        w -= (w + 9) / 10;
      }
      if (w < UDPTRANS_WINDOW_MIN) w = UDPTRANS_WINDOW_MIN;
      break;
    case UDPTRANS_WINDOW_EVENT_IDLE:
      w = w - w / 10 > c ? w - w / 10 : c;
      if (w < UDPTRANS_WINDOW_CONNECT) w = UDPTRANS_WINDOW_CONNECT;
      if (w > UDPTRANS_WINDOW_MAX) w = UDPTRANS_WINDOW_MAX;
      break;
    default:
      return;
  }
  core->recv_window = static_cast<int32_t>(w);
  if (core->recv_window > core->largest_recv_window) core->largest_recv_window = core->recv_window;
  if (static_cast<uint32_t>(core->recv_window) > core->stats.largest_receive_window) {
    core->stats.largest_receive_window = static_cast<uint32_t>(core->recv_window);
  }
  core_trace(core, 1, 16, "New %s receive window size is %d, long term avg rtt=%d, recv_bandwidth=%d\n", names[event],
             core->recv_window, static_cast<int>(core->rtt_long), static_cast<int>(core->recv_rate));
}

void dl_reset_receiver(udptrans_core* core, uint32_t peer_initial) {
  if (core->held > 0) {
    for (int32_t i = 0; i < UDPTRANS_RING_SLOTS; ++i) {
      core_dgb_release(core, core->recv[i]);
      core->recv[i] = nullptr;
    }
  }
  core->recv_head = 0;
  core->held = 0;
  core->next_expected = peer_initial & UDP_SEQ_MASK;
  core->highest = udp_seq_add(core->next_expected, UDP_SEQ_MASK);
  core->highest_at_ack = core->highest;
  core->last_acked_sq = core->highest;
  core->received_since_ack = 0;
  core->recv_rate = 0;
  core->rate_start = 0;
  core->rate_count = 0;
  core->rate_count_start = 0;
  core->rate_sampled = 0;
  core->measuring = 0;
  core->measure_start_slot = -1;
  core->measure_stop_slot = -1;
  core->nak_head = 0;
  core->nak_count = 0;
  core->have_ack2 = 0;
}

void dl_clear(udptrans_core* core) {
  core_dgb_release_chain(core, core->send_head);
  core->send_head = core->send_tail = nullptr;
  core->send_length = 0;
  for (int32_t i = 0; i < core->unacked; ++i) core_dgb_release(core, unacked_at(core, i));
  for (int32_t i = 0; i < core->unacked; ++i) core->retrans[(core->retrans_head + i) % UDPTRANS_RING_SLOTS] = nullptr;
  core->unacked = 0;
  core->retrans_head = 0;
  core->pending_resend = 0;
  core->report_count = 0;
  dl_reset_receiver(core, 0);
}

void dl_enqueue(udptrans_core* core, udptrans_dgb* head, udptrans_dgb* tail, int32_t count) {
  const int32_t was_empty = core->send_length == 0;
  for (udptrans_dgb* d = head; d != nullptr && core_tracing(core, 256); d = d->next) {
    core_trace(core, 6, 256, "Enqueing dgb=0x%llx: %d->%d on session send queue\n",
               static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(d)), d->data[6], d->data[7]);
  }
  if (core->send_tail == nullptr) {
    core->send_head = head;
  } else {
    core->send_tail->next = head;
  }
  core->send_tail = tail;
  core->send_length += count;
  const int32_t hold = core->rate.hold != nullptr && core->rate.hold(core->rate.user, core);
  if ((core->state == UDP_SESSION_CONNECTED || core->state == UDP_SESSION_CLOSE_WAIT) && !hold &&
      (was_empty || core->queue_empty_traced)) {
    core->queue_empty_traced = 0;
    core_wake(core);
  }
}

int32_t dl_queue_control(udptrans_core* core, int32_t type, int32_t src_cid, int32_t dst_cid) {
  udptrans_dgb* dgb = core_dgb_get(core);
  if (dgb == nullptr) {
    core_trace(core, 30, 8200, "No datagram buffer available to send a %s packet %d->%d\n", udptrans_datagram_name(type),
               src_cid, dst_cid);
    return -1;
  }
  udp_seq_header h{0, static_cast<uint8_t>(type), 0, static_cast<uint8_t>(src_cid), static_cast<uint8_t>(dst_cid)};
  udp_seq_header_encode(&h, dgb->data);
  dgb->length = UDP_HEADER_SIZE;
  dgb->cid = src_cid;
  dl_enqueue(core, dgb, dgb, 1);
  return 0;
}

void dl_send_step(udptrans_core* core) {
  const int64_t now = core_now(core);
  if (core->state == UDP_SESSION_CLOSING || (core->state == UDP_SESSION_CLOSE_PENDING && core->discard_on_close)) {
    hs_closing_step(core);
    return;
  }
  // A wake-up that came late is made up for, by 10 ms at most (the largest burst quantum): catching
  // up more would send above the rate for longer than any burst the settings allow.
  const int64_t credit = UDPTRANS_PACING_CREDIT;
  if (now - core->send_time > credit) core->send_time = now - credit;
  if (core->rate.on_step != nullptr) core->rate.on_step(core->rate.user, core, now);
  int64_t count = 1;
  if (core->burst_quantum > 0 && core->send_interval > 0) count = core->burst_quantum / core->send_interval + 1;
  if (core->rate.step_count != nullptr) {
    const int32_t n = core->rate.step_count(core->rate.user, core);
    if (n > 0) count = n;
  }
  if (count > UDPTRANS_RING_SLOTS) count = UDPTRANS_RING_SLOTS;
  const uint64_t before = core->stats.datagrams_sent + core->stats.datagrams_retransmitted;
  for (int64_t i = 0; i < count && !core->aborted; ++i) {
    if (!send_one(core, now)) break;
  }
  if (core->aborted) return;
  // A nak lets the repair go at once instead of waiting for the send time, but the step it brought
  // forward keeps its place in the schedule: without the pay-back every nak that came just after a
  // step gained a step, and naks at every ack tick sent 10% above the rate (a ceiling too).
  if (core->pulled_us > 0) {
    if (core->stats.datagrams_sent + core->stats.datagrams_retransmitted != before) core->send_time += core->pulled_us;
    core->pulled_us = 0;
  }
  if (core->state == UDP_SESSION_CLOSE_PENDING && core->send_length == 0 && core->unacked == 0) hs_closing_step(core);
}

void dl_send_ack(udptrans_core* core) {
  const int64_t now = core_now(core);
  core->received_since_ack = udp_seq_diff(core->highest, core->highest_at_ack);
  core->highest_at_ack = core->highest;
  int32_t blocked = 0;
  int32_t nak = 0;
  if (core->highest != core->last_acked_sq || !core->ack_echoed) {
    while (core->held > 0) {
      udptrans_dgb* head = core->recv[core->recv_head];
      if (head == nullptr) {
        nak = 1;
        break;
      }
      if (!conn_deliver(core, head)) {
        const uint32_t span = udp_seq_diff(udp_seq_add(core->highest, 1), core->next_expected);
        blocked = span >= static_cast<uint32_t>(core->recv_window);
        break;
      }
      core->recv[core->recv_head] = nullptr;
      core->recv_head = (core->recv_head + 1) % UDPTRANS_RING_SLOTS;
      core->next_expected = udp_seq_add(core->next_expected, 1);
      --core->held;
    }
  } else {
    dl_window_event(core, UDPTRANS_WINDOW_EVENT_IDLE);
  }
  udp_ack_datagram a;
  a.flags = blocked ? UDP_ACK_RECEIVER_BLOCKED : 0;
  a.ack_sq = core->ack_serial;
  a.data_sq = udp_seq_add(core->next_expected, UDP_SEQ_MASK);
  a.rtt = static_cast<uint32_t>(core->rtt_long);
  a.win_size = static_cast<uint32_t>(core->recv_window);
  a.bandwidth = core->recv_rate;
  core->last_acked_sq = a.data_sq;
  core_rtt_fill(core, a.ack_sq, a.data_sq, now);
  uint8_t dg[UDP_ACK_SIZE];
  udp_ack_encode(&a, dg);
  if (core_sendto(core, &core->peer, dg, UDP_ACK_SIZE, 0) > 0) {
    core_trace(core, 23, 260, "Sent a transport ack packet: ack_sq=%d data_sq=%d, rtt=%d\n", a.ack_sq,
               static_cast<int>(a.data_sq), static_cast<int>(a.rtt));
  }
  if (core->aborted) return;
  ++core->ack_serial;
  core->ack_echoed = 0;
  for (int32_t cid = 0; cid < core->connection_count; ++cid) {
    const int32_t s = core->connections[cid].state;
    if (s == UDP_CONN_CONNECTED || s == UDP_CONN_CLOSING || s == UDP_CONN_CLOSE_WAIT || s == UDP_CONN_CLOSED) {
      core_post(core, cid, UDPTRANS_EVENT_RECEIVE);
    }
  }
  if (core->highest == a.data_sq) {
    core->ack_period = UDPTRANS_IDLE_PERIOD;
    core->idle_ack = 1;
  } else {
    core->ack_period = UDPTRANS_ACK_PERIOD;
    core->idle_ack = 0;
  }
  core_set_ack_time(core, now + core->ack_period, __LINE__);
  if (nak) dl_send_nak(core);
}

void dl_on_sequenced(udptrans_core* core, udptrans_dgb* dgb) {
  const int64_t now = dgb->received_us;
  if (core->state == UDP_SESSION_WAITING_COMPLETION) hs_complete_by_data(core);
  if (core->idle_ack) {
    core->idle_ack = 0;
    core->ack_period = UDPTRANS_ACK_PERIOD;
    core_set_ack_time(core, now + UDPTRANS_ACK_PERIOD, __LINE__);
  }
  const uint32_t seq = udp_get32(dgb->data);
  const uint8_t flags = dgb->data[5];
  const uint32_t f = udp_seq_diff(seq, core->next_expected);
  ++core->stats.datagrams_received;
  ++core->rate_count;
  const int32_t in_window = f < static_cast<uint32_t>(core->recv_window);
  if (f >= UDP_SEQ_HALF) {
    ++core->stats.left_of_window;
    core_discard_seq(core, dgb->data, UDP_DISCARD_LEFT_OF_WINDOW);
    core_dgb_release(core, dgb);
    // The peer resends what this side has: it evidently missed an ack.
    if (core->ack_time - now > UDPTRANS_ACK_PERIOD) dl_send_ack(core);
    return;
  }
  if (!in_window && f >= UDPTRANS_RING_SLOTS) {
    ++core->stats.right_of_window;
    core_discard_seq(core, dgb->data, UDP_DISCARD_RIGHT_OF_WINDOW);
    core_dgb_release(core, dgb);
    measure_rate(core, 0, -1, seq, now);
    bring_ack_forward(core, now);
    return;
  }
  const int32_t slot = static_cast<int32_t>((static_cast<uint32_t>(core->recv_head) + f) % UDPTRANS_RING_SLOTS);
  if (core->recv[slot] != nullptr) {
    ++core->stats.duplicates;
    core_discard_seq(core, dgb->data, UDP_DISCARD_DUPLICATE);
    core_dgb_release(core, dgb);
    if (!in_window) {
      measure_rate(core, 0, -1, seq, now);
      bring_ack_forward(core, now);
    }
    return;
  }
  const uint32_t gap = udp_seq_diff(seq, core->highest);
  if (udp_seq_after(seq, core->highest)) core->highest = seq;
  core->recv[slot] = dgb;
  ++core->held;
  core->stats.bytes_received += static_cast<uint64_t>(dgb->length);
  if (core_tracing(core, 264)) {
    core_trace(core, gap == 1 ? 25 : 26, 264,
               "Received a %s packet %d<-%d: sq=%d len=%d, gap from last received=%d\n",
               udptrans_datagram_name(dgb->data[4]), dgb->data[7], dgb->data[6], static_cast<int>(seq), dgb->length,
               static_cast<int>(gap));
  }
  measure_rate(core, flags, slot, seq, now);
  if (core->aborted) return;
  if (in_window) {
    if (f + 1 == static_cast<uint32_t>(core->recv_window)) {
      core_trace(core, 19, 16, "The receive window of %d is filled\n", core->recv_window);
      dl_send_ack(core);
    }
  } else {
    bring_ack_forward(core, now);
  }
}

void dl_on_ack(udptrans_core* core, const uint8_t* data, int32_t length) {
  const int32_t state = core->state;
  const int32_t full = state == UDP_SESSION_CONNECTED || state == UDP_SESSION_CLOSE_PENDING || state == UDP_SESSION_CLOSING;
  const int32_t echo_only = state == UDP_SESSION_PMTU_CLIENT || state == UDP_SESSION_CLOSE_WAIT;
  if (!full && !echo_only) {
    core_discard(core, UDP_DG_ACK, UDP_DISCARD_STATE);
    return;
  }
  udp_ack_datagram a;
  if (udp_ack_decode(data, length, &a) != 0) {
    core_discard(core, UDP_DG_ACK, UDP_DISCARD_MALFORMED);
    return;
  }
  core_trace(core, 22, 260, "Received a transport ack packet: ack_sq=%d data_sq=%d, rtt=%d\n", a.ack_sq,
             static_cast<int>(a.data_sq), static_cast<int>(a.rtt));
  if (echo_only) {
    send_ack2(core, a.ack_sq);
    return;
  }
  const int64_t now = core_now(core);
  core->peer_blocked = (a.flags & UDP_ACK_RECEIVER_BLOCKED) != 0;
  if (core->ack_serial_seen) {
    const uint16_t step = static_cast<uint16_t>(a.ack_sq - core->last_ack_serial);
    if (step < 1 || step > 32768) return;
  }
  core->last_ack_serial = a.ack_sq;
  core->ack_serial_seen = 1;
  const uint32_t data_sq = a.data_sq & UDP_SEQ_MASK;
  if (core->rate.on_ack != nullptr) core->rate.on_ack(core->rate.user, core, data_sq, a.bandwidth);
  int32_t grew = 0;
  uint32_t window = a.win_size > UDPTRANS_WINDOW_MAX ? UDPTRANS_WINDOW_MAX : a.win_size;
  if (window != core->peer_window) {
    grew = window > core->peer_window;
    core->peer_window = window;
    if (window > core->largest_peer_window) core->largest_peer_window = window;
    if (window > core->stats.largest_peer_window) core->stats.largest_peer_window = window;
    core_trace(core, 1, 16, "New flow control send window size is %d\n", static_cast<int>(window));
  }
  send_ack2(core, a.ack_sq);
  if (core->aborted) return;
  core->peer_rtt = a.rtt;
  const int32_t d = udp_seq_distance(data_sq, core->oldest_unacked);
  const int32_t t = d >= 0 && d < core->unacked ? d + 1 : 0;
  for (int32_t i = 0; i < t; ++i) {
    udptrans_dgb* dgb = core->retrans[core->retrans_head];
    core->retrans[core->retrans_head] = nullptr;
    core->retrans_head = (core->retrans_head + 1) % UDPTRANS_RING_SLOTS;
    ++core->stats.datagrams_acknowledged;
    core->stats.bytes_acknowledged += static_cast<uint64_t>(dgb->length);
    core_dgb_release(core, dgb);
  }
  if (t > 0) {
    core->oldest_unacked = udp_seq_add(core->oldest_unacked, static_cast<uint32_t>(t));
    core->unacked -= t;
    core->peer_data_sq = data_sq;
  }
  if (core->stalled && (t > 0 || grew)) {
    core->stalled = 0;
    core->stalled_total += now - core->stall_start;
    core->flow_resume = now + resume_delay(core);
    core_trace(core, 70, 32784, "Send flow window space available: rate=%d, winsize=%d unacked=%d\n",
               static_cast<int>(a.bandwidth), flow_window(core), core->unacked);
    core_wake(core);
  }
  if (now - core->last_report >= 1000000) {
    core->last_report = now;
    if (core->rate.on_report != nullptr) core->rate.on_report(core->rate.user, core);
  }
}

void dl_on_ack2(udptrans_core* core, const uint8_t* data, int32_t length) {
  const int32_t state = core->state;
  const int32_t process = state == UDP_SESSION_CONNECTED || state == UDP_SESSION_CLOSE_PENDING;
  const int32_t inert = state >= UDP_SESSION_PMTU_SERVER && state <= UDP_SESSION_PMTU_RESULTS;
  if (!process && !inert) {
    core_discard(core, UDP_DG_ACK2, UDP_DISCARD_STATE);
    return;
  }
  udp_ack2_datagram a;
  if (udp_ack2_decode(data, length, &a) != 0) {
    core_discard(core, UDP_DG_ACK2, UDP_DISCARD_MALFORMED);
    return;
  }
  if (inert) return;
  core_trace(core, 22, 260, "Received a transport ack2 packet: ack_sq=%d, next_data_sq=%d, rtt=%d\n", a.ack_sq,
             static_cast<int>(a.next_data_sq), static_cast<int>(core->rtt_long));
  const uint32_t next = a.next_data_sq & UDP_SEQ_MASK;
  // The peer has sent nothing new since its last ack2: whatever is still missing is lost.
  if (core->have_ack2 && next == core->last_ack2_next && next != core->next_expected) dl_send_nak(core);
  core->have_ack2 = 1;
  core->last_ack2_next = next;
  int64_t sample;
  if (core_rtt_from_slot(core, a.ack_sq, core_now(core), &sample)) udptrans_core_rtt_sample(core, sample);
  if (a.ack_sq == static_cast<uint16_t>(core->ack_serial - 1)) core->ack_echoed = 1;
}

void dl_send_nak(udptrans_core* core) {
  const int64_t now = core_now(core);
  uint32_t start = core->next_expected;
  if (core->version >= 5) {
    while (core->nak_count > 0 && udp_seq_after(core->next_expected, core->naks[core->nak_head].last)) {
      core->nak_head = (core->nak_head + 1) % UDPTRANS_NAK_DESCRIPTORS;
      --core->nak_count;
    }
    if (core->nak_count > 0) {
      int64_t rate = core->recv_rate;
      if (rate == 0) {
        const int64_t elapsed = now - core->rate_start;
        const uint64_t count = core->rate_count - core->rate_count_start;
        rate = elapsed > 0 && count > 0 ? static_cast<int64_t>(count * 1000000 / static_cast<uint64_t>(elapsed)) : 100;
        if (rate == 0) rate = 100;
      }
      const int64_t rtt = core->rtt_long != 0 ? core->rtt_long : core->rtt_shortest;
      const int64_t patience = 1000000 / rate + rtt + 10000;
      if (now - core->naks[core->nak_head].sent_us < patience) {
        const int32_t newest = (core->nak_head + core->nak_count - 1) % UDPTRANS_NAK_DESCRIPTORS;
        start = udp_seq_add(core->naks[newest].last, 1);
      } else {
        core->nak_count = 0;
      }
    }
  } else {
    core->nak_count = 0;
  }
  const uint32_t end = udp_seq_diff(core->highest, core->received_since_ack);
  if (udp_seq_distance(end, start) < 0 || udp_seq_distance(start, core->next_expected) < 0) return;
  uint32_t last_offset = udp_seq_diff(end, core->next_expected);
  if (last_offset >= UDPTRANS_RING_SLOTS) last_offset = UDPTRANS_RING_SLOTS - 1;
  const int32_t max_entries = core->payload_size / 4 < UDPTRANS_NAK_ENTRIES_MAX ? core->payload_size / 4 : UDPTRANS_NAK_ENTRIES_MAX;
  uint32_t entries[UDPTRANS_NAK_ENTRIES_MAX];
  int32_t n = 0;
  uint32_t lost = 0;
  uint32_t first_lost = 0;
  uint32_t last_lost = 0;
  for (uint32_t off = udp_seq_diff(start, core->next_expected); off <= last_offset && n < max_entries; ++off) {
    if (core->recv[(core->recv_head + off) % UDPTRANS_RING_SLOTS] != nullptr) continue;
    uint32_t run_end = off;
    while (run_end + 1 <= last_offset && core->recv[(core->recv_head + run_end + 1) % UDPTRANS_RING_SLOTS] == nullptr) ++run_end;
    const uint32_t a = udp_seq_add(core->next_expected, off);
    const uint32_t b = udp_seq_add(core->next_expected, run_end);
    if (run_end == off) {
      entries[n++] = a;
    } else {
      if (n + 2 > max_entries) break;
      entries[n++] = a | UDP_NAK_RUN;
      entries[n++] = b;
    }
    if (lost == 0) first_lost = a;
    last_lost = b;
    lost += run_end - off + 1;
    off = run_end;
  }
  if (n == 0) return;
  core_trace(core, 23, 260, "Sent a transport nak packet: lost_count=%d, first_lost_sq=%d, last_lost_sq=%d\n",
             static_cast<int>(lost), static_cast<int>(first_lost), static_cast<int>(last_lost));
  if (core->nak_count == UDPTRANS_NAK_DESCRIPTORS) {
    core_trace(core, 71, 8192, "Insufficient memory (%d bytes) available for a new NAK descriptor\n",
               static_cast<int>(sizeof(udptrans_nak_descriptor)));
  } else {
    const int32_t at = (core->nak_head + core->nak_count) % UDPTRANS_NAK_DESCRIPTORS;
    core->naks[at] = udptrans_nak_descriptor{first_lost, last_lost, now};
    ++core->nak_count;
  }
  uint8_t dg[UDP_NAK_HEADER_SIZE + 4 * UDPTRANS_NAK_ENTRIES_MAX];
  const int32_t length = udp_nak_encode(entries, n, dg);
  core_sendto(core, &core->peer, dg, length, 0);
}

void dl_on_nak(udptrans_core* core, const uint8_t* data, int32_t length) {
  if (core->state < UDP_SESSION_PMTU_SERVER || core->state > UDP_SESSION_CLOSE_PENDING) {
    core_discard(core, UDP_DG_NAK, UDP_DISCARD_STATE);
    return;
  }
  int32_t n = 0;
  const int32_t max_entries = core->payload_size / 4;
  if (udp_nak_decode(data, length, max_entries, &n) != 0) {
    core_discard(core, UDP_DG_NAK, UDP_DISCARD_MALFORMED);
    return;
  }
  if (core->report_count == UDPTRANS_LOSS_REPORTS) {
    core_trace(core, 71, 8192, "Insufficient memory (%d bytes) available for a new loss report\n",
               static_cast<int>(sizeof(udptrans_loss_report)));
    return;
  }
  udptrans_loss_report* r = &core->reports[(core->report_head + core->report_count) % UDPTRANS_LOSS_REPORTS];
  r->runs = 0;
  r->position = 0;
  r->offset = 0;
  r->lost_total = 0;
  uint32_t first_named = 0;
  uint32_t last_named = 0;
  for (int32_t i = 0; i < n; ++i) {
    const uint32_t entry = udp_get32(data + UDP_NAK_HEADER_SIZE + 4 * i);
    const uint32_t a = entry & UDP_SEQ_MASK;
    uint32_t b = a;
    if (entry & UDP_NAK_RUN) b = udp_get32(data + UDP_NAK_HEADER_SIZE + 4 * ++i) & UDP_SEQ_MASK;
    if (r->lost_total == 0) first_named = a;
    last_named = b;
    r->lost_total += udp_seq_diff(b, a) + 1;
    // Clip the run to what is outstanding: numbers already acknowledged or never sent are not losses,
    // and a forged run of a billion numbers costs no more than the ring holds.
    const int64_t da = udp_seq_distance(a, core->oldest_unacked);
    const int64_t db = da + udp_seq_diff(b, a);
    const int64_t lo = da > 0 ? da : 0;
    const int64_t hi = db < core->unacked - 1 ? db : core->unacked - 1;
    if (lo > hi) continue;
    r->first[r->runs] = udp_seq_add(core->oldest_unacked, static_cast<uint32_t>(lo));
    r->last[r->runs] = udp_seq_add(core->oldest_unacked, static_cast<uint32_t>(hi));
    ++r->runs;
  }
  core_trace(core, 22, 260, "Received a transport nak packet: lost_count=%d, first_lost_sq=%d, last_lost_sq=%d\n",
             static_cast<int>(r->lost_total), static_cast<int>(first_named), static_cast<int>(last_named));
  if (r->runs == 0) return;
  // A report that restates losses already queued replaces them all.
  for (int32_t i = 0; i < core->report_count; ++i) {
    const udptrans_loss_report* q = &core->reports[(core->report_head + i) % UDPTRANS_LOSS_REPORTS];
    if (q->runs > 0 && !udp_seq_after(r->first[0], q->last[q->runs - 1])) {
      const udptrans_loss_report copy = *r;
      core->report_head = 0;
      core->report_count = 0;
      core->reports[0] = copy;
      r = &core->reports[0];
      break;
    }
  }
  ++core->report_count;
  const int64_t now = core_now(core);
  if (core->send_time - now > core->burst_quantum) {
    // Behind the pacer the step brought forward keeps its place (paid back after it). With nothing new
    // to send, or the flow window full, the send time is the probe's timer and owed to no schedule:
    // paid back, the naks of a transfer's last round trip pushed the probe for a lost last datagram
    // half a second out.
    if (core->send_length > 0 && !core->stalled) core->pulled_us += core->send_time - now;
    core->send_time = now;
  }
  if (core->env->wake != nullptr) core->env->wake(core->env->user);
}
