/*
 * Checks the arithmetic that turns engine session counters into progress figures: bytes done,
 * percentage, time left, average and smoothed rates, and packet loss. Tests build snapshots with
 * chosen times and counters, pass them to an estimator that reads a fake clock, and compare the
 * results with values worked out by hand. Live progress adds a sample to a window that the
 * smoothed rate is computed from, while final progress and networkStats work from the counters
 * they are given. Division results are cut down to whole numbers, which many expected values rely
 * on.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sdk/TransportEngineStats.h"

namespace {

// Times are in microseconds, so one second is 1000000.
constexpr int64_t kSecond = 1000000;
constexpr int64_t kStart = 1700000000 * kSecond;

// Set by a test before it makes progress; it matters where a snapshot has no usable time of its
// own.
int64_t g_now = 0;
int64_t fakeClock() { return g_now; }

tecl_session_stats snapshot(int64_t start, int64_t at, int64_t sessionBytes, int64_t tb) {
  tecl_session_stats s{};
  s.start_time = start;
  s.snapshot_time = at;
  s.session_transferred = sessionBytes;
  s.tb = tb;
  return s;
}

TEST(TransportEngineStats, FirstSnapshotTableOfCases) {
  struct Case {
    const char* what;
    int direction;
    tecl_session_stats stats;
    int64_t now;
    // The time left is in seconds and the formatted rate in bits per second, eight times the byte
    // rate.
    uint64_t done, total, percent, eta, formattedRate;
  };
  std::vector<Case> cases;
  // 5000000 bytes in 2 s is 2500000 bytes per second, or 20000000 bits. The other 5000000 bytes
  // need 2 s more.
  cases.push_back({"download 5 MB after 2 s", 1, snapshot(kStart, kStart + 2 * kSecond, 5000000, 10000000), 0,
                   5000000, 10000000, 50, 2, 20000000});
  {
    tecl_session_stats s = snapshot(kStart, kStart + kSecond, 0, 4000);
    s.acked = 700;
    s.skipped = 300;
    // Done is 700 + 300 skipped = 1000 of 4000, or 25 percent. The rate leaves skipped bytes out:
    // 700 x 8 = 5600. Time left is 3000 / 700, cut to 4.
    cases.push_back({"upload without acked_recv uses acked", 0, s, 0, 1000, 4000, 25, 4, 5600});
    s.acked_recv = 1700;
    // Done becomes 1700 + 300 = 2000, but the rate stays at 700 bytes per second, so the time left
    // is 2000 / 700, cut to 2.
    cases.push_back({"upload prefers acked_recv; the rate follows acked", 0, s, 0, 2000, 4000, 50, 2, 5600});
    s.acked_recv = 5000;
    s.skipped = 1000;
    // 5000 + 1000 = 6000 is reported as it is; only the percentage stops at 100. An unsigned 4000
    // - 6000 would wrap to a huge time left, so it must be 0.
    cases.push_back({"more done than expected: clamped, no wrap", 0, s, 0, 6000, 4000, 100, 0, 5600});
  }
  cases.push_back({"tb 0 gives percentage 0", 1, snapshot(kStart, kStart + kSecond, 10, 0), 0, 10, 0, 0, 0, 80});
  cases.push_back({"nothing moved: rate 0, ETA 0", 1, snapshot(kStart, kStart + kSecond, 0, 100), 0, 0, 100, 0, 0, 0});
  // The snapshot time lies before the start, so the elapsed time runs to the clock, 4 s: 1000000
  // bytes per second, with 4000000 bytes still to go.
  cases.push_back({"snapshot before the start uses the clock", 1,
                   snapshot(kStart, kStart - kSecond, 4000000, 8000000), kStart + 4 * kSecond, 4000000, 8000000,
                   50, 4, 8000000});
  // The expected rate is 3000 x 8, as if one second had passed, so a missing start time neither
  // divides by zero nor counts from time 0.
  cases.push_back({"no start time: the clock stands in", 1, snapshot(0, 0, 3000, 3000), kStart, 3000, 3000, 100,
                   0, 24000});
  {
    tecl_session_stats s = snapshot(kStart, kStart + kSecond, 1000, 4000);
    s.skipped = 3500;
    cases.push_back({"download counts skipped bytes as done", 1, s, 0, 4500, 4000, 100, 0, 8000});
  }
  for (const Case& c : cases) {
    g_now = c.now;
    // A new estimator per case holds a single sample, and with one sample the smoothed rate must
    // equal the average.
    TransportEngineStats estimator(&fakeClock);
    const auto progress = estimator.makeProgress("id-1", c.direction, c.stats);
    ASSERT_NE(nullptr, progress) << c.what;
    EXPECT_EQ("id-1", progress->name()) << c.what;
    EXPECT_EQ(c.done, progress->getBytesTransferred()) << c.what;
    EXPECT_EQ(c.total, progress->getTotalBytes()) << c.what;
    EXPECT_EQ(c.percent, progress->getPercentComplete()) << c.what;
    EXPECT_EQ(c.eta, progress->getEta()) << c.what;
    EXPECT_EQ(c.formattedRate, progress->getFormattedRate()) << c.what;
    EXPECT_EQ(estimator.averageRate(), estimator.smoothedRate()) << c.what;
  }
}

TEST(TransportEngineStats, LossRatesByDirection) {
  tecl_session_stats s = snapshot(kStart, kStart + kSecond, 0, 0);
  s.data_channel.packets_sent = 100;
  s.data_channel.packets_resent = 5;
  s.data_channel.packets_read = 990;
  s.data_channel.packets_rejected_dup = 4;
  s.data_channel.packets_rejected_left = 3;
  s.data_channel.packets_rejected_right = 3;
  s.control_channel.packets_sent = 9990;
  s.control_channel.packets_resent = 10;
  s.control_channel.bytes_read = 77;
  s.files_transferred = 2;
  s.files_skipped = 1;
  s.files_failed = 3;
  const transfer_progress_stats upload = TransportEngineStats::networkStats(s, false);
  const transfer_progress_stats download = TransportEngineStats::networkStats(s, true);
  // Loss is per 10000 packets. Upload: 5 resent of 100 + 5 gives 476. Download: 4 + 3 + 3 = 10
  // rejected of 990 + 10 gives 100. Control channel: 10 resent of 9990 + 10 gives 10.
  EXPECT_EQ(476u, upload.dataplane_loss_per10K);
  EXPECT_EQ(100u, download.dataplane_loss_per10K);
  EXPECT_EQ(10u, upload.ctrlplane_loss_per10K);
  EXPECT_EQ(77u, upload.ctrlplane_bytes_read);
  EXPECT_EQ(990u, download.dataplane_packets_read);
  EXPECT_EQ(2u, download.files_transferred);
  EXPECT_EQ(1u, download.files_skipped);
  EXPECT_EQ(3u, download.files_failed);
  // With all counters at zero the divisor is zero as well; the rate must be 0.
  EXPECT_EQ(0u, TransportEngineStats::networkStats(tecl_session_stats{}, true).dataplane_loss_per10K);

  // Found by fuzzing the progress: counters whose sum passes 64 bits wrapped it, and the rate rose far
  // above 10000.
  s.data_channel.packets_rejected_dup = s.data_channel.packets_rejected_left = UINT64_MAX;
  s.data_channel.packets_read = 2;
  s.control_channel.packets_resent = UINT64_MAX;
  s.control_channel.packets_sent = 1;
  // The lost packets vastly outnumber the others, but a few did get through, so the share stays
  // just below one and is cut to 9999 instead of reaching 10000.
  EXPECT_EQ(9999u, TransportEngineStats::networkStats(s, true).dataplane_loss_per10K);
  EXPECT_EQ(9999u, TransportEngineStats::networkStats(s, true).ctrlplane_loss_per10K);
}

// Feeds snapshots one second apart, starting at the start time, with the given per-second increments
// (increments[0] is the first snapshot's byte count).
void feed(TransportEngineStats& estimator, const std::vector<int64_t>& increments, int64_t start = kStart) {
  int64_t bytes = 0;
  for (std::size_t i = 0; i < increments.size(); ++i) {
    bytes += increments[i];
    // The byte count is cumulative, and snapshot times always run from kStart; the start argument
    // moves only the session's beginning.
    estimator.makeProgress("id", 1, snapshot(start, kStart + static_cast<int64_t>(i) * kSecond, bytes, 1 << 30));
  }
}

TEST(TransportEngineStats, SmoothedRateSegments) {
  struct Case {
    const char* what;
    std::vector<int64_t> increments;
    int64_t start;
    uint64_t smoothed;
  };
  std::vector<int64_t> three(30);
  // The weighted sum is 0.5 x 400 + 0.3 x 200 + 0.2 x 100 = 280.
  for (int i = 1; i < 30; ++i) three[i] = i <= 9 ? 100 : (i <= 19 ? 200 : 400);
  std::vector<int64_t> stalled(15, 0);
  // Counts run 0, 100, 200, 300 and then stay at 300 up to sample 14. The first differing count is
  // 200 at sample 2, 12 s earlier: 100 / 12 is cut to 8, and the sum 35.6 to 35.
  stalled[1] = stalled[2] = stalled[3] = 100;
  const std::vector<Case> cases = {
      // One segment from the oldest to the newest sample, not the average over the session.
      {"two samples", {0, 1000}, kStart - 3 * kSecond, 1000},
      // Segments 0-9, 10-19 and 20-29 (0 the newest) at 400, 200 and 100 bytes per second.
      {"thirty samples, weights 0.5 0.3 0.2", three, kStart, 280},
      // The newest segment stretches back past 9 steps to the first sample whose count differs:
      // 100 bytes over 12 s, then one second at 100: 0.7 x 8 + 0.3 x 100.
      {"stalled progress", stalled, kStart, 35},
  };
  for (const Case& c : cases) {
    TransportEngineStats estimator(&fakeClock);
    feed(estimator, c.increments, c.start);
    EXPECT_EQ(c.smoothed, estimator.smoothedRate()) << c.what;
  }
}

TEST(TransportEngineStats, RingKeepsThirtyAndResetForgets) {
  TransportEngineStats estimator(&fakeClock);
  feed(estimator, std::vector<int64_t>(31, 100));
  EXPECT_EQ(30, estimator.sampleCount());
  EXPECT_EQ(100u, estimator.smoothedRate());
  // Fed without a reset, so the times and byte counts jump back to the beginning; the window must
  // still hold exactly 30 samples.
  feed(estimator, std::vector<int64_t>(45, 100));
  EXPECT_EQ(30, estimator.sampleCount());

  estimator.reset();
  EXPECT_EQ(0, estimator.sampleCount());
  EXPECT_EQ(0u, estimator.averageRate());
  EXPECT_EQ(0u, estimator.smoothedRate());
  const auto progress = estimator.makeProgress("id", 1, snapshot(kStart, kStart + kSecond, 500, 1000));
  // 500 bytes in one second times 8. The samples from before the reset must have no part in it.
  EXPECT_EQ(4000u, progress->getFormattedRate());
  EXPECT_EQ(1, estimator.sampleCount());
}

TEST(TransportEngineStats, EndTimeIsTakenOnceAndFixesTheElapsedTime) {
  TransportEngineStats estimator(&fakeClock);
  tecl_session_stats s = snapshot(kStart, kStart + 2 * kSecond, 1000, 1000);
  s.end_time = kStart + 4 * kSecond;
  estimator.update(s, true);
  EXPECT_EQ(4 * kSecond, estimator.elapsed());
  // A later end time must be ignored: the elapsed time stays at 4 s, and the average at 1000 / 4 =
  // 250.
  s.end_time = kStart + 9 * kSecond;
  s.snapshot_time = kStart + 10 * kSecond;
  estimator.update(s, true);
  EXPECT_EQ(4 * kSecond, estimator.elapsed());
  EXPECT_EQ(250u, estimator.averageRate());
}

TEST(TransportEngineStats, FinalProgressTableOfCases) {
  struct Case {
    const char* what;
    int64_t start, end, sessionBytes, totalTransferred, skipped, tb;
    // False where a start or end time is missing; makeFinalProgress then returns null and the
    // remaining columns are not compared.
    bool made;
    uint64_t done, percent, formattedRate;
  };
  // Done is totalTransferred + skipped, but the rate comes from sessionBytes: 4000 bytes in 2 s is
  // 16000 bits per second, and in the last case 10 bytes in 1 s is 80. Equal start and end count
  // as one second, 700 x 8 = 5600.
  const Case cases[] = {
      {"no start time", 0, kStart, 10, 10, 0, 10, false, 0, 0, 0},
      {"no end time", kStart, 0, 10, 10, 0, 10, false, 0, 0, 0},
      {"completed in 2 s", kStart, kStart + 2 * kSecond, 4000, 3000, 1000, 4000, true, 4000, 100, 16000},
      {"start equals end", kStart, kStart, 700, 700, 0, 1400, true, 700, 50, 5600},
      {"more done than total", kStart, kStart + kSecond, 10, 900, 300, 1000, true, 1200, 100, 80},
  };
  TransportEngineStats estimator(&fakeClock);
  for (const Case& c : cases) {
    tecl_session_stats s{};
    s.start_time = c.start;
    s.end_time = c.end;
    s.session_transferred = c.sessionBytes;
    s.total_transferred = c.totalTransferred;
    s.skipped = c.skipped;
    s.tb = c.tb;
    const auto progress = estimator.makeFinalProgress("id", 0, s);
    ASSERT_EQ(c.made, progress != nullptr) << c.what;
    if (!progress) continue;
    EXPECT_EQ(c.done, progress->getBytesTransferred()) << c.what;
    EXPECT_EQ(c.percent, progress->getPercentComplete()) << c.what;
    EXPECT_EQ(0u, progress->getEta()) << c.what;
    EXPECT_EQ(c.formattedRate, progress->getFormattedRate()) << c.what;
  }
  // One estimator served all cases, and final progress must not have added samples to its window.
  EXPECT_EQ(0, estimator.sampleCount());
}

}  // namespace
