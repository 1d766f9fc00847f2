/*
 * Plays one end of a reliable datagram session on a virtual clock, so nothing happens outside a
 * call. on_datagram() sorts input by its first byte: values below 128 are sequenced datagrams,
 * which pass through gap tracking, holding and in-order delivery, and the rest are control
 * messages that drive the handshake, loss recovery and round-trip samples. Outgoing data is queued
 * without a number; timer() numbers it, sends it and keeps a copy until the client's cumulative
 * ack covers it. timer() also sends the periodic acks and naks, and next_time() tells when it next
 * has work.
 */
#include "tests/engine/transports/UdpFarSide.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace udp_test {

namespace {

// Sequence numbers are 30 bits wide and wrap to 0 after this value; the top bit of a 32-bit word
// stays free to mark a range in a nak.
constexpr uint32_t kMask = 0x3FFFFFFF;

void put16(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  v[at] = static_cast<uint8_t>(x >> 8);
  v[at + 1] = static_cast<uint8_t>(x);
}
void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (24 - 8 * i));
}
uint32_t get16(const std::vector<uint8_t>& v, size_t at) { return static_cast<uint32_t>(v[at] << 8 | v[at + 1]); }
uint32_t get32(const std::vector<uint8_t>& v, size_t at) {
  return static_cast<uint32_t>(v[at]) << 24 | static_cast<uint32_t>(v[at + 1]) << 16 |
         static_cast<uint32_t>(v[at + 2]) << 8 | v[at + 3];
}
// Distance from b forward to a around the wrap: diff(2, 0x3FFFFFFF) is 3. A result below
// 0x20000000, half the number space, means a is at or after b; anything larger means a lies before
// b.
uint32_t diff(uint32_t a, uint32_t b) { return (a - b) & kMask; }

}  // namespace

// next_seq reads config rather than cfg, which has been moved from by then. This relies on config
// being declared before next_seq in the class.
FarSide::FarSide(VirtualClock& clock, SimLink& link, FarSideConfig cfg)
    : config(std::move(cfg)), next_seq(config.isn & kMask), clock_(clock), link_(link) {
  oldest_ = next_seq;
}

void FarSide::raw_send(const std::vector<uint8_t>& bytes) {
  link_.send(true, server_address(), bytes.data(), static_cast<int32_t>(bytes.size()));
}

void FarSide::send_raw(const std::vector<uint8_t>& bytes) { raw_send(bytes); }

// INT64_MAX means nothing is pending. With the client's window full, the queue still yields a
// time, and timer() moves next_send_ on by one interval at each such call.
int64_t FarSide::next_time() const {
  int64_t t = INT64_MAX;
  if (ack_due_ && config.send_acks) t = next_ack_;
  if (connected && (!queue_.empty() || !resend_.empty())) t = std::min(t, next_send_);
  if (!unacked_.empty()) t = std::min(t, last_progress_ + 200000);
  return t;
}

void FarSide::on_datagram(const std::vector<uint8_t>& d, int64_t arrival_us) {
  const uint8_t type = d[0];
  if (type < 128) {
    if (config.windowed_reports) measure_window(d, arrival_us < 0 ? clock_.now : arrival_us);
    on_sequenced(d, arrival_us < 0 ? clock_.now : arrival_us);
    return;
  }
  if (type == 128 && d.size() == 344) {
    ++connects_seen;
    // With ignore_connects at 2, the first two connects are only counted and the third is
    // answered.
    if (!config.answer_connects || connects_seen <= config.ignore_connects) return;
    client_isn = get32(d, 4) & kMask;
    client_port = static_cast<uint16_t>(get16(d, 20));
    client_window_ = get32(d, 8);
    expected_ = client_isn;
    // One before the first number, so that losing the very first datagrams also shows as a gap in
    // note_missing().
    top_ = (client_isn - 1) & kMask;
    missing_.clear();
    window = 128;
    // Both sizes leave room for the host at byte 152: at most 127 bytes are copied, so even in 280
    // bytes a terminating zero remains.
    std::vector<uint8_t> a(config.version >= 7 ? 344 : 280, 0);
    a[0] = 128;
    a[1] = static_cast<uint8_t>(config.version);
    put16(a, 2, config.payload);
    put32(a, 4, config.isn & kMask);
    put32(a, 8, config.window);
    put32(a, 12, 4000);
    put16(a, 16, get16(d, 16));  // names the client's round-trip slot
    put16(a, 18, config.flags);
    put16(a, 20, 33001);
    put16(a, 22, config.target_port >= 0 ? static_cast<uint32_t>(config.target_port) : client_port);
    memcpy(&a[24], "server.test", 11);
    memcpy(&a[152], config.target_host.data(), std::min<size_t>(config.target_host.size(), 127));
    raw_send(a);
    return;
  }
  if (type == 129 && d.size() == 20) {
    const uint32_t ack_sq = get16(d, 2);
    const uint32_t data_sq = get32(d, 4) & kMask;
    client_window_ = get32(d, 12);
    std::vector<uint8_t> a2(8, 0);
    a2[0] = 131;
    put16(a2, 2, ack_sq);
    put32(a2, 4, next_seq);
    raw_send(a2);
    // From version 6 on, the client's first ack starts the probing instead of completing the
    // connection; connected is then set once the confirmed probe has been echoed.
    if (!connected && config.version >= 6 && !pmtu_done) {
      // Path MTU determination: a probe the client echoes, then the confirmed size.
      std::vector<uint8_t> p(8 + config.probe_size, 0);
      p[0] = 136;
      p[1] = 0x01;
      put16(p, 2, 1);
      put16(p, 4, config.probe_size);
      raw_send(p);
      return;
    }
    if (!connected) {
      connected = true;
      last_progress_ = clock_.now;
      return;
    }
    // Cumulative acknowledgement of the far side's data.
    while (!unacked_.empty() && diff(data_sq, oldest_) < 0x20000000) {
      // data_sq is itself covered. With oldest_ at 5000 and data_sq at 5001, both are erased; at
      // 5002 the difference wraps to 0x3FFFFFFF and the loop ends, so an old or repeated ack
      // removes nothing.
      unacked_.erase(oldest_);
      oldest_ = (oldest_ + 1) & kMask;
      last_progress_ = clock_.now;
    }
    return;
  }
  if (type == 136 && d.size() >= 8) {
    const uint8_t flags = d[1];
    // 0x02 is the echo of the first probe and 0x06 that of the confirmed one, which went out with
    // 0x04 set as well.
    if (flags == 0x02) {
      std::vector<uint8_t> p(8 + config.confirmed_size, 0);
      p[0] = 136;
      p[1] = 0x01 | 0x04;
      put16(p, 2, 2);
      put16(p, 4, config.confirmed_size);
      raw_send(p);
    } else if (flags == 0x06) {
      std::vector<uint8_t> a(20, 0);
      a[0] = 129;
      // Number 0 lies outside the count of send_ack(), which starts at 1. Its slot in ack_sent_at_
      // is still empty, so the ack2 for it gives no round-trip sample.
      put16(a, 2, 0);
      put32(a, 4, (client_isn - 1) & kMask);
      put32(a, 8, 20000);
      put32(a, 12, config.window);
      put32(a, 16, config.link_speed);
      raw_send(a);
      pmtu_done = true;
      connected = true;
      last_progress_ = clock_.now;
    }
    return;
  }
  if (type == 130 && d.size() >= 4) {
    const uint32_t n = get16(d, 2);
    for (uint32_t i = 0; i < n && 4 + 4 * i + 4 <= d.size(); ++i) {
      const uint32_t e = get32(d, 4 + 4 * i);
      uint32_t first = e & kMask;
      uint32_t last = first;
      // A set top bit makes this word the start of a range whose last number is the next word,
      // hence the extra step of i.
      if (e & 0x80000000u) last = get32(d, 4 + 4 * ++i) & kMask;
      for (uint32_t s = first;; s = (s + 1) & kMask) {
        if (unacked_.count(s)) resend_.insert(s);
        // Tested before the step, so a single number runs once and a range may cross the wrap.
        if (s == last) break;
      }
    }
    next_send_ = std::min(next_send_, clock_.now);
    return;
  }
  if (type == 131 && d.size() == 8) {
    // The client's ack2 echoes an ack of ours: a round trip.
    const uint32_t ack_sq = get16(d, 2);
    int64_t& sent = ack_sent_at_[ack_sq % 64];
    if (sent > 0 && clock_.now >= sent) {
      const int64_t sample = clock_.now - sent;
      // Each new sample weighs one eighth: 40000 followed by a sample of 48000 gives 41000.
      srtt_ = srtt_ == 0 ? sample : (7 * srtt_ + sample) / 8;
      shortest_rtt_ = shortest_rtt_ == 0 ? sample : std::min(shortest_rtt_, sample);
    }
    // Emptied after use, so a repeated ack2 cannot count as a second, longer round trip.
    sent = 0;
    return;
  }
  if (type == 133 && d.size() == 1) {
    ++shutdowns;
    raw_send({133});
  }
}

void FarSide::on_sequenced(const std::vector<uint8_t>& d, int64_t arrival_us) {
  if (d.size() < 8) return;
  const uint32_t seq = get32(d, 0) & kMask;
  const uint32_t f = diff(seq, expected_);
  // The first datagram after an ack that left nothing held schedules the next ack 10 ms on; a due ack
  // is never put off by one arriving at its time.
  if (!ack_due_) next_ack_ = clock_.now + 10000;
  // Set for duplicates too, so a client that resends because an ack was lost gets another ack.
  ack_due_ = true;
  // A datagram already delivered still counts towards the rate, but its flags are hidden so that
  // it cannot start or end a burst.
  if (config.sized_receiver) measure(seq, f < 0x20000000 ? d[5] : 0, arrival_us);
  if (f >= 0x20000000) return;  // already delivered
  note_missing(seq);
  // emplace fails for a number already held, which keeps duplicates out of the byte count.
  if (held_.emplace(seq, d).second && d[4] == 1) new_data_bytes += d.size() - 8;
  // Looked up by number instead of taken from the front, because after a wrap the map's smallest
  // key is not the next one expected.
  for (auto it = held_.find(expected_); it != held_.end(); it = held_.find(expected_)) {
    std::vector<uint8_t> head = std::move(it->second);
    held_.erase(it);
    missing_.erase(expected_);
    expected_ = (expected_ + 1) & kMask;
    deliver(head);
  }
  if (config.sized_receiver) check_burst_complete(arrival_us);
}

void FarSide::measure(uint32_t seq, uint8_t flags, int64_t at) {
  ++rate_count_;
  if (flags != 0 && !measuring_) {
    measuring_ = true;
    stop_seen_ = false;
    rate_start_ = at;
    // One less, so the datagram that opens the burst is counted: 16 datagrams with 2000 us between
    // first and last read as 8000 per second. Plain samples below leave their opening datagram
    // out.
    rate_count_start_ = rate_count_ - 1;
    grow_window(2);
  }
  if (measuring_) {
    if (flags & 2) {
      stop_seen_ = true;
      stop_seq_ = seq;
    }
    // Datagrams sharing one arrival time leave receive_rate as it was and avoid a division by
    // zero.
    if (at > rate_start_) {
      const double real = static_cast<double>(rate_count_ - rate_count_start_) * 1e6 / static_cast<double>(at - rate_start_);
      receive_rate = static_cast<uint32_t>(std::ceil(real * config.burst_reading));
    }
    return;
  }
  if (!sampled_) {
    sampled_ = true;
    rate_start_ = at;
    rate_count_start_ = rate_count_;
    return;
  }
  if (at - rate_start_ <= 10000) return;
  const uint64_t count = rate_count_ - rate_count_start_;
  // Rounded up, then averaged with the previous rate: 30 datagrams in 12000 us give 2500, and with
  // 3000 before that the result is 2750.
  const auto fresh = static_cast<uint32_t>((count * 1000000 + static_cast<uint64_t>(at - rate_start_) - 1) /
                                           static_cast<uint64_t>(at - rate_start_));
  receive_rate = receive_rate == 0 ? fresh : (fresh + receive_rate) / 2;
  grow_window(4);
  rate_start_ = at;
  rate_count_start_ = rate_count_;
}

void FarSide::measure_window(const std::vector<uint8_t>& d, int64_t at) {
  ++window_count_;
  // A measurement burst (flags in byte 5: 1 first, 4 member, 2 last) is measured on its own, and its
  // reading is reported until the sender has moved on: the first datagram without flags opens a fresh
  // window (a sender that paused after its burst, waiting for the acks, has not been sending slowly),
  // reported after 50 ms so that a reading far from what the path takes is corrected within a round
  // trip; later windows are 100 ms.
  if (d.size() >= 8 && d[5] != 0) {
    if (d[5] & 1) {
      burst_start_ = at;
      burst_count_ = 0;
    }
    ++burst_count_;
    // A burst that arrived within one microsecond (coalesced into one read) counts as taking one.
    if ((d[5] & 2) && burst_count_ > 1) {
      const int64_t span = std::max<int64_t>(at - burst_start_, 1);
      // Counts the intervals, not the datagrams: 17 datagrams over 1600 us make 16 intervals, or
      // 10000 per second before burst_reading is applied.
      const double reading = static_cast<double>(burst_count_ - 1) * 1e6 / static_cast<double>(span) * config.burst_reading;
      config.ack_bandwidth = static_cast<uint32_t>(std::min<double>(std::ceil(reading), UINT32_MAX));
      after_burst_ = true;
    }
  } else if (after_burst_) {
    after_burst_ = false;
    window_start_ = at;
    // The datagram that opens this window is counted in it, whereas one that closes a window
    // belongs to the window it closes, so the count then restarts at 0.
    window_count_ = 1;
    window_length_ = 50000;
  } else if (at - window_start_ >= window_length_) {
    config.ack_bandwidth = static_cast<uint32_t>(window_count_ * 1000000 / static_cast<uint64_t>(at - window_start_));
    window_start_ = at;
    window_count_ = 0;
    window_length_ = 100000;
  }
}

void FarSide::check_burst_complete(int64_t at) {
  // Complete once everything up to the burst's last datagram has arrived.
  if (!measuring_ || !stop_seen_ || diff(stop_seq_, expected_) < 0x20000000) return;
  measuring_ = false;
  sampled_ = true;
  grow_window(3);
  rate_start_ = at;
  rate_count_start_ = rate_count_;
  // Sent at once, so the client learns the burst's rate and the enlarged window without waiting
  // for the next tick.
  send_ack();
  next_ack_ = clock_.now + 10000;
}

void FarSide::grow_window(int32_t event) {
  const int64_t rtt = std::max<int64_t>(shortest_rtt_, 20000);
  const int64_t rate = std::max<int64_t>(receive_rate != 0 ? receive_rate : 4000, 5);
  // Datagrams that fit in three times the round trip plus 20 ms, rounded up: a 20000 us round trip
  // at 4000 per second gives 480.
  const int64_t c = std::max<int64_t>(((10000 + rtt + 10000) * rate * 3 + 999999) / 1000000, 1);
  int64_t w = window;
  if (event == 2) {
    w += 32;
  } else if (event == 3) {
    w += c;
  } else if (c >= w) {
    w = c;
  } else if (w - (w + 9) / 10 > c) {
    w -= (w + 9) / 10;
  }
  window = static_cast<uint32_t>(std::min<int64_t>(std::max<int64_t>(w, 32), 99999));
}

void FarSide::deliver(const std::vector<uint8_t>& d) {
  const uint8_t type = d[4];
  const uint8_t src = d[6];
  if (type == 0 && config.answer_connection) {
    client_cid = src;
    const uint8_t none = 0;
    queue_sequenced(0, &none, 0);
  } else if (type == 1) {
    auto& r = received[src];
    r.insert(r.end(), d.begin() + 8, d.end());
  } else if (type == 2) {
    queue_sequenced(2, nullptr, 0);
  }
}

// Bytes 0 to 3 stay zero here; timer() writes the sequence number on sending, so numbers follow
// the order of actual transmission.
void FarSide::queue_sequenced(uint8_t type, const uint8_t* payload, size_t length) {
  std::vector<uint8_t> d(8 + length, 0);
  d[4] = type;
  d[6] = config.cid;
  d[7] = static_cast<uint8_t>(client_cid < 0 ? 0 : client_cid);
  if (length > 0) memcpy(&d[8], payload, length);
  queue_.push_back(std::move(d));
  // Pulls the send time back to now, as timer() pushes it ahead even when it had nothing to send.
  next_send_ = std::min(next_send_, clock_.now);
}

void FarSide::send_data(const std::vector<uint8_t>& bytes) {
  for (size_t at = 0; at < bytes.size(); at += config.payload) {
    const size_t n = std::min<size_t>(config.payload, bytes.size() - at);
    queue_sequenced(1, bytes.data() + at, n);
  }
}

void FarSide::send_ack() {
  std::vector<uint8_t> a(20, 0);
  a[0] = 129;
  // At least 1, because 0 marks an empty slot.
  ack_sent_at_[ack_sq_ % 64] = clock_.now > 0 ? clock_.now : 1;
  put16(a, 2, ack_sq_++);
  // The last number received in order; datagrams held beyond a gap are not acknowledged.
  put32(a, 4, (expected_ - 1) & kMask);
  put32(a, 8, static_cast<uint32_t>(std::max<int64_t>(srtt_, 20000)));
  put32(a, 12, config.sized_receiver ? window : config.window);
  put32(a, 16, config.sized_receiver ? receive_rate : config.ack_bandwidth);
  raw_send(a);
}

void FarSide::note_missing(uint32_t seq) {
  missing_.erase(seq);
  // A repeat of the highest number or an older one opens no gap. If top_ is 100 and 103 arrives,
  // 101 and 102 are recorded as never reported.
  if (diff(seq, top_) == 0 || diff(seq, top_) >= 0x20000000) return;
  // Everything between the highest so far and this number is missing.
  for (uint32_t s = (top_ + 1) & kMask; s != seq; s = (s + 1) & kMask) missing_.emplace(s, 0);
  top_ = seq;
}

int64_t FarSide::nak_wait() const { return srtt_ > 0 ? srtt_ + 10000 : config.nak_repeat_us; }

void FarSide::send_nak(int64_t now) {
  // The gaps never reported, or reported longer than a round trip ago, in order from the next expected.
  std::vector<uint32_t> due;
  for (auto& entry : missing_) {
    // Stored as distances from expected_, so that sorting gives the right order across a wrap.
    if (entry.second == 0 || now - entry.second >= nak_wait()) due.push_back(diff(entry.first, expected_));
  }
  if (due.empty()) return;
  std::sort(due.begin(), due.end());
  std::vector<uint32_t> entries;
  // A run takes up to two words, and the list stops at 256. Gaps left out keep their old report
  // time and are still due at the next tick.
  for (size_t i = 0; i < due.size() && entries.size() + 2 <= 256;) {
    size_t j = i;
    while (j + 1 < due.size() && due[j + 1] == due[j] + 1) ++j;
    const uint32_t first = (expected_ + due[i]) & kMask;
    const uint32_t last = (expected_ + due[j]) & kMask;
    if (i == j) {
      entries.push_back(first);
    } else {
      // With expected_ at 100 and distances 0, 1, 2 and 5, the list becomes 100 with the top bit
      // set, 102, 105.
      entries.push_back(first | 0x80000000u);
      entries.push_back(last);
    }
    for (size_t k = i; k <= j; ++k) missing_[(expected_ + due[k]) & kMask] = now;
    i = j + 1;
  }
  std::vector<uint8_t> n(4 + 4 * entries.size(), 0);
  n[0] = 130;
  put16(n, 2, static_cast<uint32_t>(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) put32(n, 4 + 4 * i, entries[i]);
  raw_send(n);
  ++naks_sent;
}

void FarSide::timer() {
  const int64_t now = clock_.now;
  if (ack_due_ && config.send_acks && now >= next_ack_) {
    send_ack();
    if (!missing_.empty()) send_nak(now);
    // While datagrams are held behind a gap the ticks go on, so naks can be repeated even if
    // nothing more arrives.
    ack_due_ = !held_.empty();
    next_ack_ = now + 10000;
  }
  if (!unacked_.empty() && now - last_progress_ >= 200000) {
    // Only the oldest datagram is resent on a time-out, and the 200 ms start again from here.
    resend_.insert(oldest_);
    last_progress_ = now;
    next_send_ = std::min(next_send_, now);
  }
  if (!connected || now < next_send_) return;
  // Retransmissions go before new data, one per interval, and are not limited by the client's
  // window.
  if (!resend_.empty()) {
    const uint32_t s = *resend_.begin();
    resend_.erase(resend_.begin());
    // An ack may have covered this number after it was marked for resending.
    if (unacked_.count(s)) raw_send(unacked_[s]);
    next_send_ = now + config.send_interval_us;
    return;
  }
  if (!queue_.empty() && unacked_.size() < client_window_) {
    std::vector<uint8_t> d = std::move(queue_.front());
    queue_.pop_front();
    put32(d, 0, next_seq);
    // Written again because the client's cid may have become known only after the datagram was
    // queued.
    d[7] = static_cast<uint8_t>(client_cid < 0 ? 0 : client_cid);
    // With nothing outstanding the time-out starts at this datagram; otherwise earlier idle time
    // would count towards it.
    if (unacked_.empty()) last_progress_ = now;
    unacked_[next_seq] = d;
    next_seq = (next_seq + 1) & kMask;
    raw_send(d);
  }
  next_send_ = now + config.send_interval_us;
}

}  // namespace udp_test
