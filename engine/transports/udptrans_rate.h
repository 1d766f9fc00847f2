#pragma once
// Send-rate capture: how the UDP transport chooses and adapts its send interval (microseconds per
// datagram), plugged into the protocol core through `udptrans_rate_hooks`.
//
// Sending is divided into rate capture intervals (a ring of 1000 records). The first interval after a
// connection, and the first after the rate limits are applied again (a ceiling or floor change, the
// tickle threshold, a new path MTU result), is a special measurement interval: a burst of 32
// datagrams at the smallest send interval, whose receive rate reported by the peer sets the send
// interval (none when the floor equals the ceiling: there is one interval to send at). From then on ("regular mode") every interval is evaluated against the peer's reports:
// an unsustainable send rate, a low receive/send ratio or a loss average above the tolerance
// lengthens the interval by the decrease divisor; every probe period a probe interval tries a shorter
// one and is adopted when the peer kept up. Every change passes through the clamp into
// [smallest, largest], which come from the ceiling and the floor.
//
// The controller owns core->send_interval (set at each interval's start to the interval's own
// interval) and core->largest_send_interval. Intervals are whole microseconds; the smallest is the
// ceiling's interval rounded up, so while an interval sends at the smallest the pacer is given the
// ceiling's exact interval (core->send_interval_ns): the ceiling is reached, never passed (at 1 Gbit/s a
// whole microsecond is 8% of the interval). No division is by an elapsed time of zero: an interval
// that completed within one clock tick counts as sent at its planned rate.
//
// The reading of the measurement burst is checked against what the receiver really takes in: a
// burst timed at the receiver can read many times the path's rate (a shaper that lets a burst through
// at once, a receiver that reads in batches), and the designed decreases of 7% per evaluated interval,
// which take effect only when the current interval has sent its planned datagrams, take a whole
// transfer to come down from such a reading under loss. So every rate report (the bandwidth field of
// an ack) is held against the rate sent over the 20 ms that ended a round trip earlier (what the
// receiver was measuring), less the loss that the naks explain (the loss of the latest evaluated
// interval). That holds while the sender kept to its pace then and no full flow window held it since;
// otherwise (a sender held back by a full window or short of data goes in bursts, which a receiver's
// average reads lower) the rate of that whole round trip is held against it at half the ratio. When
// reports stay below the table's acceptable receive/send ratio (10 ms when below half of it, else
// 30 ms, since a receiver's running average reads a pause of the sender low for a sample or two), the
// send interval comes down at once, for the pacer too, to the higher of the last two received rates,
// and every further report of the run goes on cutting. Reports are judged only once the rate chosen
// by a measurement or a confirmed probe can have reached them (a round trip, the longer of the peer's
// and this side's shortest). The rate a measurement chooses is never above the ceiling, nor above the
// link speed the server reported at the end of path MTU determination.
//
// Nor is it taken up at once: until the receiver's reports show what the path takes, the sender sends
// no more than it can justify. The measurement's burst was acknowledged whole within the time since it
// began, so that rate (or the floor, when higher) is confirmed; so is the rate at which an earlier
// burst of the same measurement, restarted for a loss, had its datagrams before the loss acknowledged
// (a lost datagram says nothing of what the path carried around it). The sender starts at twice the
// faster of them and doubles again only once a round trip has passed and a report has confirmed the
// current step (it came up to the acceptable ratio of what was sent in that step), until the
// measured rate is reached. (A burst that lost a datagram is measured again, as designed, with half
// the burst: at the nak that names the loss, right behind the repair, not a round trip later when the
// repair is acknowledged.) A measured rate no higher than twice the confirmed one (a burst stretched
// by a loaded machine, or timed by a receiver that counted a late copy of its last datagram) is the
// first step itself; one below the confirmed rate itself was timed wrong (the copy that repaired a
// lost last datagram came a time-out late) and stops nothing: the start rises from twice the
// confirmed rate until a step is taken in only in part, the receiver's reports of that reading
// standing for the step before. A report below the step but not below the step before it may be a receiver's average still holding the
// earlier rate (a receiver that reports whole windows of 100 ms shows a step one or two windows late):
// the step is kept for a round trip and 200 ms; after that, or below the step before, the
// received-rate check cuts to what the receiver reports and the start is over. The step that reaches
// the measured rate is kept the same way, and the start ends only when a report confirms it. A step
// doubles only when the receiver took in 95% of what was sent since it was taken (the latest
// evaluated loss, at most the tolerance, taken off); when the reports of a round trip and 200 ms stay
// between the acceptable ratio and that, the path is found and the start ends at the best of them,
// instead of doubling into the bottleneck's queue. Intervals started while the rate rises are
// evaluated without a decrease, and no probe runs. A remeasurement (the tickle threshold, new limits)
// starts the same way. A measurement postponed because the application had queued too little when
// the connection came up is taken up at the first sending step that finds enough data queued and
// everything sent acknowledged.
//
// No probe starts while the peer's round trip (which includes the bottleneck's queue) stands more
// than an eighth of it (at least 10 ms) above the lowest it reported over the last 2 to 4 s: the
// designed evaluation confirms a probe up to the acceptable ratio above the path while a queue hides
// it, and the queue then drops what every such probe added.
// Everything else (the evaluated intervals, the tolerance, the probes, the floor and the ceiling) is
// as designed, and nothing on the wire changes.
//
// Locks: none; every function runs under the owner's session lock, like the core. Traces go through
// the core's trace sink (code 2 for the capture lines, 68 settings, 69 statistics, 74 tickle).

#include <cstdint>

#include "engine/transports/udptrans_core.h"

constexpr int32_t UDPTRANS_RATE_INTERVALS = 1000;
constexpr int32_t UDPTRANS_LOSS_HISTORY = 10;
constexpr int32_t UDPTRANS_SEND_HISTORY = 10;
constexpr int32_t UDPTRANS_SENT_SAMPLES = 512;  // one every 5 ms of sending at most: 2.5 s

// Interval flags.
enum : uint32_t {
  UDPTRANS_RI_ACTIVE = 1,
  UDPTRANS_RI_SPECIAL = 2,
  UDPTRANS_RI_PROBE = 4,
  UDPTRANS_RI_COMPLETE = 8,
  UDPTRANS_RI_RISING = 16,  // started while the rate still rose from its start
};

struct udptrans_rate_interval {
  int64_t start_us;
  int64_t end_us;
  int64_t send_interval;
  uint32_t flags;
  uint32_t start_seq;
  uint32_t end_seq;
  int32_t planned;
  int32_t remaining;
  int32_t retransmissions;
  int32_t losses;
  int32_t idle_events;
  int32_t acks;
  int64_t rate_sum;
};

struct udptrans_send_report {
  int64_t send_rate;
  int64_t application_rate;
  int32_t loss_tenths;  // tenths of a datagram per 1000
};

// Datagrams sent (new and resent) so far, and the pacer's interval, at the start of a sending step.
struct udptrans_sent_sample {
  int64_t at_us;
  uint64_t sent;
  int64_t interval;
};

struct udptrans_rate {
  // Settings.
  int64_t ceiling;  // bytes/s, 0 none
  int64_t floor;
  int32_t aggressiveness;   // 0 low, 1 medium, 2 high
  int32_t loss_tolerance;   // datagrams per 1000, 0: the aggressiveness table
  int32_t tickle_kbps;
  int32_t tickle_reports;
  int32_t low_reports;  // consecutive reports below the threshold

  // The adopted rate and its limits.
  int64_t send_interval;
  int64_t smallest;
  int64_t largest;
  int64_t smallest_ns;  // the ceiling's own interval in nanoseconds (0 without a ceiling); see pacing

  int32_t regular;
  int32_t hold;
  int32_t probe_outstanding;
  int32_t suppression;
  int32_t special_size;
  int64_t interval_length;
  int32_t probe_period;
  int64_t smallest_acceptable;
  int64_t smallest_probe;

  double loss_history[UDPTRANS_LOSS_HISTORY];
  int32_t loss_recorded;
  int32_t loss_position;

  // Send statistics (one report a second).
  int64_t report_time;
  uint64_t report_sent;
  uint64_t report_queued;
  uint64_t report_retransmitted;
  udptrans_send_report history[UDPTRANS_SEND_HISTORY];
  int32_t history_count;
  int32_t history_position;

  udptrans_rate_interval intervals[UDPTRANS_RATE_INTERVALS];
  int32_t current;
  int32_t oldest;
  uint32_t index;  // intervals started since the connection (probe period counting)
  int32_t started;
  uint32_t acked_through;  // data_sq of the last ack
  int32_t have_acked;
  // A measurement postponed for want of queued data: the first sequence number of the interval that
  // went in its place (only what that interval sent may be outstanding when the burst is taken up).
  int32_t postponed;
  uint32_t postponed_seq;
  // The first sequence number of the current measurement's first burst, and whether a burst of it
  // lost a datagram and the next burst is still to go.
  uint32_t measure_seq;
  int32_t restarting;

  // The received-rate check.
  udptrans_sent_sample sent_samples[UDPTRANS_SENT_SAMPLES];
  int32_t sent_newest;  // index of the newest sample
  int32_t sent_count;
  int64_t judge_from;     // earlier reports cannot show the rate sent since the last increase
  int64_t above_since;    // the first report of the current run below the sent rate, 0 none
  uint32_t above_rate;    // the latest received rate of that run
  int32_t above_gross;    // every report of the run was below half of what was expected
  double explained_loss;  // loss fraction of the latest evaluated regular or probe interval
  int64_t blocked_at;     // the latest sending step that found the flow window full
  uint32_t link_speed;    // datagrams/s the server reported at the end of path MTU determination, 0 none
  // The start: the interval the measurement chose (0: not rising), and when the current step was
  // taken up.
  int64_t rise_target;
  // What the bursts of the current measurement had acknowledged in order (count) within the time
  // since the burst began (us): the fastest of them is the confirmed rate the start begins from.
  int32_t confirmed_count;
  int64_t confirmed_us;
  int64_t rise_step_at;
  uint32_t rise_received;  // the latest report on sending wholly within the current step, 0 none
  int64_t rise_from;       // the interval of the step before the current one
  int32_t rise_beyond;     // the start goes on past the measured rate, which the receiver took in whole
  // The lowest round trip the peer reported in the current span and in the one before (0 none), and
  // when the current span began: the path's own delay, against which a standing queue shows.
  int64_t rtt_low_now;
  int64_t rtt_low_before;
  int64_t rtt_low_at;
};

// The designed defaults (no ceiling or floor, medium, tickle 5000 kbit/s over 16 reports).
void udptrans_rate_init(udptrans_rate* rate);
// The hooks that drive rate over core (user = rate). Install with core->rate = udptrans_rate_hooks_for.
udptrans_rate_hooks udptrans_rate_hooks_for(udptrans_rate* rate);

// Applies the ceiling and floor to the limits, turns regular mode off (the next interval measures)
// and clamps the send interval.
void udptrans_rate_apply_limits(udptrans_rate* rate, udptrans_core* core);

// Settings; each clamps as designed and applies the limits where it changes them.
void udptrans_rate_set_ceiling(udptrans_rate* rate, udptrans_core* core, int64_t bytes_per_second);
void udptrans_rate_set_floor(udptrans_rate* rate, udptrans_core* core, int64_t bytes_per_second);
int64_t udptrans_rate_get_ceiling(const udptrans_rate* rate, const udptrans_core* core);
int64_t udptrans_rate_get_floor(const udptrans_rate* rate, const udptrans_core* core);
void udptrans_rate_set_aggressiveness(udptrans_rate* rate, udptrans_core* core, int32_t value);
void udptrans_rate_set_burst_quantum_ms(udptrans_rate* rate, udptrans_core* core, int32_t ms);
void udptrans_rate_set_loss_tolerance(udptrans_rate* rate, udptrans_core* core, int32_t per_1000);
int32_t udptrans_rate_get_loss_tolerance(const udptrans_rate* rate);
void udptrans_rate_set_tickle_threshold(udptrans_rate* rate, int32_t kbps);
void udptrans_rate_set_tickle_reports(udptrans_rate* rate, int32_t count);
// The IP MTU size (largest UDP datagram): payload 336 below 344, value - 8 up to 2048, 2040 above;
// path MTU discovery off; the limits applied.
void udptrans_rate_set_ip_mtu(udptrans_rate* rate, udptrans_core* core, int32_t value);

// The table by aggressiveness (exposed for tests and the benchmark's account).
struct udptrans_rate_row {
  double probe_step;
  int32_t suppression_base;
  double decrease_divisor;
  double ratio_v4;
  double ratio;
  double loss_tolerance;
  double sustainable;
};
const udptrans_rate_row* udptrans_rate_table(int32_t aggressiveness);
