/*
 * Turns the engine's raw session snapshots into progress reports. makeProgress passes its snapshot
 * to update, which keeps a ring of recent samples and the average rate since the start;
 * segmentRates then supplies the smoothed rate and networkStats the packet figures.
 * makeFinalProgress works from the closing snapshot alone and leaves the ring untouched. Times are
 * in microseconds, and rates in bytes per second until bitsPerSecond converts them. The state is
 * not locked, so calls must not overlap.
 */
#include "sdk/TransportEngineStats.h"

#include <cstring>

#include "engine/platform/time_clock.h"

namespace {

// The engine keeps its counts signed; a negative one counts as nothing.
uint64_t u64(int64_t value) { return value > 0 ? static_cast<uint64_t>(value) : 0; }

// a * b / c without overflow of the product; c must not be 0.
uint64_t mulDiv(uint64_t a, uint64_t b, uint64_t c) {
  // The 128-bit product cannot wrap; a quotient too large for 64 bits becomes the largest value.
  const unsigned __int128 q = static_cast<unsigned __int128>(a) * b / c;
  return q > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(q);
}

// lost x 10000 / (lost + other), the sum taken without wrapping: at most 10000.
uint64_t lossPer10K(unsigned __int128 lost, uint64_t other) {
  // With 5 lost and 95 others this gives 50000 / 100 = 500, that is 5 percent.
  const unsigned __int128 divisor = lost + other;
  return divisor == 0 ? 0 : static_cast<uint64_t>(lost * 10000 / divisor);
}

uint64_t percentage(uint64_t done, uint64_t total) {
  if (done == 0 || total == 0) return 0;
  const uint64_t percent = mulDiv(done, 100, total);
  // done may exceed total, so the result is capped. Fractions are dropped: 999 of 1000 reads 99.
  return percent > 100 ? 100 : percent;
}

uint64_t bitsPerSecond(uint64_t bytesPerSecond) {
  return bytesPerSecond > UINT64_MAX / 8 ? UINT64_MAX : bytesPerSecond * 8;
}

int64_t wallClock() {
  int64_t now = 0;
  time_now_us(&now);
  return now;
}

}  // namespace

TransportEngineStats::TransportEngineStats(Clock clock) : clock_(clock != nullptr ? clock : &wallClock) {
  reset();
}

int64_t TransportEngineStats::now() const { return clock_(); }

void TransportEngineStats::reset() {
  count_ = 0;
  startTaken_ = false;
  start_ = end_ = elapsed_ = 0;
  averageRate_ = smoothedRate_ = 0;
  for (int i = 0; i < kSamples; ++i) {
    ring_[i].next = (i + 1) % kSamples;
    // Adding kSamples before subtracting keeps the index from going negative: slot 0 gets kSamples
    // - 1.
    ring_[i].prev = (i + kSamples - 1) % kSamples;
    ring_[i].timestamp = 0;
    std::memset(&ring_[i].stats, 0, sizeof ring_[i].stats);
  }
  newest_ = oldest_ = -1;
}

void TransportEngineStats::update(const tecl_session_stats& snapshot, bool download) {
  // The engine's start time is taken once. Until it appears the local clock stands in, and the
  // first positive start_time then replaces that value.
  if (!startTaken_ && snapshot.start_time > 0) {
    start_ = snapshot.start_time;
    startTaken_ = true;
  }
  if (start_ == 0) start_ = now();

  int sample;
  if (newest_ < 0) {
    count_ = 1;
    sample = 0;
  } else {
    sample = ring_[newest_].next;
    if (oldest_ < 0) {
      oldest_ = newest_;
      ++count_;
    } else if (count_ == kSamples) {
      oldest_ = ring_[oldest_].next;  // the sample about to be filled was the oldest
    } else {
      ++count_;
    }
  }
  newest_ = sample;
  ring_[sample].timestamp = snapshot.snapshot_time;
  ring_[sample].stats = snapshot;

  // Once an end time has been seen it is kept, so late snapshots no longer stretch the elapsed
  // time and lower the average.
  if (end_ != 0) {
    elapsed_ = end_ - start_;
  } else if (snapshot.end_time > 0) {
    end_ = snapshot.end_time;
    elapsed_ = end_ - start_;
  } else if (snapshot.snapshot_time >= start_) {
    elapsed_ = snapshot.snapshot_time - start_;
  } else {
    elapsed_ = now() - start_;
  }

  const uint64_t bytes = u64(download ? snapshot.session_transferred : snapshot.acked);
  // 5,000,000 bytes in 2,000,000 microseconds give 2,500,000 bytes per second. With no elapsed
  // time the byte count itself serves as the rate.
  averageRate_ = bytes != 0 && elapsed_ > 0 ? mulDiv(bytes, 1000000, static_cast<uint64_t>(elapsed_)) : bytes;
}

// Up to three segment rates, newest first; returns how many.
uint64_t TransportEngineStats::segmentRates(uint64_t* rates) const {
  uint64_t n = 0;
  // Needs at least two samples: with oldest_ at -1 the walk back would have no end mark.
  // makeProgress checks this before calling.
  int cur = newest_;
  while (n < 3) {
    const int64_t curBytes = ring_[cur].stats.session_transferred;
    int p = cur;
    int steps = 0;
    // A segment reaches back at least nine samples, and further while the byte count is unchanged,
    // unless the oldest sample comes first. With samples 0 to 19 and steadily growing bytes, the
    // first runs from 19 to 10 and the second from 9 to 0.
    while (p != oldest_) {
      p = ring_[p].prev;
      ++steps;
      if (steps >= 9 && ring_[p].stats.session_transferred != curBytes) break;
    }
    const uint64_t now = u64(curBytes), then = u64(ring_[p].stats.session_transferred);
    const uint64_t moved = now > then ? now - then : 0;
    const int64_t span = ring_[cur].timestamp - ring_[p].timestamp;
    rates[n++] = span > 0 ? mulDiv(moved, 1000000, static_cast<uint64_t>(span)) : 0;
    // Going on from the oldest sample would add an empty segment with rate 0 and pull the mix
    // down.
    if (p == oldest_ || ring_[p].prev == oldest_) break;
    cur = ring_[p].prev;
  }
  return n;
}

std::shared_ptr<Plx::TransferProgress> TransportEngineStats::makeProgress(const std::string& transferId,
                                                                          int direction,
                                                                          const tecl_session_stats& snapshot) {
  const bool download = direction != 0;
  update(snapshot, download);

  const uint64_t skipped = u64(snapshot.skipped);
  uint64_t done;
  if (download) {
    done = u64(snapshot.session_transferred) + skipped;
  } else {
    // acked_recv is preferred, and acked fills in while it is 0. Skipped bytes count as done but
    // not towards the rates.
    done = (snapshot.acked_recv != 0 ? u64(snapshot.acked_recv) : u64(snapshot.acked)) + skipped;
  }
  const uint64_t total = u64(snapshot.tb);

  if (newest_ >= 0 && count_ != 0) {
    if (oldest_ < 0 || count_ == 1) {
      smoothedRate_ = averageRate_;
    } else {
      uint64_t r[3];
      const uint64_t n = segmentRates(r);
      double combined = static_cast<double>(r[0]);
      // Newer segments weigh more, and the weights add up to 1: rates 100 and 50 give 85, while
      // 100, 50 and 0 give 65.
      if (n == 2) combined = 0.7 * static_cast<double>(r[0]) + 0.3 * static_cast<double>(r[1]);
      if (n == 3) {
        combined = 0.5 * static_cast<double>(r[0]) + 0.3 * static_cast<double>(r[1]) +
                   0.2 * static_cast<double>(r[2]);
      }
      // (A double at or above 2^64 has no integer value: the rate is then the largest one.)
      smoothedRate_ = combined >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(combined);
    }
  }

  // Uses the average rate, not the smoothed one: 300 bytes left at 100 bytes per second give 3
  // seconds. 0 means nothing left or no rate yet.
  const uint64_t eta = averageRate_ != 0 && total > done ? (total - done) / averageRate_ : 0;
  const transfer_progress_stats block = networkStats(snapshot, download);
  return std::make_shared<Plx::TransferProgress>(transferId, done, total, percentage(done, total), eta,
                                                 bitsPerSecond(smoothedRate_), &block);
}

std::shared_ptr<Plx::TransferProgress> TransportEngineStats::makeFinalProgress(
    const std::string& transferId, int direction, const tecl_session_stats& snapshot) const {
  if (snapshot.start_time == 0 || snapshot.end_time == 0) return nullptr;
  const uint64_t done = u64(snapshot.skipped) + u64(snapshot.total_transferred);
  const uint64_t moved = u64(snapshot.session_transferred);
  const int64_t span = snapshot.end_time - snapshot.start_time;
  const uint64_t rate = span > 0 ? mulDiv(moved, 1000000, static_cast<uint64_t>(span)) : moved;
  const uint64_t total = u64(snapshot.tb);
  const transfer_progress_stats block = networkStats(snapshot, direction != 0);
  return std::make_shared<Plx::TransferProgress>(transferId, done, total, percentage(done, total), 0,
                                                 bitsPerSecond(rate), &block);
}

transfer_progress_stats TransportEngineStats::networkStats(const tecl_session_stats& snapshot, bool download) {
  const tecl_transport_stats& c = snapshot.control_channel;
  const tecl_transport_stats& d = snapshot.data_channel;
  transfer_progress_stats s{};
  s.ctrlplane_loss_per10K = lossPer10K(c.packets_resent, c.packets_sent);
  s.ctrlplane_packets_sent = c.packets_sent;
  s.ctrlplane_packets_resent = c.packets_resent;
  s.ctrlplane_packets_acked = c.packets_acked;
  s.ctrlplane_packets_read = c.packets_read;
  s.ctrlplane_packets_rejected_dup = c.packets_rejected_dup;
  s.ctrlplane_packets_rejected_left = c.packets_rejected_left;
  s.ctrlplane_packets_rejected_right = c.packets_rejected_right;
  s.ctrlplane_bytes_sent = c.bytes_sent;
  s.ctrlplane_bytes_resent = c.bytes_resent;
  s.ctrlplane_bytes_acked = c.bytes_acked;
  s.ctrlplane_bytes_read = c.bytes_read;
  // A download measures loss by the packets it rejected, an upload by those it resent. With 4
  // rejected and 96 read the figure is 400.
  if (download) {
    const unsigned __int128 rejected = static_cast<unsigned __int128>(d.packets_rejected_dup) + d.packets_rejected_left +
                                       d.packets_rejected_right;
    s.dataplane_loss_per10K = lossPer10K(rejected, d.packets_read);
  } else {
    s.dataplane_loss_per10K = lossPer10K(d.packets_resent, d.packets_sent);
  }
  s.dataplane_packets_sent = d.packets_sent;
  s.dataplane_packets_resent = d.packets_resent;
  s.dataplane_packets_acked = d.packets_acked;
  s.dataplane_packets_read = d.packets_read;
  s.dataplane_packets_rejected_dup = d.packets_rejected_dup;
  s.dataplane_packets_rejected_left = d.packets_rejected_left;
  s.dataplane_packets_rejected_right = d.packets_rejected_right;
  s.dataplane_bytes_sent = d.bytes_sent;
  s.dataplane_bytes_resent = d.bytes_resent;
  s.dataplane_bytes_acked = d.bytes_acked;
  s.dataplane_bytes_read = d.bytes_read;
  s.files_transferred = u64(snapshot.files_transferred);
  s.files_skipped = u64(snapshot.files_skipped);
  s.files_failed = u64(snapshot.files_failed);
  return s;
}
