// Send-rate capture (udptrans_rate.h): rate limits, rate capture intervals, measurement bursts,
// probes, evaluations, send statistics and the tickle threshold.
#include "engine/transports/udptrans_rate.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "engine/transports/udptrans_core_internal.h"

namespace {

const udptrans_rate_row kTable[3] = {
    {1.03, 8, 0.91, 0.8, 0.9, 0.01, 0.95},
    {1.04, 4, 0.93, 0.75, 0.85, 0.02, 0.925},
    {1.05, 2, 0.94, 0.7, 0.8, 0.03, 0.9},
};

constexpr int64_t kLargestDefault = 200000;
constexpr int64_t kIntervalStep = 100000;
constexpr int32_t kSpecialSize = 32;
constexpr int64_t kRoundTripFloor = 20000;
// The received-rate check: how long reports must stay below the sent rate, the span of sending each
// is held against, and how often the datagrams sent are sampled.
constexpr int64_t kStaysUs = 10000;
constexpr int64_t kStaysMildUs = 30000;
constexpr int64_t kSentWindowUs = 20000;
constexpr int64_t kSampleUs = 5000;
// How long past a round trip a step of the start is kept while reports stay between it and the step
// before it (a receiver's window of 100 ms, reported until the next one is complete).
constexpr int64_t kRisePatienceUs = 200000;
// A step of the start doubles only when the receiver took in this share of what was sent (the loss
// explained taken off); a report between the acceptable ratio and it has found the path.
constexpr double kRiseFull = 0.95;
// The step of the start past the measured rate.
constexpr double kRiseBeyond = 1.1;
// A standing queue on the path: the peer's round trip (which includes the bottleneck's queue) this far
// above the shortest, at least kQueueUs.
constexpr int64_t kQueueUs = 10000;
constexpr int64_t kQueueShare = 8;
constexpr int64_t kRttLowSpanUs = 2000000;


const udptrans_rate_row& row(const udptrans_rate* rate) { return kTable[rate->aggressiveness]; }

int64_t bytes_per_second(const udptrans_core* core, int64_t interval) {
  return interval > 0 ? 1000000 / interval * core->payload_size : 0;
}

// The send interval of the link speed the server reported (rounded up: never faster), 0 none.
int64_t link_interval(const udptrans_rate* rate) {
  return rate->link_speed > 0 ? (1000000 + rate->link_speed - 1) / rate->link_speed : 0;
}

int64_t clamp_interval(const udptrans_rate* rate, int64_t interval) {
  if (interval < rate->smallest) interval = rate->smallest;
  if (interval > rate->largest) interval = rate->largest;
  return interval;
}

void trace_capture(udptrans_core* core, const char* format, ...) __attribute__((format(printf, 2, 3)));
void trace_capture(udptrans_core* core, const char* format, ...) {
  if ((core->trace_mask & 16) == 0 || core->env->trace == nullptr) return;
  char line[512];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  core->env->trace(core->env->user, 2, 16, line);
}

const char* kind_name(const udptrans_rate_interval* ri) {
  if (ri->flags & UDPTRANS_RI_SPECIAL) return "measurement";
  if (ri->flags & UDPTRANS_RI_PROBE) return "probe";
  return "regular";
}

int32_t suppression_for(const udptrans_rate* rate) {
  const int64_t periods = rate->interval_length / kIntervalStep;
  const int32_t count = static_cast<int32_t>(row(rate).suppression_base / (periods > 0 ? periods : 1));
  return count < 1 ? 1 : count;
}

void start_interval(udptrans_rate* rate, udptrans_core* core);

// The round trip the received-rate check waits for: the receiver's own estimate (the acks' rtt, which
// includes the queue in front of it) or this side's shortest, whichever is longer.
int64_t round_trip(const udptrans_core* core) {
  int64_t rtt = core->peer_rtt > core->rtt_shortest ? core->peer_rtt : core->rtt_shortest;
  return rtt > kRoundTripFloor ? rtt : kRoundTripFloor;
}

// The peer's round trip shows a queue standing in front of the bottleneck: the path takes no more than
// is sent now, and a probe would only lengthen the queue until it drops (the designed evaluation
// passes a probe up to the acceptable ratio above the path, and the queue hides it until it is full).
// The round trip is held against the lowest the peer reported over the last two spans of
// kRttLowSpanUs, not against the handshake's: a loaded peer or sender answers late all the time, and
// a queue that stands that long is taken for the path's own delay (probes then run as designed).
int32_t queue_stands(const udptrans_rate* rate, const udptrans_core* core) {
  int64_t low = rate->rtt_low_now;
  if (rate->rtt_low_before > 0 && (low == 0 || rate->rtt_low_before < low)) low = rate->rtt_low_before;
  if (low == 0) return 0;
  if (low < kRoundTripFloor) low = kRoundTripFloor;
  const int64_t margin = low / kQueueShare > kQueueUs ? low / kQueueShare : kQueueUs;
  return core->peer_rtt > low + margin;
}

// Notes the peer's latest round trip for queue_stands.
void note_peer_rtt(udptrans_rate* rate, const udptrans_core* core, int64_t now) {
  if (core->peer_rtt <= 0) return;
  if (now - rate->rtt_low_at >= kRttLowSpanUs) {
    rate->rtt_low_before = rate->rtt_low_now;
    rate->rtt_low_now = 0;
    rate->rtt_low_at = now;
  }
  if (rate->rtt_low_now == 0 || core->peer_rtt < rate->rtt_low_now) rate->rtt_low_now = core->peer_rtt;
}

// Lifts the measurement hold and starts the next interval in place of the one held back.
void release_hold(udptrans_rate* rate, udptrans_core* core) {
  if (!rate->hold) return;
  rate->hold = 0;
  start_interval(rate, core);
  core_wake(core);
}

// Nothing is outstanding but what was acknowledged, or only the few datagrams that the interval in
// place of a postponed measurement sent (a connection's connect, the first bytes of a write): those
// went out just before the burst and arrive ahead of it, so the receiver's timing of the burst, which
// begins at its first flagged datagram, is not disturbed by them, and their acks come with the burst's.
int32_t measurement_may_start(const udptrans_rate* rate, const udptrans_core* core) {
  if (core->unacked == 0 || (rate->have_acked && udp_seq_add(rate->acked_through, 1) == core->next_seq)) return 1;
  // A restart after a loss: only datagrams of this measurement's bursts are outstanding, and those
  // arrived but for the lost ones, whose repairs went out first.
  if (rate->restarting && udp_seq_distance(core->oldest_unacked, rate->measure_seq) >= 0) return 1;
  if (!rate->postponed) return 0;
  const uint32_t since = udp_seq_diff(core->next_seq, rate->postponed_seq);
  return since < static_cast<uint32_t>(rate->special_size) && static_cast<uint32_t>(core->unacked) <= since;
}

void start_interval(udptrans_rate* rate, udptrans_core* core) {
  udptrans_rate_interval* ri = &rate->intervals[rate->current];
  memset(ri, 0, sizeof *ri);
  ri->start_us = core_now(core);
  ri->flags = UDPTRANS_RI_ACTIVE;
  ri->start_seq = core->next_seq;
  ri->send_interval = rate->send_interval;
  rate->started = 1;
  if (rate->hold) return;
  const udptrans_rate_row& r = row(rate);
  if (rate->rise_target > 0) ri->flags |= UDPTRANS_RI_RISING;
  if (rate->regular && rate->rise_target == 0 && rate->index % static_cast<uint32_t>(rate->probe_period) == 0) {
    if (rate->suppression >= 1) {
      --rate->suppression;
      trace_capture(core,
                    "SR capture: The next rate probe will be suppressed, there are still %d probe intervals left "
                    "for settling\n",
                    rate->suppression);
    } else if (rate->probe_outstanding) {
      trace_capture(core, "SR capture: The next rate probe will be suppressed, there are no results from the last "
                          "probe yet\n");
    } else if (queue_stands(rate, core)) {
      trace_capture(core,
                    "SR capture: The next rate probe will be suppressed, the round trip of %d microseconds shows a "
                    "queue on the path\n",
                    static_cast<int>(core->peer_rtt));
    } else {
      int64_t candidate = static_cast<int64_t>(std::floor(static_cast<double>(rate->send_interval) / r.probe_step));
      if (candidate < rate->smallest) candidate = rate->smallest;
      if (candidate < rate->send_interval) {
        if (1000000 / candidate - 1000000 / rate->send_interval < 1) {
          candidate = 1000000 / (1000000 / rate->send_interval + 1);
          if (candidate < 1) candidate = 1;
        }
        ri->flags |= UDPTRANS_RI_PROBE;
        ri->send_interval = candidate;
        if (candidate < rate->smallest_probe) rate->smallest_probe = candidate;
        rate->probe_outstanding = 1;
      } else {
        trace_capture(core, "SR capture: The next rate probe will be suppressed, we are already sending at the "
                            "maximum rate\n");
      }
    }
  }
  const int32_t measuring = !rate->regular;
  if (measuring) {
    if (core->send_length < rate->special_size) {
      if (!rate->postponed) {
        rate->postponed = 1;
        rate->postponed_seq = core->next_seq;
      }
      trace_capture(core,
                    "SR capture: The special rate measurement interval of %d packets postponed: insufficient queued "
                    "data available\n",
                    rate->special_size);
    } else if (measurement_may_start(rate, core)) {
      rate->postponed = 0;
      if (rate->special_size == kSpecialSize) {  // a new measurement
        rate->confirmed_count = 0;
        rate->measure_seq = core->next_seq;
      }
      rate->restarting = 0;
      ri->flags |= UDPTRANS_RI_SPECIAL;
      ri->send_interval = rate->smallest;
      trace_capture(core,
                    "SR capture: The next interval will be a special rate measurement interval of %d packets at a "
                    "maximum rate of %d bytes/second\n",
                    rate->special_size, static_cast<int>(bytes_per_second(core, rate->smallest)));
    } else {
      rate->hold = 1;
      trace_capture(core,
                    "SR capture: Delaying start of measurement rate capture interval %d - awaiting completion of "
                    "outstanding activity\n",
                    rate->current);
      return;
    }
  }
  if ((ri->flags & UDPTRANS_RI_SPECIAL) || measuring) {
    ri->planned = rate->special_size;
  } else {
    int64_t count = rate->interval_length / ri->send_interval;
    while (count < 100 && rate->interval_length <= 900000) {
      rate->interval_length += kIntervalStep;
      count = rate->interval_length / ri->send_interval;
    }
    if (count >= 200) {
      while (rate->interval_length > kIntervalStep && (rate->interval_length - kIntervalStep) / ri->send_interval >= 100) {
        rate->interval_length -= kIntervalStep;
      }
      count = rate->interval_length / ri->send_interval;
    }
    rate->probe_period = rate->interval_length > kIntervalStep ? 2 : 5;
    ri->planned = static_cast<int32_t>(count < 1 ? 1 : count);
  }
  ri->remaining = ri->planned;
  core->send_interval = ri->send_interval;
  core->send_interval_ns = ri->send_interval == rate->smallest ? rate->smallest_ns : 0;
  ++rate->index;
  trace_capture(core,
                "SR capture: Starting %s rate capture interval %d at seq %d, packet send count is %d, interval length "
                "is %d microseconds\n",
                kind_name(ri), rate->current, static_cast<int>(ri->start_seq), ri->planned,
                static_cast<int>(rate->interval_length));
  trace_capture(core,
                "SR capture: For this send rate interval the send interval will be %lld which is approximately %ld "
                "bytes/second\n",
                static_cast<long long>(ri->send_interval), static_cast<long>(bytes_per_second(core, ri->send_interval)));
}

// The actual send rate of an interval in datagrams per second; the planned rate when it took no time.
double actual_rate(const udptrans_rate_interval* ri) {
  const int64_t elapsed = ri->end_us - ri->start_us;
  if (elapsed <= 0) return 1000000.0 / static_cast<double>(ri->send_interval);
  return static_cast<double>(ri->planned + ri->retransmissions) * 1000000.0 / static_cast<double>(elapsed);
}

// Lengthens the send interval by the decrease divisor (never past the largest) unless it is already
// longer; reason is the bracketed text of the trace line.
void decrease(udptrans_rate* rate, udptrans_core* core, const udptrans_rate_interval* ri, const char* reason) {
  int64_t candidate = static_cast<int64_t>(std::ceil(static_cast<double>(ri->send_interval) / row(rate).decrease_divisor));
  if (candidate > rate->largest) candidate = rate->largest;
  if (rate->send_interval < candidate) {
    rate->send_interval = candidate;
    if (rate->suppression < 1) rate->suppression = suppression_for(rate);
    trace_capture(core,
                  "SR capture: Decreasing the send rate to %ld bytes/second, (%s) - the next %d probe attempts will be "
                  "suppressed\n",
                  static_cast<long>(bytes_per_second(core, candidate)), reason, rate->suppression);
  } else {
    trace_capture(core, "SR capture: The send rate will remain at %ld bytes/second (interval rate was %ld bytes/second) - %s\n",
                  static_cast<long>(bytes_per_second(core, rate->send_interval)),
                  static_cast<long>(bytes_per_second(core, ri->send_interval)),
                  "the rate has already been reduced below the interval send rate");
  }
}

// Sets the pacer to the adopted interval at once (the exact ceiling interval at the smallest).
void pace_now(const udptrans_rate* rate, udptrans_core* core) {
  core->send_interval = rate->send_interval;
  core->send_interval_ns = rate->send_interval == rate->smallest ? rate->smallest_ns : 0;
}

// A burst of the current measurement had count datagrams acknowledged in order within us of its
// start; the fastest such reading is what the measurement confirmed.
void note_confirmed(udptrans_rate* rate, int32_t count, int64_t us) {
  if (count <= 0 || us <= 0) return;
  if (rate->confirmed_count == 0 ||
      static_cast<int64_t>(count) * rate->confirmed_us > static_cast<int64_t>(rate->confirmed_count) * us) {
    rate->confirmed_count = count;
    rate->confirmed_us = us;
  }
}

// After a measurement chose rate->send_interval: the start rises to it from twice what the bursts
// confirmed (see udptrans_rate.h).
void start_rise(udptrans_rate* rate, udptrans_core* core, const udptrans_rate_interval* burst) {
  rate->rise_target = 0;
  const int64_t now = core_now(core);
  note_confirmed(rate, burst->planned, now - burst->start_us);
  int64_t interval = rate->largest;
  if (rate->confirmed_count > 0) {
    interval = static_cast<int64_t>(
        std::ceil(static_cast<double>(rate->confirmed_us) / (2.0 * rate->confirmed_count)));
  }
  interval = clamp_interval(rate, interval);
  rate->rise_target = rate->send_interval;
  rate->rise_beyond = 0;
  rate->rise_from = interval * 2;  // what the bursts confirmed
  rate->rise_step_at = now;
  rate->rise_received = 0;
  // A reading below what the bursts' own acks confirmed was timed wrong (a receiver that timed the
  // burst to a late copy of its lost last datagram): it says nothing of the path, so the start rises
  // from twice the confirmed rate as after a reading far above the path, until a step is taken in
  // only in part (or to a link speed the server reported). The receiver goes on reporting that
  // reading until its next window: it stands for the step before.
  if (rate->send_interval > rate->rise_from) {
    const int64_t link = link_interval(rate);
    rate->rise_target = clamp_interval(rate, link);
    rate->rise_from = rate->send_interval;
    rate->send_interval = interval;
    trace_capture(core,
                  "SR capture: The measured rate is below what the measurement burst confirmed; starting at %ld "
                  "bytes/second, twice that, rising while the receiver confirms each step\n",
                  static_cast<long>(bytes_per_second(core, interval)));
    return;
  }
  // A burst read below twice what it confirmed (stretched by a loaded machine, or timed by a receiver
  // that counted a late copy of its last datagram) is the first step itself: kept, that reading was
  // left to the designed probes, 4% a probe period (a tenth of the path for the whole of a transfer).
  if (interval <= rate->send_interval) {
    trace_capture(core,
                  "SR capture: Starting at the measured rate of %ld bytes/second, below twice what the measurement "
                  "burst confirmed, while the receiver confirms it\n",
                  static_cast<long>(bytes_per_second(core, rate->send_interval)));
    return;
  }
  rate->send_interval = interval;
  trace_capture(core,
                "SR capture: Starting at %ld bytes/second, twice what the measurement burst confirmed, rising to %ld "
                "bytes/second while the receiver confirms each step\n",
                static_cast<long>(bytes_per_second(core, interval)),
                static_cast<long>(bytes_per_second(core, rate->rise_target)));
}

// The receiver confirmed the current step of the start: the rate doubles, up to the measured one. The
// step that reaches it is a step like the others (reports lag it as they lag every step). When the
// receiver took that one in whole too, the burst may have read the path low (a loaded machine
// stretches it, and the designed rules then climb 4% a probe period: a transfer read at a seventh of
// the path stayed there for 90 s), so the start goes on in steps of a tenth while each is taken in
// whole; the first one the receiver takes only in part has found the path (a tenth above it for a
// round trip and 200 ms fills a third of a queue of one round trip). Not past a link speed the server
// reported: that is the path's.
void rise_step(udptrans_rate* rate, udptrans_core* core, int64_t now) {
  if (rate->send_interval <= rate->rise_target) {
    if (rate->rise_beyond || rate->send_interval <= rate->smallest || rate->link_speed > 0) {
      rate->rise_target = 0;
      trace_capture(core, "SR capture: The receiver confirmed the send rate of %ld bytes/second, the start is over\n",
                    static_cast<long>(bytes_per_second(core, rate->send_interval)));
      return;
    }
    rate->rise_beyond = 1;
    rate->rise_target = rate->smallest;
    trace_capture(core,
                  "SR capture: The receiver took in the whole measured rate of %ld bytes/second, rising on in steps "
                  "of a tenth\n",
                  static_cast<long>(bytes_per_second(core, rate->send_interval)));
  }
  int64_t interval = rate->rise_beyond
                         ? static_cast<int64_t>(std::ceil(static_cast<double>(rate->send_interval) / kRiseBeyond))
                         : (rate->send_interval + 1) / 2;
  if (interval >= rate->send_interval) interval = rate->send_interval - 1;
  if (interval < rate->rise_target) interval = rate->rise_target;
  rate->rise_from = rate->send_interval;
  rate->send_interval = clamp_interval(rate, interval);
  rate->rise_step_at = now;
  rate->rise_received = 0;
  pace_now(rate, core);
  trace_capture(core, "SR capture: The receiver confirmed the send rate, increasing it to %ld bytes/second%s\n",
                static_cast<long>(bytes_per_second(core, rate->send_interval)),
                rate->send_interval <= rate->rise_target ? " (the measured rate)" : "");
}

// The measurement burst ri lost a datagram: the measurement starts again with a burst of half the
// size, or after a burst of 4 the initial rate comes down. Taken up at the nak that names the loss,
// not a round trip later when its repair is acknowledged: the repair goes out ahead of the next burst
// and the burst's other datagrams have arrived, so the next burst may follow at once (see
// measurement_may_start).
void burst_lost(udptrans_rate* rate, udptrans_core* core, udptrans_rate_interval* ri) {
  rate->judge_from = core_now(core) + round_trip(core);
  rate->explained_loss = 0;
  if (rate->special_size >= 8) {
    rate->special_size /= 2;
    rate->restarting = 1;
    trace_capture(core, "SR capture: Will restart the measurement rate capture interval with a smaller quick start "
                        "burst because of packet loss\n");
  } else {
    rate->special_size = kSpecialSize;
    rate->send_interval = rate->largest < 100000 ? rate->largest : 100000;
    rate->regular = 1;
    trace_capture(core,
                  "SR capture: Decreasing the initial send rate to %ld bytes/second, (excessive packet loss of %d "
                  "pkts/1000)\n",
                  static_cast<long>(bytes_per_second(core, rate->send_interval)),
                  static_cast<int>(std::ceil(ri->losses * 1000.0 / (ri->planned + ri->losses))));
  }
  rate->suppression = 1;
  ri->flags &= ~UDPTRANS_RI_ACTIVE;
  release_hold(rate, core);
}

void evaluate(udptrans_rate* rate, udptrans_core* core, int32_t at) {
  udptrans_rate_interval* ri = &rate->intervals[at];
  if (!(ri->flags & UDPTRANS_RI_ACTIVE)) return;
  const udptrans_rate_row& r = row(rate);
  const double n = ri->planned;
  const double g = 1000000.0 / static_cast<double>(ri->send_interval);
  const double h = n + ri->losses > 0 ? ri->losses / (n + ri->losses) : 0.0;
  const double l = actual_rate(ri);
  const double slots = static_cast<double>(rate->interval_length / 10000);
  double t;
  double limit = r.ratio;
  if (core->version >= 5 && ri->rate_sum != 0 && ri->acks > 0) {
    t = static_cast<double>(ri->rate_sum) / ri->acks;
  } else {
    if (n < slots || ri->acks == 0) {
      t = g;
    } else {
      t = slots / ri->acks * g;
    }
    if (core->version <= 4) limit = r.ratio_v4;
  }
  const double d = rate->loss_tolerance > 0 ? rate->loss_tolerance / 1000.0 : r.loss_tolerance;
  trace_capture(core,
                "SR capture: Information complete for %s rate capture interval %d ending seq %d, recv/send=%d%%, "
                "packet_loss %d pkts/1000\n",
                kind_name(ri), at, static_cast<int>(ri->end_seq), static_cast<int>(std::ceil(t * 100 / l)),
                static_cast<int>(std::ceil(h * 1000)));
  const int32_t ok = t / l >= limit;
  if (ri->flags & UDPTRANS_RI_SPECIAL) {
    // The rate chosen here reaches the receiver's reports a round trip from now.
    rate->judge_from = core_now(core) + round_trip(core);
    rate->explained_loss = 0;
    if (ri->losses == 0) {
      if (core->version >= 6 || ri->idle_events == 0) {
        rate->special_size = kSpecialSize;
        int64_t interval = t > 0 ? static_cast<int64_t>(std::ceil(1000000.0 / t)) : rate->largest;
        // Never above the link speed the server measured in the handshake: a burst can read a shaped
        // path many times too fast.
        const int64_t link = link_interval(rate);
        if (interval < link) interval = link;
        rate->send_interval = clamp_interval(rate, interval);
        rate->regular = 1;
        trace_capture(core, "SR capture: The measured link rate was %ld bytes/second\n",
                      static_cast<long>(t * core->payload_size));
        start_rise(rate, core, ri);
      } else {
        trace_capture(core, "SR capture: Will restart the measurement rate capture interval because sending stalled "
                            "on the previous attempt\n");
      }
    } else {
      burst_lost(rate, core, ri);
      return;
    }
    rate->suppression = 1;
    ri->flags &= ~UDPTRANS_RI_ACTIVE;
    release_hold(rate, core);
    return;
  }
  rate->explained_loss = h;
  if (ri->flags & UDPTRANS_RI_PROBE) {
    rate->probe_outstanding = 0;
    const char* remain = nullptr;
    if (ri->idle_events > 0 && !ok) {
      remain = "sending stalled during the interval";
    } else if (l / g < r.sustainable) {
      remain = "unsustainable send rate";
    } else if (!ok) {
      rate->suppression = suppression_for(rate);
      trace_capture(core,
                    "SR capture: Rate probe of %ld bytes/seconds was unsuccessful (low bandwidth %d%%) - the next %d "
                    "probe attempts will be suppressed\n",
                    static_cast<long>(bytes_per_second(core, ri->send_interval)),
                    static_cast<int>(std::ceil(t / l * 100)), rate->suppression);
    } else if (h > d) {
      rate->suppression = suppression_for(rate);
      trace_capture(core,
                    "SR capture: Rate probe of %ld bytes/seconds was unsuccessful (excessive packet loss  of %d "
                    "pkts/1000) - the next %d probe attempts will be suppressed\n",
                    static_cast<long>(bytes_per_second(core, ri->send_interval)), static_cast<int>(std::ceil(h * 1000)),
                    rate->suppression);
    } else if (rate->suppression < 1) {
      rate->send_interval = clamp_interval(rate, ri->send_interval);
      rate->judge_from = core_now(core) + round_trip(core);
      trace_capture(core,
                    "SR capture: Confirmed rate probe, increasing send rate to %ld bytes/second, recv/send=%d%%, "
                    "packet_loss=%d pkts/1000\n",
                    static_cast<long>(bytes_per_second(core, rate->send_interval)),
                    static_cast<int>(std::ceil(t * 100 / l)), static_cast<int>(std::ceil(h * 1000)));
    } else {
      remain = "the rate was decreased before the probe results were available";
    }
    if (remain != nullptr) {
      trace_capture(core,
                    "SR capture: The send rate will remain at %ld bytes/second (interval rate was %ld bytes/second) - "
                    "%s\n",
                    static_cast<long>(bytes_per_second(core, rate->send_interval)),
                    static_cast<long>(bytes_per_second(core, ri->send_interval)), remain);
    }
  } else {
    rate->loss_history[rate->loss_position] = h;
    rate->loss_position = (rate->loss_position + 1) % UDPTRANS_LOSS_HISTORY;
    if (rate->loss_recorded < UDPTRANS_LOSS_HISTORY) ++rate->loss_recorded;
    int64_t span = 1000000 / rate->interval_length;
    if (span > rate->loss_recorded) span = rate->loss_recorded;
    if (span > UDPTRANS_LOSS_HISTORY) span = UDPTRANS_LOSS_HISTORY;
    double sum = 0;
    for (int64_t i = 1; i <= span; ++i) {
      sum += rate->loss_history[(rate->loss_position - i + UDPTRANS_LOSS_HISTORY) % UDPTRANS_LOSS_HISTORY];
    }
    const double average = span > 0 ? sum / static_cast<double>(span) : 0.0;
    char reason[96];
    if (ri->flags & UDPTRANS_RI_RISING) {
      // Its rate rose while it ran, and reports lag a rising rate: the start's own rule judges it.
      trace_capture(core,
                    "SR capture: The send rate will remain at %ld bytes/second (interval rate was %ld bytes/second) - "
                    "%s\n",
                    static_cast<long>(bytes_per_second(core, rate->send_interval)),
                    static_cast<long>(bytes_per_second(core, ri->send_interval)), "the rate was rising from its start");
    } else if (l / g < r.sustainable) {
      snprintf(reason, sizeof reason, "unsustainable send rate %d%% of nominal", static_cast<int>(std::ceil(l / g * 100)));
      decrease(rate, core, ri, reason);
    } else if (!ok) {
      snprintf(reason, sizeof reason, "low bandwidth %d%%", static_cast<int>(std::ceil(t / l * 100)));
      decrease(rate, core, ri, reason);
    } else if (average > d) {
      snprintf(reason, sizeof reason, "excessive packet loss of %d pkts/1000", static_cast<int>(std::ceil(average * 1000)));
      decrease(rate, core, ri, reason);
      rate->loss_recorded = 0;
      rate->loss_position = 0;
    } else {
      trace_capture(core,
                    "SR capture: The send rate will remain at %ld bytes/second (interval rate was %ld bytes/second) - "
                    "%s\n",
                    static_cast<long>(bytes_per_second(core, rate->send_interval)),
                    static_cast<long>(bytes_per_second(core, ri->send_interval)), "the interval performance was acceptable");
      if (ri->send_interval < rate->smallest_acceptable) rate->smallest_acceptable = ri->send_interval;
    }
  }
  ri->flags &= ~UDPTRANS_RI_ACTIVE;
  release_hold(rate, core);
}

// Takes a sample of the datagrams sent so far, unless one was taken less than kSampleUs ago.
void record_sent(udptrans_rate* rate, const udptrans_core* core, int64_t now) {
  if (rate->sent_count > 0 && now - rate->sent_samples[rate->sent_newest].at_us < kSampleUs) return;
  rate->sent_newest = (rate->sent_newest + 1) % UDPTRANS_SENT_SAMPLES;
  rate->sent_samples[rate->sent_newest] =
      udptrans_sent_sample{now, core->stats.datagrams_sent + core->stats.datagrams_retransmitted, core->send_interval};
  if (rate->sent_count < UDPTRANS_SENT_SAMPLES) ++rate->sent_count;
}

// The rate of datagrams sent (new and resent) between two times, from the samples taken at or before
// each, and the longest interval the pacer had meanwhile; 0 when the samples do not reach back that
// far.
int32_t sent_between(const udptrans_rate* rate, int64_t from, int64_t to, double* per_second, int64_t* slowest) {
  const udptrans_sent_sample* a = nullptr;
  const udptrans_sent_sample* b = nullptr;
  int64_t longest = 0;
  for (int32_t i = 0; i < rate->sent_count && a == nullptr; ++i) {
    const udptrans_sent_sample* x = &rate->sent_samples[(rate->sent_newest - i + UDPTRANS_SENT_SAMPLES) % UDPTRANS_SENT_SAMPLES];
    if (b == nullptr && x->at_us <= to) b = x;
    if (x->at_us <= from) a = x;
    if (b != nullptr && x->interval > longest) longest = x->interval;
  }
  if (a == nullptr || b == nullptr || b->at_us <= a->at_us) return 0;
  *per_second = static_cast<double>(b->sent - a->sent) * 1e6 / static_cast<double>(b->at_us - a->at_us);
  *slowest = longest;
  return 1;
}

// The received-rate check of one rate report (see udptrans_rate.h). received: the ack's bandwidth.
void check_received_rate(udptrans_rate* rate, udptrans_core* core, uint32_t received) {
  const int64_t now = core_now(core);
  record_sent(rate, core, now);
  if (!rate->regular || received == 0 || core->version < 5 || now < rate->judge_from) {
    rate->above_since = 0;
    return;
  }
  // What the receiver measured for this report was sent about a round trip ago. While the sender kept
  // to its pace (the table's sustainable share of it) and no full flow window held it since, the rate
  // sent over the 20 ms that ended then is held against the report at the table's acceptable
  // receive/send ratio, as the designed evaluation judges an interval, with the explained loss taken
  // off. A sender held back by a full window (or short of data) goes in bursts as room or data comes,
  // which a receiver's average reads lower: then the rate sent over the whole round trip that ended
  // then is held against it at half that ratio, which a window-limited sender at a pace the path takes
  // never comes near, and a flood of resends behind a full window does.
  const int64_t rtt = round_trip(core);
  const double ratio = row(rate).ratio;
  double sent_rate = 0;
  int64_t slowest = 0;
  double limit = 0;
  if (rate->blocked_at < now - rtt - kSentWindowUs &&
      sent_between(rate, now - rtt - kSentWindowUs, now - rtt, &sent_rate, &slowest) &&
      sent_rate >= row(rate).sustainable * 1e6 / static_cast<double>(slowest)) {
    limit = ratio;
  } else if (sent_between(rate, now - 2 * rtt, now - rtt, &sent_rate, &slowest)) {
    limit = ratio / 2;
  } else {
    rate->above_since = 0;
    return;
  }
  // Never more than the adopted rate: a decrease counts from the moment it is made.
  const double adopted = 1e6 / static_cast<double>(rate->send_interval);
  if (sent_rate > adopted) sent_rate = adopted;
  const double expected = sent_rate * (1 - rate->explained_loss) * limit;
  // A step of the start that a full flow window held back is not confirmed: its pace went out in
  // bursts, which the path may not take.
  if (static_cast<double>(received) >= expected && (rate->rise_target == 0 || limit == ratio)) {
    rate->above_since = 0;
    // A report on sending that lay wholly within the current step of the start confirms it. When the
    // receiver takes in clearly less than was sent the path is found: doubling would only flood its
    // queue. Reports are waited for kRisePatienceUs (a window may still hold some of the step before,
    // a window of few datagrams reads a lossy path low now and then); if none of them came up, the
    // start ends at the best of them.
    if (rate->rise_target > 0 && limit == ratio && now - rtt - kSentWindowUs >= rate->rise_step_at &&
        now - rate->rise_step_at >= rtt) {
      if (received > rate->rise_received) rate->rise_received = received;
      // Held against what was sent since the step was taken, not the 20 ms sampled: a sender that fell
      // behind its pace for a moment (a loaded machine) and caught up after would otherwise confirm a
      // step above the path; nor against the step's pace alone, which a slow pacer does not keep. The
      // loss taken off is at most the tolerance: one interval's loss is a small sample, and a high one
      // let a step 9% above the path pass.
      double since = adopted;
      int64_t slowest = 0;
      if (sent_between(rate, rate->rise_step_at, now - rtt, &since, &slowest) && since > adopted) since = adopted;
      const double tolerance = rate->loss_tolerance > 0 ? rate->loss_tolerance / 1000.0 : row(rate).loss_tolerance;
      const double lost = rate->explained_loss < tolerance ? rate->explained_loss : tolerance;
      if (static_cast<double>(received) >= since * (1 - lost) * kRiseFull) {
        rise_step(rate, core, now);
      } else if (now >= rate->rise_step_at + rtt + kRisePatienceUs) {
        const int64_t interval = clamp_interval(rate, static_cast<int64_t>(std::ceil(1e6 / rate->rise_received)));
        if (interval > rate->send_interval) rate->send_interval = interval;
        rate->rise_target = 0;
        pace_now(rate, core);
        trace_capture(core,
                      "SR capture: The receiver takes in %d%% of the send rate, the start ends at %ld bytes/second\n",
                      static_cast<int>(std::ceil(rate->rise_received * 100.0 / since)),
                      static_cast<long>(bytes_per_second(core, rate->send_interval)));
      }
    }
    return;
  }
  // Between the step and the one before it, for a round trip and kRisePatienceUs: maybe an average
  // that still holds the step before.
  const double step_before = rate->rise_target > 0 ? 1e6 / static_cast<double>(rate->rise_from) * (1 - rate->explained_loss) * limit : 0;
  const int32_t waiting = rate->rise_target > 0 && static_cast<double>(received) >= step_before &&
                          now < rate->rise_step_at + rtt + kRisePatienceUs;
  // Reports must stay below for 10 ms when each is below half of what was expected (a path that takes
  // a fraction of what it is sent), else for 30 ms: a receiver's running average reads a pause of the
  // sender low for a sample or two after it. Then this report and every further one of the run bring
  // the rate down to the higher of the last two.
  const uint32_t previous = rate->above_rate;
  rate->above_rate = received;
  const int32_t gross = static_cast<double>(received) < expected / 2;
  if (rate->above_since == 0) {
    rate->above_since = now;
    rate->above_gross = gross;
    return;
  }
  rate->above_gross = rate->above_gross && gross;
  if (now - rate->above_since < (rate->above_gross ? kStaysUs : kStaysMildUs) || waiting) return;
  const uint32_t target = received > previous ? received : previous;
  const int64_t interval = clamp_interval(rate, static_cast<int64_t>(std::ceil(1e6 / target)));
  if (interval <= rate->send_interval) return;
  rate->send_interval = interval;
  rate->rise_target = 0;
  if (rate->suppression < 1) rate->suppression = suppression_for(rate);
  // At once: the pacer takes the new interval now, and the current interval keeps only what fits its
  // length at that rate. (An interval counts new datagrams only: behind a full flow window it could
  // otherwise send resends at the old rate for as long as no new datagram may go.)
  udptrans_rate_interval* ri = &rate->intervals[rate->current];
  if (!(ri->flags & UDPTRANS_RI_SPECIAL) && ri->remaining > 0) {
    const int64_t left = rate->interval_length - (now - ri->start_us);
    const int32_t fit = left > interval ? static_cast<int32_t>(left / interval) : 1;
    if (fit < ri->remaining) {
      ri->planned -= ri->remaining - fit;
      ri->remaining = fit;
    }
  }
  pace_now(rate, core);
  trace_capture(core,
                "SR capture: Decreasing the send rate to %ld bytes/second, (received rate %d%% of the send rate) - the "
                "next %d probe attempts will be suppressed\n",
                static_cast<long>(bytes_per_second(core, interval)),
                static_cast<int>(std::ceil(target * 100.0 / sent_rate)), rate->suppression);
}

// --- hooks ---

udptrans_rate* self(void* user) { return static_cast<udptrans_rate*>(user); }

uint8_t hook_flags(void* user, udptrans_core*, uint32_t) {
  const udptrans_rate* rate = self(user);
  const udptrans_rate_interval* ri = &rate->intervals[rate->current];
  if (!rate->started || !(ri->flags & UDPTRANS_RI_SPECIAL) || ri->remaining <= 0) return 0;
  if (ri->remaining == ri->planned) return UDP_MEASURE_FIRST;
  if (ri->remaining == 1) return UDP_MEASURE_LAST;
  return UDP_MEASURE_MEMBER;
}

void hook_on_send(void* user, udptrans_core* core, uint32_t seq) {
  udptrans_rate* rate = self(user);
  if (!rate->started) return;
  udptrans_rate_interval* ri = &rate->intervals[rate->current];
  if (ri->remaining <= 0) return;
  if (--ri->remaining > 0) return;
  ri->end_seq = seq;
  ri->end_us = core_now(core);
  ri->flags |= UDPTRANS_RI_COMPLETE;
  const int64_t elapsed = ri->end_us - ri->start_us;
  const int64_t sent_rate = elapsed > 0 ? (ri->planned + ri->retransmissions) * INT64_C(1000000) / elapsed
                                        : 1000000 / ri->send_interval;
  trace_capture(core,
                "SR capture: Sending complete for %s rate capture interval %d, ending seq is %d, packet sent count is "
                "%d, rate is %d\n",
                kind_name(ri), rate->current, static_cast<int>(seq), ri->planned, static_cast<int>(sent_rate));
  if (ri->flags & UDPTRANS_RI_SPECIAL) rate->hold = 1;
  if (ri->flags & UDPTRANS_RI_PROBE) {
    trace_capture(core, "SR capture: Rate probe over. Reverting to the current rate of %ld bytes/second\n",
                  static_cast<long>(bytes_per_second(core, rate->send_interval)));
  }
  rate->current = (rate->current + 1) % UDPTRANS_RATE_INTERVALS;
  if (rate->current == rate->oldest) {
    // The ring is full of unevaluated intervals (acks have stopped coming): the oldest is dropped.
    rate->intervals[rate->oldest].flags &= ~UDPTRANS_RI_ACTIVE;
    rate->oldest = (rate->oldest + 1) % UDPTRANS_RATE_INTERVALS;
  }
  start_interval(rate, core);
}

// A measurement burst sent whole and not yet evaluated.
constexpr uint32_t kBurstSent = UDPTRANS_RI_ACTIVE | UDPTRANS_RI_SPECIAL | UDPTRANS_RI_COMPLETE;

// The interval in which seq was first sent, or -1.
int32_t interval_of(const udptrans_rate* rate, uint32_t seq) {
  int32_t at = rate->current;
  for (int32_t i = 0; i < UDPTRANS_RATE_INTERVALS; ++i) {
    const udptrans_rate_interval* ri = &rate->intervals[at];
    if (ri->flags == 0) return -1;
    if (udp_seq_distance(seq, ri->start_seq) >= 0) return at;
    if (at == rate->oldest) return -1;
    at = (at + UDPTRANS_RATE_INTERVALS - 1) % UDPTRANS_RATE_INTERVALS;
  }
  return -1;
}

void hook_on_retransmit(void* user, udptrans_core* core, uint32_t seq, int32_t loss) {
  udptrans_rate* rate = self(user);
  if (!rate->started) return;
  ++rate->intervals[rate->current].retransmissions;
  if (!loss) return;
  const int32_t at = interval_of(rate, seq);
  if (at < 0) return;
  udptrans_rate_interval* ri = &rate->intervals[at];
  ++ri->losses;
  if ((ri->flags & kBurstSent) == kBurstSent && rate->hold) burst_lost(rate, core, ri);
}

// The datagrams of a measurement burst in flight that the ack covers (in order, so up to its first
// loss) were acknowledged within the time since the burst began.
void note_burst_acked(udptrans_rate* rate, const udptrans_core* core, uint32_t data_sq) {
  for (int32_t at = rate->oldest;; at = (at + 1) % UDPTRANS_RATE_INTERVALS) {
    const udptrans_rate_interval* ri = &rate->intervals[at];
    if ((ri->flags & kBurstSent) == kBurstSent) {
      const int32_t in_order = udp_seq_distance(data_sq, ri->start_seq) + 1;
      note_confirmed(rate, in_order < ri->planned ? in_order : ri->planned, core_now(core) - ri->start_us);
      return;
    }
    if (at == rate->current) return;
  }
}

void hook_on_ack(void* user, udptrans_core* core, uint32_t data_sq, uint32_t bandwidth) {
  udptrans_rate* rate = self(user);
  if (!rate->started) return;
  rate->acked_through = data_sq;
  rate->have_acked = 1;
  note_peer_rtt(rate, core, core_now(core));
  note_burst_acked(rate, core, data_sq);
  int32_t at = rate->oldest;
  udptrans_rate_interval* ri = &rate->intervals[at];
  if ((ri->flags & UDPTRANS_RI_SPECIAL) && udp_seq_distance(data_sq, ri->start_seq) < 0) return;
  while (at != rate->current) {
    ri = &rate->intervals[at];
    if (!(ri->flags & UDPTRANS_RI_COMPLETE) || udp_seq_distance(data_sq, ri->end_seq) <= 0) break;
    if (ri->flags & UDPTRANS_RI_ACTIVE) {
      ++ri->acks;
      ri->rate_sum += bandwidth;
      evaluate(rate, core, at);
    }
    at = (at + 1) % UDPTRANS_RATE_INTERVALS;
  }
  rate->oldest = at;
  ri = &rate->intervals[at];
  if (ri->flags & UDPTRANS_RI_ACTIVE) {
    ++ri->acks;
    ri->rate_sum += bandwidth;
    if ((ri->flags & UDPTRANS_RI_COMPLETE) && data_sq == ri->end_seq) {
      evaluate(rate, core, at);
      if (at != rate->current) rate->oldest = (at + 1) % UDPTRANS_RATE_INTERVALS;
    }
  }
  // A hold with nothing left to evaluate (everything outstanding was acknowledged across intervals
  // already evaluated) is lifted, so that the measurement cannot wait for ever.
  if (rate->hold && rate->oldest == rate->current && udp_seq_add(data_sq, 1) == core->next_seq) release_hold(rate, core);
  check_received_rate(rate, core, bandwidth);
}

void hook_on_connected(void* user, udptrans_core* core, uint32_t link_speed) {
  udptrans_rate* rate = self(user);
  memset(rate->intervals, 0, sizeof rate->intervals);
  rate->current = 0;
  rate->oldest = 0;
  rate->index = 0;
  rate->hold = 0;
  rate->have_acked = 0;
  rate->probe_outstanding = 0;
  rate->interval_length = kIntervalStep;
  rate->probe_period = 5;
  rate->smallest_probe = kLargestDefault;
  rate->smallest_acceptable = kLargestDefault;
  rate->loss_recorded = 0;
  rate->loss_position = 0;
  rate->low_reports = 0;
  rate->history_count = 0;
  rate->history_position = 0;
  rate->report_time = core_now(core);
  rate->report_sent = core->stats.datagrams_sent;
  rate->report_queued = core->stats.application_queued;
  rate->report_retransmitted = core->stats.datagrams_retransmitted;
  rate->sent_count = 0;
  rate->judge_from = 0;
  rate->above_since = 0;
  rate->blocked_at = 0;
  rate->explained_loss = 0;
  rate->link_speed = link_speed;
  rate->rise_target = 0;
  rate->rtt_low_now = 0;
  rate->rtt_low_before = 0;
  rate->rtt_low_at = core_now(core);
  if (link_speed > 0) rate->send_interval = core->send_interval;
  udptrans_rate_apply_limits(rate, core);
  start_interval(rate, core);
}

void hook_on_report(void* user, udptrans_core* core) {
  udptrans_rate* rate = self(user);
  const int64_t now = core_now(core);
  const int64_t elapsed = now - rate->report_time;
  // A report period that took no time has nothing to measure.
  if (elapsed <= 0) return;
  const uint64_t sent = core->stats.datagrams_sent - rate->report_sent;
  const uint64_t queued = core->stats.application_queued - rate->report_queued;
  const uint64_t resent = core->stats.datagrams_retransmitted - rate->report_retransmitted;
  rate->report_time = now;
  rate->report_sent = core->stats.datagrams_sent;
  rate->report_queued = core->stats.application_queued;
  rate->report_retransmitted = core->stats.datagrams_retransmitted;
  udptrans_send_report report;
  report.send_rate = static_cast<int64_t>(static_cast<double>(core->payload_size) * static_cast<double>(sent) * 1e6 /
                                          static_cast<double>(elapsed));
  report.application_rate = static_cast<int64_t>(static_cast<double>(core->payload_size) *
                                                 static_cast<double>(queued) * 1e6 / static_cast<double>(elapsed));
  report.loss_tenths = resent + sent > 0 ? static_cast<int32_t>(resent * 10000 / (resent + sent)) : 0;
  rate->history[rate->history_position] = report;
  rate->history_position = (rate->history_position + 1) % UDPTRANS_SEND_HISTORY;
  if (rate->history_count < UDPTRANS_SEND_HISTORY) ++rate->history_count;
  int64_t send_sum = 0;
  int64_t app_sum = 0;
  int64_t loss_sum = 0;
  for (int32_t i = 0; i < rate->history_count; ++i) {
    send_sum += rate->history[i].send_rate;
    app_sum += rate->history[i].application_rate;
    loss_sum += rate->history[i].loss_tenths;
  }
  core_trace(core, 69, 32768, "Send stats report: Elapsed time=%d, unacked pkts=%d, send queue length=%d\n",
             static_cast<int>(elapsed), core->unacked, core->send_length);
  core_trace(core, 69, 32768, "Send stats report: Stalls=%d, stalled time=%d, current send window size=%d\n",
             static_cast<int>(core->stats.stalls), static_cast<int>(core->stalled_total),
             static_cast<int>(core->peer_window));
  core_trace(core, 69, 32768, "Send stats report: send rate=%d, application rate=%d, loss rate=%.1f\n",
             static_cast<int>(report.send_rate), static_cast<int>(report.application_rate), report.loss_tenths / 10.0);
  core_trace(core, 69, 32768,
             "Send stats report: running send rate=%d, running application rate=%d, running loss rate=%.1f\n",
             static_cast<int>(send_sum / rate->history_count), static_cast<int>(app_sum / rate->history_count),
             static_cast<double>(loss_sum) / rate->history_count / 10.0);
  int64_t threshold = rate->tickle_kbps;
  if (rate->ceiling > 0 && rate->ceiling * 8 / 1000 < threshold) threshold = rate->ceiling * 8 / 1000;
  if (report.send_rate * 8 / 1000 < threshold) {
    ++rate->low_reports;
    if (rate->low_reports % rate->tickle_reports == 0) {
      core_trace(core, 74, 32784,
                 "Running below the tickle threshold of %d Kbits/second for %d seconds - will remeasure the bandwidth\n",
                 static_cast<int>(threshold), rate->low_reports);
      udptrans_rate_apply_limits(rate, core);
    }
  } else {
    rate->low_reports = 0;
  }
}

int32_t hook_hold(void* user, udptrans_core*) { return self(user)->hold; }

int32_t hook_step_count(void* user, udptrans_core*) {
  const udptrans_rate* rate = self(user);
  const udptrans_rate_interval* ri = &rate->intervals[rate->current];
  if (rate->started && (ri->flags & UDPTRANS_RI_SPECIAL) && ri->remaining > 0) return ri->remaining;
  return 0;
}

void hook_on_step(void* user, udptrans_core* core, int64_t now) {
  udptrans_rate* rate = self(user);
  record_sent(rate, core, now);
  // A measurement postponed for want of queued data (a connection's first interval starts before the
  // application has written, and its connect goes out first) is taken up as soon as the data is there,
  // behind what the interval sent so far (see measurement_may_start): otherwise the data went out in
  // that interval, and waiting for the acks of the connect the application wrote right after cost the
  // start a whole round trip.
  udptrans_rate_interval* ri = &rate->intervals[rate->current];
  if (rate->started && !rate->regular && !rate->hold && !(ri->flags & UDPTRANS_RI_SPECIAL) && ri->remaining > 0 &&
      core->send_length >= rate->special_size && measurement_may_start(rate, core)) {
    --rate->index;
    start_interval(rate, core);
  }
}

void hook_on_idle(void* user, udptrans_core* core) {
  udptrans_rate* rate = self(user);
  // Data waiting and none sent, outside a measurement hold: the flow window is full.
  if (!rate->hold && core->send_length > 0) rate->blocked_at = core_now(core);
  if (rate->started && !rate->hold) ++rate->intervals[rate->current].idle_events;
}

void trace_setting(udptrans_core* core, const char* format, ...) __attribute__((format(printf, 2, 3)));
void trace_setting(udptrans_core* core, const char* format, ...) {
  if ((core->trace_mask & 16) == 0 || core->env->trace == nullptr) return;
  char line[512];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  core->env->trace(core->env->user, 68, 16, line);
}

int64_t clamp_rate(int64_t v) {
  if (v < 10200) return 10200;
  if (v > INT64_C(2040000000)) return INT64_C(2040000000);
  return v;
}

}  // namespace

const udptrans_rate_row* udptrans_rate_table(int32_t aggressiveness) {
  if (aggressiveness < 0) aggressiveness = 0;
  if (aggressiveness > 2) aggressiveness = 2;
  return &kTable[aggressiveness];
}

void udptrans_rate_init(udptrans_rate* rate) {
  memset(rate, 0, sizeof *rate);
  rate->aggressiveness = 1;
  rate->tickle_kbps = 5000;
  rate->tickle_reports = 16;
  rate->send_interval = 250;
  rate->smallest = 1;
  rate->largest = kLargestDefault;
  rate->special_size = kSpecialSize;
  rate->interval_length = kIntervalStep;
  rate->probe_period = 5;
  rate->smallest_acceptable = kLargestDefault;
  rate->smallest_probe = kLargestDefault;
}

udptrans_rate_hooks udptrans_rate_hooks_for(udptrans_rate* rate) {
  udptrans_rate_hooks hooks{};
  hooks.user = rate;
  hooks.flags = hook_flags;
  hooks.on_send = hook_on_send;
  hooks.on_retransmit = hook_on_retransmit;
  hooks.on_ack = hook_on_ack;
  hooks.on_connected = hook_on_connected;
  hooks.on_report = hook_on_report;
  hooks.hold = hook_hold;
  hooks.step_count = hook_step_count;
  hooks.on_idle = hook_on_idle;
  hooks.on_step = hook_on_step;
  return hooks;
}

void udptrans_rate_apply_limits(udptrans_rate* rate, udptrans_core* core) {
  const int64_t payload = core->payload_size;
  int64_t smallest = 1;
  rate->smallest_ns = 0;
  if (rate->ceiling > 0) {
    smallest = static_cast<int64_t>(std::ceil(1000000.0 / (static_cast<double>(rate->ceiling) / static_cast<double>(payload))));
    rate->smallest_ns = static_cast<int64_t>(std::ceil(1e9 * static_cast<double>(payload) / static_cast<double>(rate->ceiling)));
    // Rounding of the two quotients must not put the exact interval outside its whole microsecond.
    if (rate->smallest_ns > smallest * 1000 || rate->smallest_ns <= (smallest - 1) * 1000) rate->smallest_ns = smallest * 1000;
  }
  if (smallest != rate->smallest) {
    rate->smallest = smallest;
    trace_setting(core,
                  "The transport rate ceiling has been set to %d bytes/sec (minimum send interval will be %d which is "
                  "approx %d bytes/sec for a payload size of %d)\n",
                  static_cast<int>(rate->ceiling), static_cast<int>(smallest),
                  static_cast<int>(bytes_per_second(core, smallest)), core->payload_size);
  }
  int64_t largest = kLargestDefault;
  if (rate->floor > 0) {
    largest = static_cast<int64_t>(std::ceil(1000000.0 / (static_cast<double>(rate->floor) / static_cast<double>(payload))));
  }
  if (largest != rate->largest) {
    rate->largest = largest;
    trace_setting(core,
                  "The transport rate floor has been set to %d bytes/sec (maximum send interval will be %d which is "
                  "approx %d bytes/sec for a payload size of %d)\n",
                  static_cast<int>(rate->floor), static_cast<int>(largest),
                  static_cast<int>(bytes_per_second(core, largest)), core->payload_size);
  }
  core->largest_send_interval = rate->largest;
  const int64_t previous = rate->send_interval;
  rate->send_interval = clamp_interval(rate, rate->send_interval);
  // A floor equal to the ceiling leaves one send interval: a measurement could only choose that same
  // interval, and its burst and the hold that follows it would only delay the data.
  rate->regular = rate->smallest == rate->largest;
  rate->rise_target = 0;
  if (rate->regular) {
    trace_capture(core, "SR capture: The floor equals the ceiling: no rate measurement interval\n");
  }
  trace_capture(core, "SR capture: Initial send rate is %ld bytes/second, previous rate was %ld bytes/second\n",
                static_cast<long>(bytes_per_second(core, rate->send_interval)),
                static_cast<long>(bytes_per_second(core, previous)));
}

void udptrans_rate_set_ceiling(udptrans_rate* rate, udptrans_core* core, int64_t value) {
  if (value > 0) {
    rate->ceiling = clamp_rate(value);
    if (rate->floor > rate->ceiling) rate->floor = rate->ceiling;
  } else {
    rate->ceiling = 0;
  }
  udptrans_rate_apply_limits(rate, core);
}

void udptrans_rate_set_floor(udptrans_rate* rate, udptrans_core* core, int64_t value) {
  if (value > 0) {
    rate->floor = clamp_rate(value);
    if (rate->ceiling > 0 && rate->ceiling < rate->floor) rate->ceiling = rate->floor;
  } else {
    rate->floor = 0;
  }
  udptrans_rate_apply_limits(rate, core);
}

int64_t udptrans_rate_get_ceiling(const udptrans_rate* rate, const udptrans_core* core) {
  return rate->ceiling > 0 ? rate->ceiling : static_cast<int64_t>(core->payload_size) * 1000000;
}

int64_t udptrans_rate_get_floor(const udptrans_rate* rate, const udptrans_core* core) {
  return rate->floor > 0 ? rate->floor : static_cast<int64_t>(core->payload_size) * 1000000 / kLargestDefault;
}

void udptrans_rate_set_aggressiveness(udptrans_rate* rate, udptrans_core* core, int32_t value) {
  if (value < 0) value = 0;
  if (value > 2) value = 2;
  rate->aggressiveness = value;
  static const char* const names[] = {"low", "medium", "high"};
  trace_setting(core, "The transport aggressivness has been set to %s\n", names[value]);
}

void udptrans_rate_set_burst_quantum_ms(udptrans_rate*, udptrans_core* core, int32_t ms) {
  if (ms < 0) ms = 0;
  if (ms > 10) ms = 10;
  core->burst_quantum = static_cast<int64_t>(ms) * 1000;
  trace_setting(core, "The send burst qauntum has been set to %d milliseconds\n", ms);
}

void udptrans_rate_set_loss_tolerance(udptrans_rate* rate, udptrans_core* core, int32_t value) {
  if (value < 0) value = 0;
  if (value > 500) value = 500;
  rate->loss_tolerance = value;
  trace_setting(core, "The packet loss tolerance has been set to %d packets/1000\n", value);
}

int32_t udptrans_rate_get_loss_tolerance(const udptrans_rate* rate) {
  if (rate->loss_tolerance > 0) return rate->loss_tolerance;
  return static_cast<int32_t>(std::lround(kTable[rate->aggressiveness].loss_tolerance * 1000));
}

void udptrans_rate_set_tickle_threshold(udptrans_rate* rate, int32_t kbps) {
  if (kbps < 1) kbps = 1;
  if (kbps > 10000) kbps = 10000;
  rate->tickle_kbps = kbps;
}

void udptrans_rate_set_tickle_reports(udptrans_rate* rate, int32_t count) {
  if (count < 5) count = 5;
  if (count > 60) count = 60;
  rate->tickle_reports = count;
}

void udptrans_rate_set_ip_mtu(udptrans_rate* rate, udptrans_core* core, int32_t value) {
  int32_t payload;
  if (value < 344) {
    payload = 336;
  } else if (value <= 2048) {
    payload = value - 8;
  } else {
    payload = 2040;
  }
  udptrans_core_set_payload_size(core, payload, 0);
  udptrans_rate_apply_limits(rate, core);
}
