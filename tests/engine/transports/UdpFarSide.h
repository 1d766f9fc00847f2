#pragma once
// The far side of a UDP transport session: a transfer server's side of the handshake and of reliable
// delivery, written from the wire format alone (its own byte packing, none of the transport's code),
// so that tests check the transport's layouts and rules against an independent peer.
//
// It answers transport connects (optionally only after ignoring some), confirms the connection with an
// ack2 when the client acks, runs path MTU determination for protocol versions 6 and 7 (a probe, a
// confirmed probe, then the closing ack with the link speed), answers connection-level connects and
// shutdowns, acknowledges received data cumulatively every 10 ms, reports gaps in naks, and sends data
// of its own with retransmission on naks and on a 200 ms time-out. Everything it receives in order is
// appended per connection to `received`.
//
// Naks as a transfer server sends them: a gap is reported at the first ack tick after it is seen, and
// reported again only once a round trip (measured from its acks and the client's ack2s) and 10 ms
// have passed without it being filled, so a retransmission still on its way is not asked for twice.
// The acks carry that round trip (at least 20 ms, as the transport's estimates are).
//
// With sized_receiver the far side is the receiver of the transport's own rules instead of reporting
// the fixed ack_bandwidth and window: it measures the receive rate R (a flagged burst on its own, read
// burst_reading times its real rate, as behind a shaper that lets a burst through at once; then
// samples of more than 10 ms averaged into R) and sizes its window from the round trip and R
// (3 x (shortest round trip + 20 ms) x R, grown at the burst and its end, followed and shrunk by 10%
// steps at each sample).

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/engine/transports/UdpSim.h"

namespace udp_test {

struct FarSideConfig {
  int32_t version = 5;
  uint16_t payload = 1024;
  uint16_t flags = 0x0001;  // answer flags; add 0x0002 to take part in path MTU discovery
  uint32_t window = 4000;
  uint32_t isn = 5000;
  int32_t ignore_connects = 0;  // connects dropped before the first answer
  bool answer_connects = true;
  bool send_acks = true;
  bool answer_connection = true;
  uint8_t cid = 7;
  uint16_t probe_size = 1200;
  uint16_t confirmed_size = 1400;
  uint32_t link_speed = 20000;  // datagrams per second, in the closing ack
  uint32_t ack_bandwidth = 0;
  std::string target_host = kClientHost;  // the host named in the answer
  int32_t target_port = -1;               // -1: the client's source port
  int64_t send_interval_us = 200;
  int64_t nak_repeat_us = 30000;  // a gap is reported again after this long until a round trip is measured
  bool sized_receiver = false;
  double burst_reading = 1;
  // Rate reports of whole windows, as a transfer server built for throughput makes them (the acks'
  // bandwidth, in place of ack_bandwidth, outside sized_receiver): a measurement burst's reading
  // (times burst_reading) until the first datagram after it, then the rate of a 50 ms window, then of
  // 100 ms windows, each reported until the next is complete.
  bool windowed_reports = false;
};

class FarSide {
 public:
  FarSide(VirtualClock& clock, SimLink& link, FarSideConfig config);

  // arrival_us: when the datagram arrived, for the receive rate (-1: now).
  void on_datagram(const std::vector<uint8_t>& d, int64_t arrival_us = -1);
  void timer();
  int64_t next_time() const;

  // Queues bytes on the connection towards the client's cid.
  void send_data(const std::vector<uint8_t>& bytes);
  // A sequenced datagram of any type, exactly as given (for tests that forge one).
  void send_raw(const std::vector<uint8_t>& bytes);
  void send_transport(const std::vector<uint8_t>& bytes) { raw_send(bytes); }

  FarSideConfig config;
  bool connected = false;
  bool pmtu_done = false;
  int32_t connects_seen = 0;
  int32_t client_cid = -1;
  uint32_t client_isn = 0;
  uint16_t client_port = 0;
  std::map<int32_t, std::vector<uint8_t>> received;  // in-order data per client cid
  int32_t shutdowns = 0;
  int32_t naks_sent = 0;
  uint64_t new_data_bytes = 0;  // data bytes of every data datagram received for the first time
  uint32_t next_seq;  // the far side's next sequence number
  uint32_t receive_rate = 0;  // R of sized_receiver, datagrams per second
  uint32_t window = 0;        // the window of sized_receiver

 private:
  void raw_send(const std::vector<uint8_t>& bytes);
  void on_sequenced(const std::vector<uint8_t>& d, int64_t arrival_us);
  // sized_receiver: the rate step of one sequenced datagram (before delivery), the completion check
  // of a burst (after it), and the window events.
  void measure(uint32_t seq, uint8_t flags, int64_t at);
  // windowed_reports: the window step of one data datagram.
  void measure_window(const std::vector<uint8_t>& d, int64_t at);
  void check_burst_complete(int64_t at);
  void grow_window(int32_t event);
  void deliver(const std::vector<uint8_t>& d);
  void send_ack();
  void send_nak(int64_t now);
  void note_missing(uint32_t seq);
  int64_t nak_wait() const;
  void queue_sequenced(uint8_t type, const uint8_t* payload, size_t length);

  VirtualClock& clock_;
  SimLink& link_;
  // Receiver.
  uint32_t expected_ = 0;
  std::map<uint32_t, std::vector<uint8_t>> held_;  // by sequence number
  bool ack_due_ = false;
  uint16_t ack_sq_ = 1;
  int64_t next_ack_ = 0;
  uint32_t top_ = 0;                        // the highest number received
  std::map<uint32_t, int64_t> missing_;     // gap numbers and when each was last reported (0 never)
  int64_t ack_sent_at_[64] = {};            // by ack_sq % 64, for round trips from the ack2s
  int64_t srtt_ = 0;                        // smoothed round trip, 0 before the first sample
  int64_t shortest_rtt_ = 0;
  // sized_receiver's rate measurement.
  bool measuring_ = false;
  bool stop_seen_ = false;
  uint32_t stop_seq_ = 0;
  bool sampled_ = false;
  int64_t rate_start_ = 0;
  uint64_t rate_count_ = 0;  // sequenced datagrams received
  uint64_t rate_count_start_ = 0;
  // windowed_reports.
  uint64_t window_count_ = 0;
  int64_t window_start_ = 0;
  int64_t window_length_ = 100000;
  int64_t burst_start_ = 0;
  uint64_t burst_count_ = 0;
  bool after_burst_ = false;
  // Sender.
  std::deque<std::vector<uint8_t>> queue_;  // not yet numbered
  std::map<uint32_t, std::vector<uint8_t>> unacked_;  // by sequence number
  uint32_t oldest_ = 0;
  uint32_t client_window_ = 128;
  int64_t next_send_ = 0;
  int64_t last_progress_ = 0;
  std::set<uint32_t> resend_;
};

}  // namespace udp_test
