// Rate control arithmetic in virtual time: limits from the ceiling and floor, the IP MTU size, the
// measurement burst and its result, probes, decreases, the tickle threshold, and intervals that take
// no time.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/transports/udptrans_rate.h"
#include "tests/engine/transports/UdpBench.h"

namespace {

using udp_test::Bench;

struct RateFixture : ::testing::Test {
  Bench bench;
  udptrans_rate rate;
  void SetUp() override {
    udptrans_rate_init(&rate);
    bench.core->rate = udptrans_rate_hooks_for(&rate);
  }
};

TEST_F(RateFixture, LimitsFollowCeilingAndFloor) {
  EXPECT_EQ(rate.smallest, 1);
  EXPECT_EQ(rate.largest, 200000);
  udptrans_rate_set_ceiling(&rate, bench.core, 10200);
  EXPECT_EQ(rate.smallest, 100393);  // ceil(1e6 / (10200 / 1024))
  EXPECT_EQ(rate.regular, 0);        // limits applied again: measure again
  udptrans_rate_set_ceiling(&rate, bench.core, 5);  // clamped up to 10200
  EXPECT_EQ(rate.ceiling, 10200);
  udptrans_rate_set_floor(&rate, bench.core, 20000);  // a floor above the ceiling drags it up
  EXPECT_EQ(rate.ceiling, 20000);
  EXPECT_EQ(rate.floor, 20000);
  udptrans_rate_set_ceiling(&rate, bench.core, 15000);  // a ceiling below the floor drags it down
  EXPECT_EQ(rate.floor, 15000);
  udptrans_rate_set_ceiling(&rate, bench.core, 0);
  EXPECT_EQ(rate.smallest, 1);
  EXPECT_EQ(udptrans_rate_get_ceiling(&rate, bench.core), 1024 * 1000000LL);
  udptrans_rate_set_floor(&rate, bench.core, 0);
  EXPECT_EQ(udptrans_rate_get_floor(&rate, bench.core), 1024 * 1000000LL / 200000);
  udptrans_rate_set_floor(&rate, bench.core, 3000000000LL);
  EXPECT_EQ(rate.floor, 2040000000LL);
  // The floor's interval (1 us) is also the smallest: there is nothing to measure.
  EXPECT_EQ(rate.largest, 1);
  EXPECT_EQ(rate.regular, 1);
}

// A floor equal to the ceiling leaves one send interval: the data goes out at it from the first
// datagram, with no measurement burst and no hold after it, even on a lossy link.
TEST(RateMeasurement, FloorEqualToCeilingSendsWithoutMeasuring) {
  udp_test::FarSideConfig config;
  config.ack_bandwidth = 2000;  // a report that a measurement would have followed
  Bench bench(config);
  udptrans_rate rate;
  udptrans_rate_init(&rate);
  bench.core->rate = udptrans_rate_hooks_for(&rate);
  udptrans_rate_set_floor(&rate, bench.core, 1024 * 8000);
  udptrans_rate_set_ceiling(&rate, bench.core, 1024 * 8000);
  ASSERT_TRUE(bench.open_connection());
  EXPECT_EQ(rate.regular, 1);
  bench.link.loss_to_server = 0.05;
  const std::vector<uint8_t> data = udp_test::pattern(400 * 1024);
  ASSERT_TRUE(bench.send_all(data, 30000000));
  EXPECT_TRUE(bench.run_until([&] { return bench.far.received[bench.far.client_cid].size() == data.size(); }, 5000000));
  EXPECT_EQ(rate.send_interval, 125);
  EXPECT_EQ(rate.hold, 0);
  int flagged = 0;
  for (const auto& d : bench.client.sent) flagged += d[0] < 128 && d.size() >= 8 && d[5] != 0;
  EXPECT_EQ(flagged, 0);
}

// A ceiling whose interval is no whole number of microseconds is sent at the ceiling itself: the
// pacer keeps the exact interval while the rate rules count whole microseconds (rounded up, 1/122 of
// the rate would be lost here; at 1 Gbit/s a microsecond is 8%). A whole interval stays as it is.
TEST(RateMeasurement, CeilingIntervalIsKeptExactly) {
  struct Case {
    int64_t datagrams_per_second;
    int64_t smallest;
    double loss;         // towards the far side, whose naks must not speed the sender up
    int64_t jitter_us;   // so that naks come at any point between two sending steps
  };
  for (const Case c : {Case{8250, 122, 0, 0}, Case{8000, 125, 0, 0}, Case{82000, 13, 0, 0}, Case{8250, 122, 0.05, 0},
                       Case{2200, 455, 0.05, 300}}) {
    SCOPED_TRACE(testing::Message() << c.datagrams_per_second << " datagrams/s, loss " << c.loss);
    Bench bench;
    bench.link.loss_to_server = c.loss;
    bench.link.reorder_us = c.jitter_us;
    udptrans_rate rate;
    udptrans_rate_init(&rate);
    bench.core->rate = udptrans_rate_hooks_for(&rate);
    const int64_t payload = bench.core->payload_size;
    udptrans_rate_set_floor(&rate, bench.core, payload * c.datagrams_per_second);
    udptrans_rate_set_ceiling(&rate, bench.core, payload * c.datagrams_per_second);
    ASSERT_TRUE(bench.open_connection());
    ASSERT_EQ(rate.smallest, c.smallest);
    const std::vector<uint8_t> data = udp_test::pattern(static_cast<size_t>(payload) * 6000);
    ASSERT_TRUE(bench.send_all(data, 30000000));
    ASSERT_TRUE(bench.run_until([&] { return bench.far.received[bench.far.client_cid].size() == data.size(); }, 30000000));
    std::vector<int64_t> at;
    for (size_t i = 0; i < bench.client.sent.size(); ++i) {
      if (static_cast<int64_t>(bench.client.sent[i].size()) == payload + UDP_HEADER_SIZE) at.push_back(bench.client.sent_at[i]);
    }
    ASSERT_GE(at.size(), 6000u);
    // The first and last thousand are left out (the send queue fills and empties there); datagrams
    // (new and resent alike) leave in bursts of up to one burst quantum (1 ms), so a span is exact to
    // that.
    const double exact = 4000.0 * 1e6 / static_cast<double>(c.datagrams_per_second);
    EXPECT_NEAR(static_cast<double>(at[5000] - at[1000]), exact, 1100.0);
  }
}

// A sending thread that wakes 50 ms late makes up for 10 ms of it at most: the rest would go out in one
// burst far above the ceiling, into a bottleneck already full.
TEST(RateMeasurement, LateWakeUpCatchesUpTenMillisecondsAtMost) {
  Bench bench;
  udptrans_rate rate;
  udptrans_rate_init(&rate);
  bench.core->rate = udptrans_rate_hooks_for(&rate);
  const int64_t payload = bench.core->payload_size;
  udptrans_rate_set_floor(&rate, bench.core, payload * 8000);  // 125 us a datagram
  udptrans_rate_set_ceiling(&rate, bench.core, payload * 8000);
  ASSERT_TRUE(bench.open_connection());
  const std::vector<uint8_t> data = udp_test::pattern(static_cast<size_t>(payload) * 2000);
  size_t queued = 0;
  while (queued < data.size()) {
    const int32_t n = udptrans_core_conn_send(bench.core, bench.cid, data.data() + queued,
                                              static_cast<int32_t>(std::min<size_t>(data.size() - queued, 65536)));
    ASSERT_GT(n, 0);
    queued += static_cast<size_t>(n);
  }
  bench.run_for(100000);
  const size_t before = bench.client.sent.size();
  bench.clock.now += 50000;  // the thread slept 50 ms past its send time
  const int64_t late = bench.clock.now;
  bench.run_for(1);
  size_t burst = 0;
  for (size_t i = before; i < bench.client.sent.size(); ++i) burst += bench.client.sent_at[i] == late;
  // 10 ms of catching up (80 datagrams) and the step due now (9), not the 400 of 50 ms.
  EXPECT_GE(burst, 80u);
  EXPECT_LE(burst, 95u);
  EXPECT_TRUE(bench.run_until([&] { return bench.far.received[bench.far.client_cid].size() == data.size(); }, 30000000));
}

TEST_F(RateFixture, IpMtuSizeSetsThePayload) {
  const struct {
    int32_t mtu;
    int32_t payload;
  } cases[] = {{1472, 1464}, {300, 336}, {343, 336}, {344, 336}, {2048, 2040}, {3000, 2040}};
  for (const auto& c : cases) {
    udptrans_rate_set_ip_mtu(&rate, bench.core, c.mtu);
    EXPECT_EQ(bench.core->payload_size, c.payload) << c.mtu;
    EXPECT_EQ(bench.core->pmtu_discovery, 0);
  }
}

TEST_F(RateFixture, SettingsClamp) {
  udptrans_rate_set_aggressiveness(&rate, bench.core, 7);
  EXPECT_EQ(rate.aggressiveness, 2);
  udptrans_rate_set_aggressiveness(&rate, bench.core, -1);
  EXPECT_EQ(rate.aggressiveness, 0);
  udptrans_rate_set_burst_quantum_ms(&rate, bench.core, 11);
  EXPECT_EQ(bench.core->burst_quantum, 10000);
  udptrans_rate_set_loss_tolerance(&rate, bench.core, 900);
  EXPECT_EQ(udptrans_rate_get_loss_tolerance(&rate), 500);
  udptrans_rate_set_loss_tolerance(&rate, bench.core, 0);
  EXPECT_EQ(udptrans_rate_get_loss_tolerance(&rate), 10);  // low: 0.01
  udptrans_rate_set_tickle_threshold(&rate, 0);
  EXPECT_EQ(rate.tickle_kbps, 1);
  udptrans_rate_set_tickle_reports(&rate, 100);
  EXPECT_EQ(rate.tickle_reports, 60);
}

// The first interval measures with a burst; the reported 8000 datagrams/s becomes 125 us, the rate
// the start rises to from twice what the burst confirmed, and reaches while the reports confirm it.
TEST(RateMeasurement, BurstSetsTheMeasuredRate) {
  udp_test::FarSideConfig config;
  config.ack_bandwidth = 8000;
  Bench bench(config);
  udptrans_rate rate;
  udptrans_rate_init(&rate);
  bench.core->rate = udptrans_rate_hooks_for(&rate);
  ASSERT_TRUE(bench.open_connection());
  bench.run_for(20000);  // the connection's connect acknowledged, as before an application's first write
  ASSERT_TRUE(bench.send_all(udp_test::pattern(200 * 1024), 30000000));
  EXPECT_TRUE(bench.run_until([&] { return rate.regular == 1; }, 5000000));
  EXPECT_EQ(rate.rise_target, 125);
  EXPECT_GT(rate.send_interval, 125);
  size_t at = 0;
  const std::vector<uint8_t> more = udp_test::pattern(4 * 1024 * 1024);
  EXPECT_TRUE(bench.run_until(
      [&] {
        while (at < more.size()) {
          const int32_t n = udptrans_core_conn_send(bench.core, bench.cid, more.data() + at,
                                                    static_cast<int32_t>(std::min<size_t>(more.size() - at, 65536)));
          if (n <= 0) break;
          at += static_cast<size_t>(n);
        }
        return rate.rise_target == 0;
      },
      5000000));
  EXPECT_EQ(rate.send_interval, 125);
  // The burst went out with measurement flags: first 1, last 2, the others 4.
  int first = 0, last = 0, member = 0;
  for (const auto& d : bench.client.sent) {
    if (d[0] >= 128 || d.size() < 8) continue;
    first += d[5] == 1;
    last += d[5] == 2;
    member += d[5] == 4;
  }
  EXPECT_EQ(first, 1);
  EXPECT_EQ(last, 1);
  EXPECT_EQ(member, 30);
  // The connection's first interval began before any data was queued (the connection's connect went
  // in it); the burst was taken up as soon as the data was there and the connect acknowledged, so it
  // opens the data instead of following a slow interval and a round trip of waiting for its acks.
  for (const auto& d : bench.client.sent) {
    if (d[0] >= 128 || d.size() <= 8 || d[4] != 1) continue;
    EXPECT_EQ(d[5], 1) << "the first data datagram";
    break;
  }
}

// An application that writes right after its connection is up: the core's first step finds only the
// first datagram of the write queued, so the measurement is postponed and that datagram goes out alone.
// The rest of the write is there a moment later; the burst follows at once behind the datagram in
// flight (it arrives ahead of the burst and cannot spoil its timing) instead of a round trip later,
// when that datagram's ack came: on a 100 ms path that round trip was a tenth of a second of a
// transfer's start spent sending nothing.
TEST(RateMeasurement, PostponedBurstDoesNotWaitForTheFirstDatagramsAck) {
  udp_test::FarSideConfig config;
  config.ack_bandwidth = 8000;
  Bench bench(config);
  bench.link.delay_us = 50000;
  udptrans_rate rate;
  udptrans_rate_init(&rate);
  bench.core->rate = udptrans_rate_hooks_for(&rate);
  ASSERT_TRUE(bench.open_connection());
  bench.run_for(200000);  // everything of the connection's set-up acknowledged
  const auto is_data = [](const std::vector<uint8_t>& d) { return d[0] < 128 && d.size() > 8 && d[4] == 1; };
  const std::vector<uint8_t> first = udp_test::pattern(1000);
  ASSERT_EQ(udptrans_core_conn_send(bench.core, bench.cid, first.data(), static_cast<int32_t>(first.size())), 1000);
  ASSERT_TRUE(bench.run_until(
      [&] { return std::any_of(bench.client.sent.begin(), bench.client.sent.end(), is_data); }, 1000000));
  ASSERT_TRUE(bench.send_all(udp_test::pattern(200 * 1024), 30000000));
  EXPECT_TRUE(bench.run_until([&] { return rate.regular == 1; }, 5000000));
  int64_t first_at = -1, burst_at = -1;
  for (size_t i = 0; i < bench.client.sent.size(); ++i) {
    const auto& d = bench.client.sent[i];
    if (!is_data(d)) continue;
    if (first_at < 0) {
      first_at = bench.client.sent_at[i];
      EXPECT_NE(d[5], 1) << "the lone datagram is no part of the burst";
    } else if (d[5] == 1) {
      burst_at = bench.client.sent_at[i];
      break;
    }
  }
  ASSERT_GE(first_at, 0);
  ASSERT_GE(burst_at, 0);
  EXPECT_LT(burst_at - first_at, 5000) << "the burst waited for the lone datagram's ack";
  // The burst was read as the receiver reported it: the datagram ahead did not disturb the measurement.
  EXPECT_EQ(rate.rise_target, 125);
}

// An interval that completed within one clock tick is evaluated at its planned rate, not divided by 0.
TEST_F(RateFixture, IntervalOfNoElapsedTimeIsEvaluated) {
  ASSERT_TRUE(bench.open_connection());
  rate.regular = 1;
  rate.send_interval = 100;
  udptrans_rate_interval* ri = &rate.intervals[rate.current];
  ri->flags = UDPTRANS_RI_ACTIVE | UDPTRANS_RI_COMPLETE;
  ri->send_interval = 100;
  ri->planned = 10;
  ri->start_us = ri->end_us = bench.clock.now;
  ri->start_seq = bench.core->next_seq;
  ri->end_seq = bench.core->next_seq;
  rate.oldest = rate.current;
  rate.current = (rate.current + 1) % UDPTRANS_RATE_INTERVALS;
  rate.intervals[rate.current] = udptrans_rate_interval{};
  rate.intervals[rate.current].flags = UDPTRANS_RI_ACTIVE;
  bench.core->rate.on_ack(&rate, bench.core, ri->end_seq, 10000);
  EXPECT_EQ(ri->flags & UDPTRANS_RI_ACTIVE, 0u);
  EXPECT_EQ(rate.send_interval, 100);  // acceptable: unchanged
}

TEST_F(RateFixture, LowRateAndLossDecrease) {
  ASSERT_TRUE(bench.open_connection());
  rate.regular = 1;
  rate.send_interval = 100;
  auto run_interval = [&](int32_t losses, int64_t rate_sum) {
    udptrans_rate_interval* ri = &rate.intervals[rate.current];
    *ri = udptrans_rate_interval{};
    ri->flags = UDPTRANS_RI_ACTIVE | UDPTRANS_RI_COMPLETE;
    ri->send_interval = rate.send_interval;
    ri->planned = 1000;
    ri->losses = losses;
    ri->start_us = 0;
    ri->end_us = ri->planned * ri->send_interval;
    ri->start_seq = ri->end_seq = bench.core->next_seq;
    rate.oldest = rate.current;
    rate.current = (rate.current + 1) % UDPTRANS_RATE_INTERVALS;
    rate.intervals[rate.current] = udptrans_rate_interval{};
    rate.intervals[rate.current].flags = UDPTRANS_RI_ACTIVE;
    bench.core->rate.on_ack(&rate, bench.core, ri->end_seq, static_cast<uint32_t>(rate_sum));
  };
  run_interval(0, 10000);
  EXPECT_EQ(rate.send_interval, 100);
  run_interval(0, 5000);  // the peer received half: low bandwidth
  EXPECT_EQ(rate.send_interval, 108);  // ceil(100 / 0.93)
  EXPECT_GE(rate.suppression, 1);
  rate.suppression = 0;
  run_interval(100, 1000000 / 108);  // 9% loss: the average of three intervals is 3%, above 2%
  EXPECT_EQ(rate.send_interval, 117);  // ceil(108 / 0.93)
  EXPECT_EQ(rate.loss_recorded, 0);
}

TEST_F(RateFixture, ProbeTakesAShorterInterval) {
  ASSERT_TRUE(bench.open_connection());
  rate.regular = 1;
  rate.send_interval = 1000;
  rate.suppression = 0;
  rate.index = 0;
  rate.hold = 0;
  bench.core->rate.on_connected = nullptr;
  // Start an interval at a probe boundary with enough data queued.
  rate.current = (rate.current + 1) % UDPTRANS_RATE_INTERVALS;
  rate.oldest = rate.current;
  rate.index = 5;
  ASSERT_GT(udptrans_core_conn_send(bench.core, bench.cid, udp_test::pattern(100 * 1024).data(), 100 * 1024), 0);
  // Starting happens inside the hooks; emulate the completion of the previous interval.
  udptrans_rate_interval* prev = &rate.intervals[(rate.current + UDPTRANS_RATE_INTERVALS - 1) % UDPTRANS_RATE_INTERVALS];
  *prev = udptrans_rate_interval{};
  prev->flags = UDPTRANS_RI_ACTIVE;
  prev->planned = prev->remaining = 1;
  prev->send_interval = 1000;
  rate.current = (rate.current + UDPTRANS_RATE_INTERVALS - 1) % UDPTRANS_RATE_INTERVALS;
  rate.oldest = rate.current;
  bench.core->rate.on_send(&rate, bench.core, bench.core->next_seq);
  const udptrans_rate_interval* probe = &rate.intervals[rate.current];
  EXPECT_TRUE(probe->flags & UDPTRANS_RI_PROBE);
  EXPECT_EQ(probe->send_interval, 961);  // floor(1000 / 1.04)
  EXPECT_EQ(rate.probe_outstanding, 1);
}

// Sixteen one-second reports below the threshold remeasure once; the 32nd remeasures again.
TEST_F(RateFixture, TickleRemeasures) {
  ASSERT_TRUE(bench.open_connection());
  int remeasures = 0;
  for (int i = 1; i <= 32; ++i) {
    rate.regular = 1;
    bench.clock.now += 1000000;
    bench.core->rate.on_report(&rate, bench.core);
    if (rate.regular == 0) ++remeasures;
    if (i == 15) {
      EXPECT_EQ(remeasures, 0);
    }
    if (i == 16) {
      EXPECT_EQ(remeasures, 1);
    }
  }
  EXPECT_EQ(remeasures, 2);
  // A report within the same microsecond measures nothing (no division by zero).
  const int32_t count = rate.history_count;
  bench.core->rate.on_report(&rate, bench.core);
  EXPECT_EQ(rate.history_count, count);
}

// Over the simulated link, a whole transfer under rate control arrives intact.
TEST(RateTransfer, DataArrivesUnderRateControl) {
  udp_test::FarSideConfig config;
  Bench bench(config);
  bench.link.loss_to_server = 0.01;
  udptrans_rate rate;
  udptrans_rate_init(&rate);
  bench.core->rate = udptrans_rate_hooks_for(&rate);
  ASSERT_TRUE(bench.open_connection());
  const auto bytes = udp_test::pattern(2 * 1024 * 1024);
  ASSERT_TRUE(bench.send_all(bytes, 120000000));
  EXPECT_TRUE(bench.run_until([&] { return bench.far.received[bench.cid].size() >= bytes.size(); }, 120000000));
  EXPECT_EQ(bench.far.received[bench.cid], bytes);
  EXPECT_EQ(rate.regular, 1);
}

}  // namespace

// The measurement burst read 20 times the path's rate (a shaper's bucket lets a burst through at
// once) by a receiver of the transport's own rules, behind a bottleneck with a queue of one round
// trip: the sender sends above 1.25 times what the bottleneck passes for two round trips at most,
// never above its ceiling, resends little more than what the path lost (a resend is not repeated for
// a nak sent before it could arrive), and is not left below the path. A server that reported the
// link speed at the end of path MTU determination is never sent above it.
TEST(RateCheck, BurstReadTooFastComesDownToTheReceivedRate) {
  constexpr int64_t kPath = 2000;   // datagrams per second through the bottleneck
  constexpr int64_t kRtt = 100000;  // us
  constexpr int64_t kRun = 8000000;
  struct Case {
    double loss;
    int64_t ceiling;    // in multiples of the path, 0 none
    bool link_speed;    // protocol version 7: path MTU determination ends with the path's speed
  };
  for (const Case c : {Case{0, 0, false}, Case{0.01, 0, false}, Case{0.05, 0, false}, Case{0, 3, false},
                       Case{0.05, 0, true}}) {
    SCOPED_TRACE(testing::Message() << "loss " << c.loss << ", ceiling " << c.ceiling << ", link speed " << c.link_speed);
    udp_test::FarSideConfig config;
    config.sized_receiver = true;
    config.burst_reading = 20;
    if (c.link_speed) {
      config.version = 7;
      config.flags = 0x0003;
      config.link_speed = kPath;
    }
    Bench bench(config, 7);
    bench.link.delay_us = kRtt / 2;
    bench.link.loss_to_server = c.loss;
    udptrans_rate rate;
    udptrans_rate_init(&rate);
    bench.core->rate = udptrans_rate_hooks_for(&rate);
    ASSERT_TRUE(bench.open_connection());
    const int64_t payload = bench.core->payload_size;
    if (c.ceiling > 0) udptrans_rate_set_ceiling(&rate, bench.core, c.ceiling * kPath * payload);
    bench.link.bottleneck_bytes_per_second = kPath * (payload + UDP_HEADER_SIZE);
    bench.link.queue_us = kRtt;
    const size_t sent_before = bench.client.sent.size();
    const int64_t start = bench.clock.now;
    const std::vector<uint8_t> data = udp_test::pattern(static_cast<size_t>(payload * kPath * kRun / 1000000));
    size_t at = 0;
    bench.run_until(
        [&] {
          while (at < data.size()) {
            const int32_t n = udptrans_core_conn_send(bench.core, bench.cid, data.data() + at,
                                                      static_cast<int32_t>(std::min<size_t>(data.size() - at, 65536)));
            if (n <= 0) break;
            at += static_cast<size_t>(n);
          }
          return false;
        },
        kRun);
    // Data datagrams (new and resent) per 10 ms, and the rate over each 20 ms.
    std::vector<int64_t> per_slot(static_cast<size_t>(kRun / 10000 + 1));
    for (size_t i = sent_before; i < bench.client.sent.size(); ++i) {
      const auto& d = bench.client.sent[i];
      if (d[0] < 128 && d.size() > UDP_HEADER_SIZE && d[4] == 1) ++per_slot[static_cast<size_t>((bench.client.sent_at[i] - start) / 10000)];
    }
    int64_t above_us = 0;
    double highest = 0;
    for (size_t b = 1; b < per_slot.size(); ++b) {
      const double per_second = static_cast<double>(per_slot[b] + per_slot[b - 1]) / 0.02;
      highest = std::max(highest, per_second);
      if (per_second > 1.25 * kPath) above_us += 10000;
    }
    EXPECT_LE(above_us, c.link_speed ? 0 : 2 * kRtt);
    if (c.ceiling > 0) {
      EXPECT_LE(highest, 1.05 * static_cast<double>(c.ceiling * kPath));
    }
    const double lost = static_cast<double>(bench.link.lost_to_server + bench.link.queue_drops);
    EXPECT_LE(static_cast<double>(bench.core->stats.datagrams_retransmitted), 1.2 * lost + 20) << lost << " lost";
    // Without loss the path stays used (the received rate is what it is cut to, not below).
    if (c.loss == 0) {
      EXPECT_GE(static_cast<double>(bench.far.new_data_bytes), 0.75 * static_cast<double>(payload * kPath * kRun / 1000000));
    }
    // A remeasurement (as the tickle threshold makes one), read 20 times too fast again, starts no
    // faster than the receiver was seen to take in.
    if (c.ceiling == 0 && !c.link_speed) {
      udptrans_rate_apply_limits(&rate, bench.core);
      bench.run_until([&] { return rate.regular == 1; }, kRun);
      EXPECT_GE(rate.send_interval, 1000000 / (kPath * 11 / 10));
    }
  }
}

namespace {

// One transfer on a bottleneck path driven for run_us of virtual time with data always queued.
struct PathRun {
  static constexpr int64_t kPath = 2000;   // datagrams per second through the bottleneck
  static constexpr int64_t kRtt = 100000;  // us

  PathRun(double loss, double burst_reading, uint32_t seed = 7, bool windowed = false)
      : bench(config_for(burst_reading, windowed), seed) {
    bench.link.delay_us = kRtt / 2;
    bench.link.loss_to_server = loss;
    udptrans_rate_init(&rate);
    bench.core->rate = udptrans_rate_hooks_for(&rate);
  }
  // windowed: the far side of the benchmark (a fixed window, whole-window rate reports) in place of
  // the receiver of the transport's own rules.
  static udp_test::FarSideConfig config_for(double burst_reading, bool windowed) {
    udp_test::FarSideConfig config;
    config.sized_receiver = !windowed;
    config.windowed_reports = windowed;
    config.burst_reading = burst_reading;
    if (windowed) config.window = 60000;
    return config;
  }
  bool open() {
    if (!bench.open_connection()) return false;
    bench.link.bottleneck_bytes_per_second = path * (bench.core->payload_size + UDP_HEADER_SIZE);
    bench.link.queue_us = kRtt;
    start = bench.clock.now;
    first = bench.client.sent.size();
    return true;
  }
  // Keeps the send queue full while the bench runs; stop() ends the run early.
  void run(int64_t us, const std::function<bool()>& stop = [] { return false; }) {
    bench.run_until(
        [&] {
          while (udptrans_core_conn_send(bench.core, bench.cid, chunk.data(), static_cast<int32_t>(chunk.size())) > 0) {
          }
          return stop();
        },
        us);
  }
  // Data datagrams (new and resent) the client sent in each 10 ms since open().
  std::vector<int64_t> per_slot() const {
    std::vector<int64_t> slots(static_cast<size_t>((bench.clock.now - start) / 10000 + 1));
    for (size_t i = first; i < bench.client.sent.size(); ++i) {
      const auto& d = bench.client.sent[i];
      if (d[0] < 128 && d.size() > UDP_HEADER_SIZE && d[4] == 1) ++slots[static_cast<size_t>((bench.client.sent_at[i] - start) / 10000)];
    }
    return slots;
  }

  Bench bench;
  udptrans_rate rate;
  int64_t path = kPath;  // datagrams per second through the bottleneck, set before open()
  int64_t start = 0;
  size_t first = 0;
  std::vector<uint8_t> chunk = udp_test::pattern(65536);
};

// A first burst read far below the path (a loaded receiver or sender stretched it) starts the transfer
// slow; on a 5% path the designed rules only go down from there (every interval and probe above the
// 2% tolerance) until the tickle threshold remeasures. The remeasurement, read right this time, must
// bring the transfer back up to the path, not hold it at the slow start's rate for good.
TEST(RateCheck, SlowStartIsNotKeptByRemeasurements) {
  PathRun run(0.05, 0.05);
  ASSERT_TRUE(run.open());
  run.run(5000000, [&] { return run.rate.regular == 1; });
  ASSERT_EQ(run.rate.regular, 1);
  EXPECT_LT(1000000 / run.rate.send_interval, PathRun::kPath / 5);  // the slow start
  run.bench.far.config.burst_reading = 1;
  run.run(40000000);
  // The best second after the first remeasurement (16 s of reports below the threshold).
  const auto slots = run.per_slot();
  int64_t best = 0;
  for (size_t i = 1700; i + 100 <= slots.size(); i += 10) {
    int64_t second = 0;
    for (size_t j = i; j < i + 100; ++j) second += slots[j];
    best = std::max(best, second);
  }
  EXPECT_GE(best, PathRun::kPath / 2) << "datagrams in the best second";
}


// The start on a path whose first burst reads 20 times too fast (a shaper's bucket lets it through):
// until the receiver's reports show what the path takes, the sender sends no more than twice what the
// receiver confirmed, so the bottleneck queue (one round trip) drops little and the datagrams sent per
// new datagram, the path's loss taken off, stay within 1.05, at 1% and at 5% as without loss.
TEST(RateCheck, StartNeverFloods) {
  for (const double loss : {0.0, 0.01, 0.05}) {
    for (const uint32_t seed : {7u, 11u}) {
      SCOPED_TRACE(testing::Message() << "loss " << loss << ", seed " << seed);
      PathRun run(loss, 20, seed);
      ASSERT_TRUE(run.open());
      run.run(10000000);
      const auto slots = run.per_slot();
      // Never above twice what the receiver confirmed (the path at most, plus what the acceptable
      // ratio lets a report confirm above it) over any 20 ms; the queue drops three round trips' worth
      // of the path at most (a step above the path runs a round trip and a receiver's lag before the
      // reports end it), where the burst read 20 times the path flooded it with 5,000 and more.
      int64_t highest = 0;
      for (size_t b = 1; b < slots.size(); ++b) highest = std::max(highest, slots[b] + slots[b - 1]);
      EXPECT_LE(highest, PathRun::kPath * 5 / 2 / 50);
      EXPECT_LE(run.bench.link.queue_drops, static_cast<uint64_t>(PathRun::kPath * PathRun::kRtt * 3 / 1000000)) << "queue drops";
      int64_t sent = 0;
      for (const int64_t n : slots) sent += n;
      const double fresh = static_cast<double>(run.bench.far.new_data_bytes) / run.bench.core->payload_size;
      EXPECT_LE(static_cast<double>(sent) * (1 - loss) / fresh, 1.05);
      // The path stays used (5%: what the designed 2% tolerance leaves).
      EXPECT_GE(fresh, (loss < 0.05 ? 0.6 : 0.15) * PathRun::kPath * 10);
    }
  }
}

// A far side that reports whole windows (the rate of the last complete 100 ms window, until the next
// one is complete), as the benchmark's does, on a 1% path as fast as the benchmark's (its first burst
// read right, and read 4 times too fast). Reports lag each step of the start by up to two windows, and
// the step that reaches the measured rate is no exception: cut to the step before it, the transfer
// took seconds of probes to come back. A step the receiver takes only in part (within the acceptable
// ratio) has found the path and is not doubled into the bottleneck's queue, and no probe is taken up
// into a queue that already stands there. The path stays used, the queue drops little.
TEST(RateCheck, WholeWindowReportsKeepThePathUsed) {
  constexpr int64_t kPath = 8000;
  constexpr int64_t kRun = 12000000;
  for (const double reading : {1.0, 4.0}) {
    for (const uint32_t seed : {7u, 11u}) {
      SCOPED_TRACE(testing::Message() << "burst read " << reading << " times the path, seed " << seed);
      PathRun run(0.01, reading, seed, true);
      run.path = kPath;
      ASSERT_TRUE(run.open());
      run.run(kRun);
      // New datagrams that reached the receiver (the start included) against what the path carried;
      // the path's loss costs 1%, the start about 4%. Cut back to the step before the measured rate,
      // the transfer reached 0.71-0.73 of the path, and doubled into the queue it dropped 5,000 there.
      const double fresh = static_cast<double>(run.bench.far.new_data_bytes) / run.bench.core->payload_size;
      EXPECT_GE(fresh, 0.9 * static_cast<double>(kPath * kRun / 1000000));
      // Two and a half round trips of the path at most over the 12 s (the start's last step, a tenth
      // past the path, fills a third of the queue, which the path then keeps).
      EXPECT_LE(run.bench.link.queue_drops, static_cast<uint64_t>(kPath * PathRun::kRtt * 5 / 2 / 1000000)) << "queue drops";
      int64_t sent = 0;
      for (const int64_t n : run.per_slot()) sent += n;
      EXPECT_LE(static_cast<double>(sent) * (1 - 0.01) / fresh, 1.05);
    }
  }
}

// A first burst read at half the path (a loaded machine stretched it) is no cap: the receiver takes
// in the whole of that rate, so the start goes on past it in steps of a tenth until a step is taken
// only in part. The designed rules alone climb 4% a probe period from there (a transfer read at a
// seventh of the path on the rig stayed near it for 90 s). Over twenty loss patterns: in a few the
// receiver of the transport's own rules (its window three round trips of its rate) fills its window
// behind a lost repair while the start rises, the sender pauses, that receiver's average reads the
// pause and the received-rate check cuts the start short of the path; the rest reach it.
TEST(RateCheck, StartGoesOnPastABurstReadLow) {
  int32_t reached = 0;
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    PathRun run(0.01, 0.5, seed);
    ASSERT_TRUE(run.open());
    run.run(6000000);
    if (run.rate.send_interval <= 1000000 / PathRun::kPath * 12 / 10) ++reached;
  }
  EXPECT_GE(reached, 15) << "of 20 loss patterns reached the path";
}

// A burst read below twice what it confirmed (a machine loaded enough to stretch it twentyfold, or a
// receiver that timed a late copy of its last datagram) is the start's first step: confirmed by the
// reports, the start goes on past it in steps of a tenth. Taken as it was read, the transfer was left
// to the designed probes and stayed near that reading.
TEST(RateCheck, BurstReadBelowWhatItConfirmedStillRises) {
  constexpr int64_t kPath = 8000;
  for (const uint32_t seed : {7u, 11u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    PathRun run(0.01, 0.05, seed, true);
    run.path = kPath;
    ASSERT_TRUE(run.open());
    run.run(12000000);
    int64_t last = 0;
    const auto slots = run.per_slot();
    for (size_t i = slots.size() - 200; i < slots.size(); ++i) last += slots[i];
    EXPECT_GE(last, kPath * 2 * 8 / 10) << "datagrams sent in the last 2 s";
  }
}

}  // namespace

namespace {

// A loss in the measurement's burst restarts the measurement with a burst of half the size, as
// designed. The smaller burst goes at the nak, right behind the repair, not a round trip later when
// the repair is acknowledged. The datagrams the first burst had acknowledged in order before its
// loss were taken in all the same: the start begins from twice that, not from twice the smaller
// burst. On a 100 ms path each halving of the start is another 200 ms of its rise (a loss in one of
// four starts at 1%).
TEST(RateCheck, ALossInTheBurstDoesNotHalveTheStart) {
  PathRun run(0, 1, 7, true);
  run.path = 8000;
  int32_t flagged = 0;
  run.bench.link.drop = [&](bool to_client, const std::vector<uint8_t>& d) {
    if (to_client || d[0] >= 128 || d.size() <= UDP_HEADER_SIZE || d[4] != 1 || d[5] == 0) return false;
    return ++flagged == 27;  // the first burst's 27th datagram
  };
  ASSERT_TRUE(run.open());
  run.run(3000000, [&] { return run.rate.regular == 1; });
  ASSERT_EQ(run.rate.regular, 1);
  EXPECT_EQ(flagged, 32 + 1 + 16) << "the burst of 32, its repair and the smaller burst after it";
  std::vector<int64_t> flagged_at;
  for (size_t i = run.first; i < run.bench.client.sent.size(); ++i) {
    const auto& d = run.bench.client.sent[i];
    if (d[0] < 128 && d.size() > UDP_HEADER_SIZE && d[4] == 1 && d[5] != 0) flagged_at.push_back(run.bench.client.sent_at[i]);
  }
  ASSERT_EQ(flagged_at.size(), 49u);
  EXPECT_LT(flagged_at[33] - flagged_at[32], 5000) << "the smaller burst waited behind the repair, us";
  // 26 datagrams acknowledged a round trip (100 ms, and up to the acks' 10 ms) after the burst began.
  EXPECT_LE(run.rate.send_interval, 115000 / (2 * 26)) << "the start's first step, us per datagram";
}

// The burst's last datagram is lost: the far side of the benchmark times the burst to the copy the
// sender's time-out sends a round trip later and reads the path at a fiftieth of its rate, below what
// the burst's own acks had shown. Taken as the first step, that reading left the start to rise a tenth
// at a time, 40 steps of 200 ms to the path; the start rises from twice what the acks confirmed.
TEST(RateCheck, ABurstTimedToTheCopyOfItsLostLastDatagramStillRises) {
  constexpr int64_t kPath = 8000;
  PathRun run(0, 1, 7, true);
  run.path = kPath;
  bool dropped = false;
  run.bench.link.drop = [&](bool to_client, const std::vector<uint8_t>& d) {
    if (to_client || dropped || d[0] >= 128 || d.size() <= UDP_HEADER_SIZE || d[4] != 1 || d[5] != 2) return false;
    return dropped = true;  // the burst's last datagram, once
  };
  ASSERT_TRUE(run.open());
  run.run(3000000, [&] { return run.rate.regular == 1; });
  ASSERT_TRUE(dropped);
  run.run(3000000);
  int64_t last = 0;
  const auto slots = run.per_slot();
  for (size_t i = slots.size() - 100; i < slots.size(); ++i) last += slots[i];
  EXPECT_GE(last, kPath * 8 / 10) << "datagrams sent in the last second";
}

}  // namespace

namespace {

// Not a check: the figures of the start in virtual time, on the benchmark's 100 ms path with its far
// side (first burst read 1.4 times the path), for the engine's notes. Run with
// --gtest_also_run_disabled_tests --gtest_filter='*StartOverLossPatterns'.
TEST(RateCheck, DISABLED_StartOverLossPatterns) {
  constexpr uint32_t kPatterns = 60;
  constexpr int64_t kRun = 6000000;
  for (const double loss : {0.01, 0.05}) {
    for (const int64_t path : {8300, 3000}) {
      double sum = 0, worst = 1, drops = 0;
      for (uint32_t seed = 1; seed <= kPatterns; ++seed) {
        PathRun run(loss, 1.4, seed, true);
        run.path = path;
        ASSERT_TRUE(run.open());
        run.run(kRun);
        const double share = static_cast<double>(run.bench.far.new_data_bytes) / run.bench.core->payload_size /
                             (static_cast<double>(path) * kRun / 1e6);
        sum += share;
        worst = std::min(worst, share);
        drops += static_cast<double>(run.bench.link.queue_drops);
      }
      printf("loss %.0f%%, %ld datagrams/s: %u patterns of %.0f s, new data %.4f of the path on average, %.3f at "
             "worst, %.1f drops at the bottleneck a run\n",
             loss * 100, static_cast<long>(path), kPatterns, kRun / 1e6, sum / kPatterns, worst, drops / kPatterns);
    }
  }
}

}  // namespace
