// Reliable delivery over a simulated link: every datagram arrives once and in order through loss,
// reordering and a lost tail; the nak encoding, the ack rules, the window edges, flow control, the
// clipping of nak runs, the receive-rate measurement and the 500-transmission abort.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <vector>

#include "engine/transports/udptrans_rate.h"
#include "tests/engine/transports/UdpBench.h"

namespace {

using udp_test::Bench;
using udp_test::FarSideConfig;
using udp_test::pattern;

uint32_t get32(const std::vector<uint8_t>& v, size_t at) {
  return static_cast<uint32_t>(v[at]) << 24 | static_cast<uint32_t>(v[at + 1]) << 16 |
         static_cast<uint32_t>(v[at + 2]) << 8 | v[at + 3];
}

void inject(Bench& b, const std::vector<uint8_t>& d) {
  const udptrans_address from = udp_test::server_address();
  udptrans_core_datagram(b.core, &from, d.data(), static_cast<int32_t>(d.size()));
}

std::vector<uint8_t> data_dg(uint32_t seq, uint8_t dst, uint8_t flags = 0, uint8_t fill = 'd') {
  return {static_cast<uint8_t>(seq >> 24), static_cast<uint8_t>(seq >> 16), static_cast<uint8_t>(seq >> 8),
          static_cast<uint8_t>(seq), UDP_SEQ_DATA, flags, 7, dst, fill, fill};
}

std::vector<uint8_t> ack_dg(uint16_t serial, uint32_t data_sq, uint32_t window = 4000) {
  std::vector<uint8_t> a(20, 0);
  a[0] = UDP_DG_ACK;
  a[2] = static_cast<uint8_t>(serial >> 8);
  a[3] = static_cast<uint8_t>(serial);
  for (int i = 0; i < 4; ++i) a[4 + i] = static_cast<uint8_t>(data_sq >> (24 - 8 * i));
  a[10] = 0x4E;
  a[11] = 0x20;  // rtt 20000
  for (int i = 0; i < 4; ++i) a[12 + i] = static_cast<uint8_t>(window >> (24 - 8 * i));
  return a;
}

std::vector<uint8_t> ack2_dg(uint16_t serial, uint32_t next) {
  return {UDP_DG_ACK2, 0, static_cast<uint8_t>(serial >> 8), static_cast<uint8_t>(serial),
          static_cast<uint8_t>(next >> 24), static_cast<uint8_t>(next >> 16), static_cast<uint8_t>(next >> 8),
          static_cast<uint8_t>(next)};
}

// Runs the core's ack now, whatever its ack time.
void ack_now(Bench& b) {
  b.core->ack_time = b.clock.now;
  udptrans_core_timer(b.core);
}

struct LinkCase {
  const char* name;
  double loss;
  int64_t reorder_us;
  uint32_t seed;
  // Data datagrams leave only when the core is next handed a datagram or time moves, as the session's
  // batch sends them; any the core changed or reused before then is counted.
  bool sent_late = false;
};

class UdpLossyLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(UdpLossyLink, EveryDatagramIsDeliveredOnceAndInOrderBothWays) {
  const LinkCase& c = GetParam();
  Bench b(FarSideConfig{}, c.seed);
  b.client.hold_sends = c.sent_late;
  ASSERT_TRUE(b.open_connection());
  b.link.loss_to_server = c.loss;
  b.link.loss_to_client = c.loss;
  b.link.reorder_us = c.reorder_us;
  const std::vector<uint8_t> up = pattern(600 * 1024 + 333, 1);
  const std::vector<uint8_t> down = pattern(300 * 1024 + 77, 2);
  b.far.send_data(down);
  ASSERT_TRUE(b.send_all(up, 60000000)) << c.name;
  ASSERT_TRUE(b.run_until([&] { return b.far.received[b.cid].size() >= up.size() && b.received.size() >= down.size(); },
                          120000000))
      << c.name << ": up " << b.far.received[b.cid].size() << "/" << up.size() << ", down " << b.received.size()
      << "/" << down.size();
  EXPECT_TRUE(b.far.received[b.cid] == up) << c.name;
  EXPECT_TRUE(b.received == down) << c.name;
  if (c.loss > 0) {
    EXPECT_GT(b.core->stats.datagrams_retransmitted, 0u);
  }
  EXPECT_EQ(b.core->state, UDP_SESSION_CONNECTED);
  // Everything sent is acknowledged in the end.
  ASSERT_TRUE(b.run_until([&] { return b.core->unacked == 0; }, 10000000));
  EXPECT_EQ(b.client.held_changed, 0) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Links, UdpLossyLink,
                         ::testing::Values(LinkCase{"clean", 0, 0, 1}, LinkCase{"loss1", 0.01, 0, 2},
                                           LinkCase{"loss10", 0.10, 0, 3}, LinkCase{"reorder", 0, 3000, 4},
                                           LinkCase{"loss10_reorder", 0.10, 3000, 5},
                                           LinkCase{"loss10_reorder_sent_late", 0.10, 3000, 6, true}),
                         [](const ::testing::TestParamInfo<LinkCase>& info) { return info.param.name; });

TEST(UdpDelivery, LostTailIsRepairedThroughTheProbeAndTheNak) {
  Bench b;
  ASSERT_TRUE(b.open_connection());
  const std::vector<uint8_t> up = pattern(40 * 1024, 3);
  const uint32_t first = b.core->next_seq;
  // The last five data datagrams are lost the first time they are sent.
  std::set<uint32_t> dropped;
  b.link.drop = [&](bool to_client, const std::vector<uint8_t>& d) {
    if (to_client || d[0] >= 128 || d[4] != UDP_SEQ_DATA) return false;
    const uint32_t s = get32(d, 0);
    const uint32_t offset = udp_seq_diff(s, first);
    return offset >= 35 && offset < 40 && dropped.insert(s).second;
  };
  ASSERT_TRUE(b.send_all(up, 1000000));
  ASSERT_TRUE(b.run_until([&] { return b.far.received[b.cid].size() == up.size(); }, 10000000));
  EXPECT_TRUE(b.far.received[b.cid] == up);
  EXPECT_EQ(dropped.size(), 5u);
  EXPECT_GE(b.far.naks_sent, 1);
  EXPECT_GE(b.core->stats.datagrams_retransmitted, 5u);
}

// On a path of 100 ms, before the far side has measured a round trip its acks carry the floor of its
// estimate (20 ms): nothing may be resent before the round trip this side measured in the handshake has
// passed. The connection's connect, and the measurement burst's last datagram, went out again every
// 40 ms until the first acks came (and a receiver timing the burst took it for the burst ending late).
TEST(UdpDelivery, NothingIsResentBeforeTheRoundTripThisSideMeasured) {
  Bench b;
  b.link.delay_us = 50000;
  udptrans_rate rate;
  udptrans_rate_init(&rate);
  b.core->rate = udptrans_rate_hooks_for(&rate);
  ASSERT_TRUE(b.open_connection());
  const std::vector<uint8_t> up = pattern(64 * 1024, 5);
  ASSERT_TRUE(b.send_all(up, 1000000));
  ASSERT_TRUE(b.run_until([&] { return b.far.received[b.cid].size() == up.size() && b.core->unacked == 0; }, 10000000));
  EXPECT_EQ(b.core->stats.datagrams_retransmitted, 0u);
}

namespace {
// Send times of data datagram s (original and resends) in a bench's log, in order.
std::vector<int64_t> data_sends(const Bench& b, uint32_t s) {
  std::vector<int64_t> at;
  for (size_t i = 0; i < b.client.sent.size(); ++i) {
    const auto& d = b.client.sent[i];
    if (d.size() > UDP_HEADER_SIZE && d[0] < 128 && d[4] == UDP_SEQ_DATA && get32(d, 0) == s) at.push_back(b.client.sent_at[i]);
  }
  return at;
}

// Sends 60 KiB over a connection on a 100 ms path; lose(offset) says whether the data datagram that far
// from the write's first, in that transmission, is dropped. True once the far side has the write whole;
// *first is the write's first data number.
bool send_over_long_path(Bench& b, uint8_t seed, const std::function<bool(uint32_t offset)>& lose, uint32_t* first) {
  b.link.delay_us = 50000;
  if (!b.open_connection()) return false;
  const std::vector<uint8_t> up = pattern(60 * 1024, seed);
  *first = b.core->next_seq;
  b.link.drop = [&lose, first](bool to_client, const std::vector<uint8_t>& d) {
    if (to_client || d[0] >= 128 || d[4] != UDP_SEQ_DATA) return false;
    return lose(udp_seq_diff(get32(d, 0), *first));
  };
  const bool whole = b.send_all(up, 1000000) &&
                     b.run_until([&] { return b.far.received[b.cid].size() == up.size(); }, 10000000) &&
                     b.far.received[b.cid] == up;
  b.link.drop = nullptr;
  return whole;
}
}  // namespace

// The end of a transfer on a 100 ms path: naks for losses of the last round trip come while nothing
// new is left to send, and each lets its repair go at once. The write's last datagram is lost too, so
// only the probe finds it: a round trip and the ack allowance after the last repair went, not later
// (each nak's pull of the probe's timer was paid back after the repair and the debts added up: the
// probe went half a second late).
TEST(UdpDelivery, ALostLastDatagramIsProbedARoundTripAfterTheLastRepair) {
  Bench b;
  std::set<uint32_t> dropped;
  uint32_t first = 0;
  ASSERT_TRUE(send_over_long_path(
      b, 7,
      [&](uint32_t offset) {
        const bool lose = offset == 20 || offset == 30 || offset == 40 || offset == 50 || offset == 59;
        return lose && dropped.insert(offset).second;
      },
      &first));
  ASSERT_EQ(dropped.size(), 5u);
  int64_t last_repair = 0;
  for (const uint32_t offset : {20u, 30u, 40u, 50u}) {
    const auto at = data_sends(b, udp_seq_add(first, offset));
    ASSERT_EQ(at.size(), 2u) << offset;
    last_repair = std::max(last_repair, at[1]);
  }
  const auto probe = data_sends(b, udp_seq_add(first, 59));
  ASSERT_GE(probe.size(), 2u);
  EXPECT_LE(probe[1] - last_repair, 100000 + 20000 + 10000);
}

// At the end of a write (nothing new left to send) a repair lost on the way is asked for again by the
// peer a round trip and 10 ms after its first nak; that nak names a loss, not a repair still on its
// way, and the repair goes again at once instead of waiting for the peer's next repeat (a round trip
// more at the end of every such transfer).
TEST(UdpDelivery, ALostRepairGoesAgainAtThePeersRepeatedNak) {
  Bench b;
  int32_t drops = 0;
  uint32_t first = 0;
  ASSERT_TRUE(send_over_long_path(
      b, 8,
      [&](uint32_t offset) {
        if (offset != 30 || drops == 2) return false;
        ++drops;
        return true;
      },
      &first));
  const uint32_t lost = udp_seq_add(first, 30);
  const auto at = data_sends(b, lost);
  ASSERT_EQ(at.size(), 3u);
  // The repeat comes a round trip and 10 ms after the first nak, which came with the first repair.
  EXPECT_LE(at[2] - at[1], 100000 + 10000 + 20000);
}

TEST(UdpDelivery, DatagramSentFiveHundredTimesAbortsTheSession) {
  Bench b;
  ASSERT_TRUE(b.open_connection());
  b.far.config.send_acks = false;
  const std::vector<uint8_t> one = pattern(100);
  ASSERT_EQ(udptrans_core_conn_send(b.core, b.cid, one.data(), 100), 100);
  ASSERT_TRUE(b.run_until([&] { return b.core->state == UDP_SESSION_TERMINATING; }, 60000000));
  EXPECT_EQ(b.core->error, 106);
  EXPECT_EQ(b.core->stats.datagrams_sent, 2u);  // the connection connect and the data
  EXPECT_EQ(b.core->stats.datagrams_retransmitted, 499u);
}

TEST(UdpDelivery, NakEncodesSinglesAsOneEntryAndRunsAsTwo) {
  Bench b;
  ASSERT_TRUE(b.open_connection());
  const uint32_t e = b.core->next_expected;
  const uint8_t cid = static_cast<uint8_t>(b.cid);
  // e arrives, e+1 is lost, e+2 arrives, e+3..e+5 are lost, e+6 arrives.
  for (uint32_t s : {e, e + 2, e + 6}) inject(b, data_dg(s, cid));
  b.client.sent.clear();
  ack_now(b);  // delivers e; the newest arrivals may still be in reorder: no nak yet
  EXPECT_TRUE(b.client.sent_of(UDP_DG_NAK).empty());
  ack_now(b);
  const auto naks = b.client.sent_of(UDP_DG_NAK);
  ASSERT_EQ(naks.size(), 1u);
  ASSERT_EQ(naks[0].size(), 16u);
  EXPECT_EQ(get32(naks[0], 0) & 0xFFFF, 3u);
  EXPECT_EQ(get32(naks[0], 4), e + 1);
  EXPECT_EQ(get32(naks[0], 8), (e + 3) | 0x80000000u);
  EXPECT_EQ(get32(naks[0], 12), e + 5);
  // A repeat within the NAK patience starts after what was already reported.
  ack_now(b);
  EXPECT_EQ(b.client.sent_of(UDP_DG_NAK).size(), 1u);
}

TEST(UdpDelivery, TwoAck2sWithTheSameNextNumberWhileDataIsMissingSendANak) {
  Bench b;
  ASSERT_TRUE(b.open_connection());
  const uint32_t e = b.core->next_expected;
  inject(b, data_dg(e + 1, static_cast<uint8_t>(b.cid)));  // e is missing
  ack_now(b);
  ack_now(b);  // e + 1 is no longer "received since the last ack": this ack's nak names e
  ASSERT_EQ(b.client.sent_of(UDP_DG_NAK).size(), 1u);
  b.clock.now += 3000000;  // past the patience for a repeated nak (a second at the slowest rate)
  b.client.sent.clear();
  const uint16_t serial = static_cast<uint16_t>(b.core->ack_serial - 1);
  inject(b, ack2_dg(serial, e + 2));
  EXPECT_TRUE(b.client.sent_of(UDP_DG_NAK).empty());
  inject(b, ack2_dg(serial, e + 2));
  const auto naks = b.client.sent_of(UDP_DG_NAK);
  ASSERT_EQ(naks.size(), 1u);
  EXPECT_EQ(naks[0].size(), 8u);
  EXPECT_EQ(get32(naks[0], 4), e);
}

TEST(UdpDelivery, ReceiveWindowEdges) {
  Bench b;
  ASSERT_TRUE(b.open_connection());
  const uint32_t e = b.core->next_expected;
  const uint32_t w = static_cast<uint32_t>(b.core->recv_window);
  const uint8_t cid = static_cast<uint8_t>(b.cid);
  b.core->ack_time = b.clock.now + 5000000;
  const uint16_t serial = b.core->ack_serial;
  inject(b, data_dg(e + w - 1, cid));  // fills the last slot of the window: an ack at once
  EXPECT_EQ(b.core->ack_serial, static_cast<uint16_t>(serial + 1));
  inject(b, data_dg(e + 100000, cid));  // beyond the ring
  EXPECT_EQ(b.core->stats.right_of_window, 1u);
  EXPECT_EQ(b.core->stats.discarded[UDP_DISCARD_RIGHT_OF_WINDOW], 1u);
  inject(b, data_dg(e + w - 1, cid));
  EXPECT_EQ(b.core->stats.duplicates, 1u);
  // Behind the window: the peer missed an ack, so one goes at once, unless one is due within 10 ms.
  b.core->ack_time = b.clock.now + 3000000;
  const uint16_t before = b.core->ack_serial;
  inject(b, data_dg(e - 1, cid));
  EXPECT_EQ(b.core->stats.left_of_window, 1u);
  EXPECT_EQ(b.core->ack_serial, static_cast<uint16_t>(before + 1));
  b.core->ack_time = b.clock.now + 5000;
  inject(b, data_dg(e - 1, cid));
  EXPECT_EQ(b.core->ack_serial, static_cast<uint16_t>(before + 1));
}

TEST(UdpDelivery, AckRulesOldSerialsAndOldNumbersReleaseNothing) {
  Bench b;
  ASSERT_TRUE(b.open_connection());
  ASSERT_TRUE(b.run_until([&] { return b.core->unacked == 0; }, 1000000));
  b.far.config.send_acks = false;
  const std::vector<uint8_t> data = pattern(3 * 1024);
  ASSERT_EQ(udptrans_core_conn_send(b.core, b.cid, data.data(), 3 * 1024), 3 * 1024);
  b.run_for(1000);
  ASSERT_EQ(b.core->unacked, 3);
  const uint32_t oldest = b.core->oldest_unacked;
  const uint16_t last = b.core->last_ack_serial;
  inject(b, ack_dg(static_cast<uint16_t>(last + 1), oldest));
  EXPECT_EQ(b.core->unacked, 2);
  // Not newer than the last accepted serial: ignored although its data_sq is newer.
  inject(b, ack_dg(static_cast<uint16_t>(last + 1), oldest + 2));
  inject(b, ack_dg(last, oldest + 2));
  EXPECT_EQ(b.core->unacked, 2);
  // Newer serial, but data_sq before the oldest unacknowledged number.
  inject(b, ack_dg(static_cast<uint16_t>(last + 2), oldest - 5));
  EXPECT_EQ(b.core->unacked, 2);
  inject(b, ack_dg(static_cast<uint16_t>(last + 3), oldest + 2));
  EXPECT_EQ(b.core->unacked, 0);
  EXPECT_EQ(b.core->stats.datagrams_acknowledged, b.core->stats.datagrams_sent);
}

TEST(UdpDelivery, ForgedNakRunIsClippedToWhatIsOutstanding) {
  Bench b;
  ASSERT_TRUE(b.open_connection());
  ASSERT_TRUE(b.run_until([&] { return b.core->unacked == 0; }, 1000000));
  b.far.config.send_acks = false;
  const std::vector<uint8_t> data = pattern(3 * 1024);
  ASSERT_EQ(udptrans_core_conn_send(b.core, b.cid, data.data(), 3 * 1024), 3 * 1024);
  b.run_for(1000);
  ASSERT_EQ(b.core->unacked, 3);
  // A run of half the sequence space, from long acknowledged numbers to numbers never sent.
  const uint32_t from = udp_seq_add(b.core->oldest_unacked, (1u << 30) - 1000);
  const uint32_t to = udp_seq_add(from, 0x1FFFFFFF);
  inject(b, {UDP_DG_NAK, 0, 0, 2, static_cast<uint8_t>((from >> 24) | 0x80), static_cast<uint8_t>(from >> 16),
             static_cast<uint8_t>(from >> 8), static_cast<uint8_t>(from), static_cast<uint8_t>(to >> 24),
             static_cast<uint8_t>(to >> 16), static_cast<uint8_t>(to >> 8), static_cast<uint8_t>(to)});
  ASSERT_EQ(b.core->report_count, 1);
  EXPECT_EQ(b.core->reports[b.core->report_head].first[0], b.core->oldest_unacked);
  EXPECT_EQ(b.core->reports[b.core->report_head].last[0], udp_seq_add(b.core->oldest_unacked, 2));
  const uint64_t resent = b.core->stats.datagrams_retransmitted;
  udptrans_core_timer(b.core);
  EXPECT_EQ(b.core->stats.datagrams_retransmitted - resent, 3u);
  EXPECT_EQ(b.core->report_count, 0);
}

TEST(UdpDelivery, FullReceiveQueueStopsDeliveryUntilTheApplicationReads) {
  Bench b;
  ASSERT_TRUE(b.open_connection());
  b.auto_read = false;
  b.core->recv_queue_limit = 2;
  b.far.send_data(pattern(5 * 1024, 4));
  b.run_for(200000);
  EXPECT_EQ(b.core->connections[b.cid].queued, 2);
  EXPECT_EQ(b.core->held, 3);
  EXPECT_GE(b.core->stats.receive_queue_full, 1u);
  b.auto_read = true;
  b.drain();
  ASSERT_TRUE(b.run_until([&] { return b.received.size() == 5 * 1024; }, 1000000));
  EXPECT_TRUE(b.received == pattern(5 * 1024, 4));
}

TEST(UdpDelivery, FullFlowWindowStallsThenResumes) {
  FarSideConfig small;
  small.window = 4;
  Bench b(small);
  ASSERT_TRUE(b.open_connection());
  ASSERT_TRUE(b.run_until([&] { return b.core->unacked == 0; }, 1000000));
  b.far.config.send_acks = false;
  const std::vector<uint8_t> up = pattern(20 * 1024, 5);
  ASSERT_EQ(udptrans_core_conn_send(b.core, b.cid, up.data(), 20 * 1024), 20 * 1024);
  b.run_for(200000);
  EXPECT_EQ(b.core->unacked, 4);
  EXPECT_EQ(b.core->stats.stalls, 1u);
  EXPECT_EQ(b.core->stalled, 1);
  b.far.config.send_acks = true;
  ASSERT_TRUE(b.run_until([&] { return b.far.received[b.cid].size() == up.size(); }, 10000000));
  EXPECT_TRUE(b.far.received[b.cid] == up);
}

TEST(UdpDelivery, MeasurementBurstWithinOneClockTickNeverDividesByZero) {
  Bench b;
  ASSERT_TRUE(b.open_connection());
  const uint32_t e = b.core->next_expected;
  const uint8_t cid = static_cast<uint8_t>(b.cid);
  const int32_t window = b.core->recv_window;
  const uint16_t serial = b.core->ack_serial;
  inject(b, data_dg(e, cid, UDP_MEASURE_FIRST));
  inject(b, data_dg(e + 1, cid, UDP_MEASURE_MEMBER));
  EXPECT_EQ(b.core->recv_window, window + 32);  // "quickstart measure begin"
  inject(b, data_dg(e + 2, cid, UDP_MEASURE_LAST));
  // Complete: every slot up to the stop datagram is filled, and an ack goes at once.
  EXPECT_EQ(b.core->measuring, 0);
  EXPECT_EQ(b.core->ack_serial, static_cast<uint16_t>(serial + 1));
  EXPECT_EQ(b.core->recv_rate, 0u);  // no time passed: no rate, and no division by zero
}

TEST(UdpDelivery, FullSocketKeepsTheDatagramAtTheQueueHead) {
  Bench b;
  ASSERT_TRUE(b.open_connection());
  ASSERT_TRUE(b.run_until([&] { return b.core->unacked == 0; }, 1000000));
  const uint32_t next = b.core->next_seq;
  const std::vector<uint8_t> data = pattern(1000);
  ASSERT_EQ(udptrans_core_conn_send(b.core, b.cid, data.data(), 1000), 1000);
  b.client.full_sends = 1;
  const int64_t now = b.clock.now;
  udptrans_core_timer(b.core);
  EXPECT_EQ(b.core->next_seq, next);  // no number consumed
  EXPECT_EQ(b.core->send_length, 1);
  EXPECT_GE(b.core->send_time, now + 1000);
  EXPECT_EQ(b.client.writable_waits, 0);  // the sending thread is not held up
  b.clock.now = b.core->send_time;
  udptrans_core_timer(b.core);
  EXPECT_EQ(b.core->next_seq, udp_seq_add(next, 1));
}

TEST(UdpDelivery, ConnectionShutdownTravelsInSequence) {
  Bench b;
  ASSERT_TRUE(b.open_connection());
  const std::vector<uint8_t> up = pattern(5000, 6);
  ASSERT_TRUE(b.send_all(up, 1000000));
  ASSERT_EQ(udptrans_core_conn_destroy(b.core, b.cid), 0);
  EXPECT_EQ(b.core->connections[b.cid].state, UDP_CONN_CLOSING);
  ASSERT_TRUE(b.run_until([&] { return b.core->connections[b.cid].state == UDP_CONN_CLOSED; }, 1000000));
  EXPECT_TRUE(b.far.received[b.cid] == up);  // the data went before the shutdown
  EXPECT_EQ(b.core->connections[b.cid].shutdown_posted, 1);
  uint8_t buffer[16];
  EXPECT_EQ(udptrans_core_conn_recv(b.core, b.cid, buffer, sizeof buffer), 0);  // end of stream
}

TEST(UdpDelivery, OneFullReceiveQueueBlocksEveryConnectionAndFlagsTheAck) {
  Bench b;
  ASSERT_TRUE(b.open_connection());
  b.auto_read = false;
  uint32_t e = b.core->next_expected;
  // A second connection, answered by the server's cid 8.
  const int32_t second = udptrans_core_conn_create(b.core);
  ASSERT_EQ(udptrans_core_conn_connect(b.core, second, 8), 0);
  inject(b, {static_cast<uint8_t>(e >> 24), static_cast<uint8_t>(e >> 16), static_cast<uint8_t>(e >> 8),
             static_cast<uint8_t>(e), UDP_SEQ_CONNECT, 0, 8, static_cast<uint8_t>(second)});
  ack_now(b);
  ASSERT_EQ(b.core->connections[second].state, UDP_CONN_CONNECTED);
  e = b.core->next_expected;
  b.core->recv_queue_limit = 1;
  const uint8_t first = static_cast<uint8_t>(b.cid);
  // Two datagrams for the first connection, then a whole window for the second.
  inject(b, data_dg(e, first));
  inject(b, data_dg(e + 1, first));
  b.core->ack_time = b.clock.now + 1000000;
  const int32_t window = b.core->recv_window;
  const uint16_t serial = b.core->ack_serial;
  for (int32_t i = 2; i <= window; ++i) inject(b, data_dg(e + static_cast<uint32_t>(i), static_cast<uint8_t>(second)));
  // Filling the window sends an ack at once; its delivery stops at the first connection's second
  // datagram, which moves the window on by one. The next datagram fills that window again, and now
  // the receiver holds a whole window it cannot hand over: the second ack says so.
  EXPECT_EQ(b.core->ack_serial, static_cast<uint16_t>(serial + 2));
  const auto acks = b.client.sent_of(UDP_DG_ACK);
  ASSERT_GE(acks.size(), 2u);
  EXPECT_EQ(acks[acks.size() - 2][1], 0);
  EXPECT_EQ(acks.back()[1], UDP_ACK_RECEIVER_BLOCKED);
  EXPECT_EQ(get32(acks.back(), 4), e);
  EXPECT_EQ(b.core->connections[b.cid].queued, 1);
  EXPECT_EQ(b.core->connections[second].queued, 0);
  // Once the application reads, the next ack delivers the rest.
  uint8_t buffer[64];
  EXPECT_EQ(udptrans_core_conn_recv(b.core, b.cid, buffer, sizeof buffer), 2);
  b.core->recv_queue_limit = 1000;
  ack_now(b);
  EXPECT_EQ(b.core->connections[b.cid].queued, 1);
  EXPECT_EQ(b.core->connections[second].queued, window - 1);
  EXPECT_EQ(b.client.sent_of(UDP_DG_ACK).back()[1], 0);
}

TEST(UdpDelivery, IdleAcksEveryThreeSecondsUntilDataComes) {
  Bench b;
  ASSERT_TRUE(b.open_connection());
  ack_now(b);
  ack_now(b);  // nothing held behind a gap: the idle period
  EXPECT_EQ(b.core->ack_period, 3000000);
  EXPECT_EQ(b.core->ack_time, b.clock.now + 3000000);
  b.clock.now += 1000;
  inject(b, data_dg(b.core->next_expected, static_cast<uint8_t>(b.cid)));
  EXPECT_EQ(b.core->ack_time, b.clock.now + 10000);
}

TEST(UdpDelivery, RetransmissionMeetingAFullSocketGoesFirstNextTime) {
  Bench b;
  ASSERT_TRUE(b.open_connection());
  ASSERT_TRUE(b.run_until([&] { return b.core->unacked == 0; }, 1000000));
  b.far.config.send_acks = false;
  const std::vector<uint8_t> data = pattern(3 * 1024);
  ASSERT_EQ(udptrans_core_conn_send(b.core, b.cid, data.data(), 3 * 1024), 3 * 1024);
  b.run_for(1000);
  const uint32_t lost = udp_seq_add(b.core->oldest_unacked, 1);
  inject(b, {UDP_DG_NAK, 0, 0, 1, static_cast<uint8_t>(lost >> 24), static_cast<uint8_t>(lost >> 16),
             static_cast<uint8_t>(lost >> 8), static_cast<uint8_t>(lost)});
  b.client.full_sends = 1;
  b.client.sent.clear();
  udptrans_core_timer(b.core);
  EXPECT_EQ(b.core->pending_resend, 1);
  EXPECT_EQ(b.core->pending_seq, lost);
  b.clock.now += 2000;
  udptrans_core_timer(b.core);
  EXPECT_EQ(b.core->pending_resend, 0);
  const auto resent = b.client.sent_of(-1);
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(get32(resent[0], 0), lost);
}

TEST(UdpDelivery, TearDownReturnsToIdleAndTheSessionConnectsAgain) {
  Bench b;
  ASSERT_TRUE(b.open_connection());
  const std::vector<uint8_t> data = pattern(10 * 1024);
  ASSERT_GT(udptrans_core_conn_send(b.core, b.cid, data.data(), 10 * 1024), 0);
  inject(b, {UDP_DG_RESET});
  ASSERT_EQ(b.core->state, UDP_SESSION_TERMINATING);
  EXPECT_EQ(b.core->connections[b.cid].receive_posted, 1);  // blocked callers are woken
  uint8_t buffer[16];
  EXPECT_EQ(udptrans_core_conn_send(b.core, b.cid, buffer, sizeof buffer), -1);
  udptrans_core_teardown(b.core);
  EXPECT_EQ(b.core->state, UDP_SESSION_IDLE);
  EXPECT_EQ(b.core->connections[b.cid].state, UDP_CONN_IDLE);
  EXPECT_EQ(b.core->block_count, 0);
  EXPECT_EQ(b.core->send_length, 0);
  EXPECT_EQ(b.core->unacked, 0);
  ASSERT_TRUE(b.handshake());
  EXPECT_EQ(b.core->error, 0);
}

}  // namespace
