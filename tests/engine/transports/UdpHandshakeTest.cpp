// The client side of the session handshake: connect repeats and their time-out, negotiation with
// protocol versions 5 to 7, path MTU hand-off, the discard table, redirects, keepalive, shutdown and
// reset, the orderly close, and where the initial sequence number comes from.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/platform/err_code.h"
#include "tests/engine/transports/UdpBench.h"

namespace {

using udp_test::Bench;
using udp_test::FarSideConfig;

// Reads the most significant byte first, the order in which Answer::bytes() writes: 0, 0, 0x13,
// 0x88 gives 5000. The bytes are widened to unsigned before the shift, since a promoted byte of
// 128 or more would reach the sign bit at 24. The index is not checked, so v needs at least at + 4
// bytes.
uint32_t get32(const std::vector<uint8_t>& v, size_t at) {
  return static_cast<uint32_t>(v[at]) << 24 | static_cast<uint32_t>(v[at + 1]) << 16 |
         static_cast<uint32_t>(v[at + 2]) << 8 | v[at + 3];
}
uint32_t get16(const std::vector<uint8_t>& v, size_t at) { return static_cast<uint32_t>(v[at] << 8 | v[at + 1]); }

// A connect answer as a server writes it.
struct Answer {
  // The defaults together make an answer that a connecting bench accepts, so a test changes just
  // the field it is about.
  int32_t version = 5;
  // Size of the whole datagram. bytes() builds an answer of exactly this size, which lets a test
  // stop one byte short of a limit (279 for version 6, 343 for version 7).
  int32_t length = 344;
  uint16_t payload = 1024;
  // Bit 0x0002 is clear here, so the default answer does not offer path MTU discovery; tests that
  // want it set 0x0003.
  uint16_t flags = 0x0001;
  // Has to name the client's own port, as target_host has to name its host; an answer naming
  // another is discarded as malformed.
  uint16_t target_port = 40001;
  std::string target_host = udp_test::kClientHost;
  uint32_t isn = 5000;
  uint32_t window = 4000;

  // Fills a zeroed buffer at fixed offsets, so what is not written stays 0. The length checks keep
  // each write inside the buffer, which is what makes the shortened answers possible. length must
  // not be negative, and target_host has to fit behind offset 152.
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> a(static_cast<size_t>(length), 0);
    if (length > 0) a[0] = 128;
    if (length > 1) a[1] = static_cast<uint8_t>(version);
    // The fixed fields below reach up to index 23, so a shorter answer carries at most its type
    // and version.
    if (length < 24) return a;
    a[2] = static_cast<uint8_t>(payload >> 8);
    a[3] = static_cast<uint8_t>(payload);
    for (int i = 0; i < 4; ++i) a[4 + i] = static_cast<uint8_t>(isn >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) a[8 + i] = static_cast<uint8_t>(window >> (24 - 8 * i));
    a[18] = static_cast<uint8_t>(flags >> 8);
    a[19] = static_cast<uint8_t>(flags);
    a[20] = 33001 >> 8;
    a[21] = 33001 & 0xFF;
    a[22] = static_cast<uint8_t>(target_port >> 8);
    a[23] = static_cast<uint8_t>(target_port);
    // The host field starts at 152 and 152 + 128 = 280, so a shorter answer leaves the name out
    // instead of cutting it. The terminator is not copied; the zero fill supplies it.
    if (length >= 280) memcpy(&a[152], target_host.data(), target_host.size());
    return a;
  }
};

// Hands the datagram straight to the core, past the simulated link: no delay or loss applies, and
// a test can check the effect on the next line. The sender is the server unless a test passes
// another address.
void inject(Bench& b, const std::vector<uint8_t>& d, udptrans_address from = udp_test::server_address()) {
  udptrans_core_datagram(b.core, &from, d.data(), static_cast<int32_t>(d.size()));
}

// A bench that has sent its first transport connect and waits for the answer.
void connecting(Bench& b) {
  // A failed ASSERT returns from this helper only; the calling test is marked as failed but runs
  // on.
  ASSERT_EQ(b.start_connect(), 0);
  // The first connect leaves in this timer step, not in start_connect, which is why a test can
  // still change the client's socket between the two.
  udptrans_core_timer(b.core);
  ASSERT_EQ(b.core->state, UDP_SESSION_CONNECTING);
}

TEST(UdpHandshake, ElevenConnectsThreeSecondsApartThenTimedOutAt33Seconds) {
  FarSideConfig silent;
  silent.answer_connects = false;
  Bench b(silent);
  const int64_t start = b.clock.now;
  ASSERT_EQ(b.start_connect(), 0);
  // The limit of 60 s lies well above the expected 33 s, so a time-out that comes somewhat late
  // fails in the exact comparison below and shows its value.
  ASSERT_TRUE(b.run_until([&] { return b.core->state == UDP_SESSION_TERMINATING; }, 60000000));
  EXPECT_EQ(b.core->error, 138);
  // The eleventh connect leaves at 30 s and still gets its full 3 s of waiting: 11 * 3 s = 33 s.
  // Virtual time allows an exact comparison.
  EXPECT_EQ(b.clock.now - start, 33000000);
  EXPECT_GE(b.client.signals, 1);
  const auto connects = b.client.sent_of(UDP_DG_CONNECT);
  ASSERT_EQ(connects.size(), 11u);
  const uint32_t isn = get32(connects[0], 4);
  EXPECT_NE(isn, 0u);
  EXPECT_LE(isn, 0x3FFFFFFFu);
  for (size_t i = 0; i < connects.size(); ++i) {
    const auto& c = connects[i];
    ASSERT_EQ(c.size(), 344u);
    // sent_at is indexed by all sent datagrams, connects only by the connects. The same index fits
    // both because a client without an answer has sent nothing else.
    EXPECT_EQ(b.client.sent_at[i] - start, static_cast<int64_t>(i) * 3000000);
    EXPECT_EQ(c[1], 7);                          // protocol version
    EXPECT_EQ(get16(c, 2), 1024u);               // payload size offered
    EXPECT_EQ(get32(c, 4), isn);                 // the same initial number every time
    EXPECT_EQ(get32(c, 8), 128u);                // receive window
    EXPECT_EQ(get32(c, 12), 4000u);              // bandwidth
    EXPECT_EQ(get16(c, 16), i);                  // cnct_sq
    EXPECT_EQ(get16(c, 18), 0x0002u);            // path MTU discovery wanted, no redirects
    EXPECT_EQ(get16(c, 20), 40001u);             // source port
    EXPECT_EQ(get16(c, 22), 33001u);             // target port
    EXPECT_STREQ(reinterpret_cast<const char*>(&c[24]), "client.test");
    EXPECT_STREQ(reinterpret_cast<const char*>(&c[152]), "server.test");
  }
}

TEST(UdpHandshake, LateAnswerAfterIgnoredConnectsStillConnects) {
  FarSideConfig late;
  // Connects leave at 0, 3, 6, 9 and 12 s. The fifth is the first to be answered, well inside the
  // 20 s given to the handshake.
  late.ignore_connects = 4;
  Bench b(late);
  ASSERT_TRUE(b.handshake(20000000));
  EXPECT_EQ(b.far.connects_seen, 5);
  EXPECT_EQ(b.core->error, 0);
}

TEST(UdpHandshake, Version5ConnectsWithoutPathMtu) {
  Bench b;  // the far side speaks version 5 and does not take part in path MTU discovery
  ASSERT_TRUE(b.handshake());
  EXPECT_EQ(b.core->version, 5);
  EXPECT_EQ(b.core->payload_size, 1024);
  EXPECT_EQ(b.core->pmtu_discovery, 0);
  EXPECT_EQ(b.core->next_expected, 5000u);
  EXPECT_GE(b.client.signals, 1);
  // While waiting for completion the ack names the peer's initial sequence number.
  const auto acks = b.client.sent_of(UDP_DG_ACK);
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(get32(acks[0], 4), 5000u);
  EXPECT_EQ(get32(acks[0], 12), 128u);  // window after the "connect" window event
}

TEST(UdpHandshake, Version7DeterminesPathMtuAndTakesTheLinkSpeed) {
  FarSideConfig v7;
  v7.version = 7;
  v7.flags = 0x0003;
  Bench b(v7);
  ASSERT_TRUE(b.handshake());
  EXPECT_EQ(b.core->version, 7);
  // The size ends at the larger of the two probes echoed below, above the 1024 the connect
  // offered.
  EXPECT_EQ(b.core->payload_size, 1400);
  EXPECT_EQ(b.client.dont_fragment, 1);
  EXPECT_EQ(b.core->send_interval, 50);  // 1 000 000 / 20000 datagrams per second
  const auto echoes = b.client.sent_of(UDP_DG_PMTU);
  ASSERT_EQ(echoes.size(), 2u);
  // Each echo has the size of the probe it answers.
  EXPECT_EQ(echoes[0].size(), 8u + 1200);
  EXPECT_EQ(echoes[0][1], 0x02);
  EXPECT_EQ(get16(echoes[0], 2), 1u);
  EXPECT_EQ(get16(echoes[0], 4), 1200u);
  EXPECT_EQ(echoes[1].size(), 8u + 1400);
  EXPECT_EQ(echoes[1][1], 0x06);
  EXPECT_EQ(get16(echoes[1], 4), 1400u);
  // The closing ack is answered with an ack2.
  EXPECT_FALSE(b.client.sent_of(UDP_DG_ACK2).empty());
}

TEST(UdpHandshake, PayloadSizeFromTheIpMtuSurvivesTheConnect) {
  Bench b;
  // Must come before the connect, which carries both settings: the size at offset 2 and, through
  // the last argument of 0, the cleared discovery flag at offset 18.
  udptrans_core_set_payload_size(b.core, 1464, 0);
  connecting(b);
  EXPECT_EQ(get16(b.client.sent[0], 2), 1464u);
  EXPECT_EQ(get16(b.client.sent[0], 18), 0u);  // no path MTU discovery
  // A server that offers path MTU discovery raises its smaller offer to this side's size.
  Answer a;
  a.payload = 1000;
  a.flags = 0x0003;
  inject(b, a.bytes());
  EXPECT_EQ(b.core->payload_size, 1464);
}

TEST(UdpHandshake, Version6AnswerOf280BytesIsAccepted) {
  Bench b;
  connecting(b);
  Answer a;
  a.version = 6;
  // The smallest size accepted for version 6; the discard table holds the counterpart of 279
  // bytes.
  a.length = 280;
  inject(b, a.bytes());
  EXPECT_EQ(b.core->state, UDP_SESSION_WAITING_COMPLETION);
  EXPECT_EQ(b.core->version, 6);
}

// One row of the discard table: a datagram, the phase it arrives in and the counter it must raise.
// from stands last with a default, so that rows with a datagram from the server can leave it out.
struct DiscardCase {
  const char* name;
  bool connected;  // else connecting
  std::vector<uint8_t> datagram;
  int32_t reason;
  udptrans_address from = udp_test::server_address();
};

class UdpDiscard : public ::testing::TestWithParam<DiscardCase> {};

TEST_P(UdpDiscard, DiscardsWithItsReasonAndKeepsTheState) {
  const DiscardCase& c = GetParam();
  Bench b;
  if (c.connected) {
    ASSERT_TRUE(b.open_connection());
  } else {
    connecting(b);
  }
  const int32_t state = b.core->state;
  // Read after the set-up, so that the test measures this one datagram whatever was counted
  // before.
  const uint64_t before = b.core->stats.discarded[c.reason];
  const size_t sent = b.client.sent.size();
  inject(b, c.datagram, c.from);
  EXPECT_EQ(b.core->stats.discarded[c.reason], before + 1) << c.name;
  EXPECT_EQ(b.core->state, state) << c.name;
  EXPECT_EQ(b.client.sent.size(), sent) << c.name << ": a discarded datagram is never answered";
}

// Takes the vector by value, so the datagram it is given stays unchanged for the other rows. at
// must lie inside it.
std::vector<uint8_t> with(std::vector<uint8_t> v, size_t at, uint8_t value) {
  v[at] = value;
  return v;
}

// Builds each bad answer from a copy of a good one with as little changed as possible, so a
// discard can be put down to that change. Sizes and counts sit just past their limits: 279, 343,
// 19 bytes, 257 entries.
std::vector<DiscardCase> discard_cases() {
  Answer ok;
  Answer v6_short = ok;
  v6_short.version = 6;
  v6_short.length = 279;
  Answer v7_short = ok;
  v7_short.version = 7;
  v7_short.length = 343;
  Answer wrong_port = ok;
  wrong_port.target_port = 40002;
  Answer wrong_host = ok;
  wrong_host.target_host = "elsewhere.test";
  // Sequence number 5000 (0x1388), type 1, sending cid 7, target cid 0, then one byte of data. One
  // row replaces byte 7 to address cid 3.
  const std::vector<uint8_t> seq_to_cid0 = {0, 0, 0x13, 0x88, 1, 0, 7, 0, 'x'};
  std::vector<uint8_t> ack(20, 0);
  ack[0] = 129;
  std::vector<uint8_t> nak = {130, 0, 0, 2, 0, 0, 0, 1};  // says 2 entries, carries 1
  // The count and the length agree (4 + 4 * 257 = 1032 bytes), so only the limit of 256 entries
  // can refuse it.
  std::vector<uint8_t> long_nak(4 + 4 * 257, 0);           // 257 > 1024 / 4 entries
  long_nak[0] = 130;
  long_nak[2] = 257 >> 8;
  long_nak[3] = 257 & 0xFF;
  // In the redirect rows 0x80EA is port 33002 and 0x80E9 is 33001. The same bytes count as
  // malformed while connecting without redirects allowed, but as a wrong state once connected.
  return {
      {"connect answer from another host", false, ok.bytes(), UDP_DISCARD_SOURCE_ADDRESS,
       udptrans_address_ipv4(0x7F000002, 33001)},
      {"connect answer from another port", false, ok.bytes(), UDP_DISCARD_SOURCE_ADDRESS,
       udptrans_address_ipv4(0x7F000001, 33002)},
      {"version 6 answer of 279 bytes", false, v6_short.bytes(), UDP_DISCARD_MALFORMED},
      {"version 7 answer of 343 bytes", false, v7_short.bytes(), UDP_DISCARD_MALFORMED},
      {"answer naming another port", false, wrong_port.bytes(), UDP_DISCARD_MALFORMED},
      {"answer naming another host", false, wrong_host.bytes(), UDP_DISCARD_MALFORMED},
      {"unknown transport type", false, {137, 0, 0, 0}, UDP_DISCARD_MALFORMED},
      {"ack while connecting", false, ack, UDP_DISCARD_STATE},
      {"sequenced while connecting", false, seq_to_cid0, UDP_DISCARD_STATE},
      {"sequenced header of 7 bytes", false, {0, 0, 0, 1, 1, 0, 7}, UDP_DISCARD_HEADER_INCOMPLETE},
      {"keepalive of 2 bytes", false, {132, 0}, UDP_DISCARD_MALFORMED},
      {"redirect without redirects allowed", false, {135, 0, 0, 0, 0x80, 0xEA, 0x80, 0xE9}, UDP_DISCARD_MALFORMED},
      {"sequenced from another address", true, seq_to_cid0, UDP_DISCARD_SOURCE_ADDRESS,
       udptrans_address_ipv4(0x7F000002, 33001)},
      {"ack of 19 bytes", true, std::vector<uint8_t>(ack.begin(), ack.end() - 1), UDP_DISCARD_MALFORMED},
      {"nak whose length does not match its count", true, nak, UDP_DISCARD_MALFORMED},
      {"nak with more entries than payload size / 4", true, long_nak, UDP_DISCARD_MALFORMED},
      {"sequenced to a cid never allocated", true, with(seq_to_cid0, 7, 3), UDP_DISCARD_TARGET_CID},
      {"connect answer while connected", true, ok.bytes(), UDP_DISCARD_STATE},
      {"ack2 of 9 bytes", true, {131, 0, 0, 0, 0, 0, 0, 0, 0}, UDP_DISCARD_MALFORMED},
      {"redirect while connected", true, {135, 0, 0, 0, 0x80, 0xEA, 0x80, 0xE9}, UDP_DISCARD_STATE},
  };
}

INSTANTIATE_TEST_SUITE_P(Table, UdpDiscard, ::testing::ValuesIn(discard_cases()),
                         [](const ::testing::TestParamInfo<DiscardCase>& info) {
                           // gtest takes only letters, digits and underscores in a test name and
                           // needs each one unique, so row names must still differ after the
                           // replacement: "ack of 19 bytes" becomes ack_of_19_bytes.
                           std::string n = info.param.name;
                           for (char& ch : n) {
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

TEST(UdpHandshake, UnsupportedAnswerEndsWith123AfterAReset) {
  struct Case {
    int32_t version;
    uint16_t payload;
  };
  // One version above the supported range, one payload size just past the largest of 2040, and one
  // version below the range.
  for (const Case c : {Case{8, 1024}, Case{7, 2041}, Case{2, 1024}}) {
    Bench b;
    connecting(b);
    Answer a;
    a.version = c.version;
    a.payload = c.payload;
    inject(b, a.bytes());
    EXPECT_EQ(b.core->error, 123) << c.version << "/" << c.payload;
    ASSERT_FALSE(b.client.sent.empty());
    EXPECT_EQ(b.client.sent.back(), std::vector<uint8_t>{UDP_DG_RESET});
    // Version 2 or lower only answers with the reset; the others end the session.
    EXPECT_EQ(b.core->state, c.version <= 2 ? UDP_SESSION_CONNECTING : UDP_SESSION_TERMINATING);
  }
}

TEST(UdpHandshake, ResetAndShutdownFromThePeer) {
  struct Case {
    const char* name;
    int32_t phase;  // 0 connecting, 1 waiting completion, 2 connected
    uint8_t type;
    int32_t error;
    int32_t state;
    bool answered;  // a transport shutdown goes back
  };
  // The error depends on whether a connect answer was accepted before: 107 without one, 108 after
  // it. Only a shutdown in the connected phase leaves the session in close wait and is answered;
  // the other rows end it.
  const Case cases[] = {
      {"reset while connecting", 0, UDP_DG_RESET, 107, UDP_SESSION_TERMINATING, false},
      {"reset while waiting completion", 1, UDP_DG_RESET, 108, UDP_SESSION_TERMINATING, false},
      {"reset while connected", 2, UDP_DG_RESET, 108, UDP_SESSION_TERMINATING, false},
      {"shutdown while connecting", 0, UDP_DG_SHUTDOWN, 107, UDP_SESSION_TERMINATING, false},
      {"shutdown while waiting completion", 1, UDP_DG_SHUTDOWN, 108, UDP_SESSION_TERMINATING, false},
      {"shutdown while connected", 2, UDP_DG_SHUTDOWN, 108, UDP_SESSION_CLOSE_WAIT, true},
  };
  for (const Case& c : cases) {
    Bench b;
    if (c.phase == 2) {
      ASSERT_TRUE(b.handshake());
    } else {
      connecting(b);
      // The injected answer gets no follow-up from the far side, since no time passes, so the
      // session stays in waiting completion.
      if (c.phase == 1) inject(b, Answer().bytes());
    }
    // The set-up raises signals and sends datagrams of its own, so the count is noted and the list
    // cleared before the datagram under test.
    const int32_t signals = b.client.signals;
    b.client.sent.clear();
    inject(b, {c.type});
    EXPECT_EQ(b.core->error, c.error) << c.name;
    EXPECT_EQ(b.core->state, c.state) << c.name;
    if (c.state == UDP_SESSION_TERMINATING) {
      EXPECT_GT(b.client.signals, signals) << c.name;
    }
    EXPECT_EQ(!b.client.sent_of(UDP_DG_SHUTDOWN).empty(), c.answered) << c.name;
  }
}

TEST(UdpHandshake, KeepaliveIsAnsweredOnlyWhenWellFormed) {
  Bench b;
  ASSERT_TRUE(b.handshake());
  b.client.sent.clear();
  inject(b, {UDP_DG_KEEPALIVE, 0});
  EXPECT_TRUE(b.client.sent.empty());
  inject(b, {UDP_DG_KEEPALIVE});
  ASSERT_EQ(b.client.sent.size(), 1u);
  EXPECT_EQ(b.client.sent[0], std::vector<uint8_t>{UDP_DG_KEEPALIVE});
}

TEST(UdpHandshake, RedirectMovesTheNextConnectToTheNewPort) {
  Bench b;
  // Set before the connect goes out, because the connect carries it: 0x0006 is 0x0002 for path MTU
  // discovery plus 0x0004 for redirects.
  b.core->redirects_allowed = 1;
  connecting(b);
  EXPECT_EQ(get16(b.client.sent[0], 18), 0x0006u);  // redirects offered
  // A redirect naming another original port is malformed.
  inject(b, {UDP_DG_REDIRECT, 0, 0, 0, 0x80, 0xEA, 0x12, 0x34});
  EXPECT_EQ(b.core->stats.discarded[UDP_DISCARD_MALFORMED], 1u);
  inject(b, {UDP_DG_REDIRECT, 0, 0, 0, 0x80, 0xEA, 0x80, 0xE9});  // 33001 -> 33002
  EXPECT_EQ(b.core->target_port, 33002);
  udptrans_core_timer(b.core);  // the wake-up made the next connect due at once
  ASSERT_EQ(b.client.sent_of(UDP_DG_CONNECT).size(), 2u);
  EXPECT_EQ(udptrans_address_port(&b.client.sent_to.back()), 33002);
  EXPECT_EQ(get16(b.client.sent.back(), 22), 33002u);
  // With redirects allowed an answer may come from another port of the same host.
  Answer a;
  // Port 33003 is neither the original nor the redirected port, so the peer check below shows that
  // the session follows the answer's source.
  inject(b, a.bytes(), udptrans_address_ipv4(0x7F000001, 33003));
  EXPECT_EQ(b.core->state, UDP_SESSION_WAITING_COMPLETION);
  EXPECT_EQ(udptrans_address_port(&b.core->peer), 33003);
}

TEST(UdpHandshake, OrderlyCloseAndCloseWithoutAnswer) {
  {
    Bench b;
    ASSERT_TRUE(b.handshake());
    // The wait is given in milliseconds, while run_until counts microseconds: both stand for 5 s
    // here.
    ASSERT_EQ(udptrans_core_disconnect(b.core, 5000), 0);
    EXPECT_EQ(b.core->state, UDP_SESSION_CLOSE_PENDING);
    ASSERT_TRUE(b.run_until([&] { return b.core->state == UDP_SESSION_TERMINATING; }, 5000000));
    EXPECT_EQ(b.core->error, 0);
    EXPECT_EQ(b.far.shutdowns, 1);
  }
  {
    Bench b;
    ASSERT_TRUE(b.handshake());
    // Drops only what goes to the server. The client's list still records each send, so the
    // shutdowns can be counted.
    b.link.drop = [](bool to_client, const std::vector<uint8_t>&) { return !to_client; };
    const int64_t start = b.clock.now;
    ASSERT_EQ(udptrans_core_disconnect(b.core, 5000), 0);
    ASSERT_TRUE(b.run_until([&] { return b.core->state == UDP_SESSION_TERMINATING; }, 10000000));
    EXPECT_EQ(b.core->error, 138);
    // 5 s of 40 ms round trips is more than the 10 shutdowns allowed.
    EXPECT_EQ(b.client.sent_of(UDP_DG_SHUTDOWN).size(), 10u);
    // The limit on shutdowns ends the session, not the caller's wait: ten round trips of 40 ms
    // take about 0.4 s of the 5 s.
    EXPECT_LT(b.clock.now - start, 1000000);
  }
  {
    Bench b;
    EXPECT_EQ(udptrans_core_disconnect(b.core, 0), -1);
    EXPECT_EQ(err_number(err_get_last(ERR_KIND_SOCKET)), 126);
    connecting(b);
    b.client.sent.clear();
    ASSERT_EQ(udptrans_core_disconnect(b.core, 0), 0);
    // Compares the whole list: a session still connecting is left with a single reset and no
    // shutdown.
    EXPECT_EQ(b.client.sent, std::vector<std::vector<uint8_t>>{{UDP_DG_RESET}});
  }
}

TEST(UdpHandshake, InitialSequenceNumberIsRandomAndThirtyBits) {
  {
    Bench b;
    static int calls;
    // The static counter outlives the test body, so a repeated run in the same process would
    // otherwise start past the zero draw.
    calls = 0;
    udp_test::ClientEnv& env = b.client;
    // The lambda has no captures; it can still count its calls because a static local needs none.
    env.env.random_bits = [](void*, uint32_t* v) {
      // First a draw that is zero in its 30 bits (taken again), then all ones.
      *v = calls++ == 0 ? 0xC0000000u : 0xFFFFFFFFu;
      return 0;
    };
    connecting(b);
    // 0xC0000000 has only its top two bits set, so its lower 30 are 0 and a second draw follows.
    // 0xFFFFFFFF cut to 30 bits is 0x3FFFFFFF, the largest number possible.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(get32(b.client.sent[0], 4), 0x3FFFFFFFu);
  }
  // Without an injected source the cipher library draws it: two sessions differ.
  Bench one;
  Bench two;
  connecting(one);
  connecting(two);
  const uint32_t a = get32(one.client.sent[0], 4);
  const uint32_t b = get32(two.client.sent[0], 4);
  // Two independent 30-bit draws agree about once in a billion runs.
  EXPECT_NE(a, b);
  EXPECT_LE(a, 0x3FFFFFFFu);
  EXPECT_NE(a, 0u);
}

TEST(UdpHandshake, FullSocketIsWaitedOnNotSpunOn) {
  Bench b;
  ASSERT_EQ(b.start_connect(), 0);
  b.client.full_sends = 3;
  udptrans_core_timer(b.core);
  // One wait for each full send; the fourth attempt gets through, and the connect is recorded
  // once.
  EXPECT_EQ(b.client.writable_waits, 3);
  EXPECT_EQ(b.client.sent_of(UDP_DG_CONNECT).size(), 1u);
  // A hard send error ends the session with it; a message that is too long does not.
  b.client.send_error = 10040;
  // Moves the clock by one connect interval, so that the timer has a connect due and runs into the
  // send error set above.
  b.clock.now += 3000000;
  udptrans_core_timer(b.core);
  EXPECT_EQ(b.core->state, UDP_SESSION_CONNECTING);
  b.client.send_error = 10051;
  b.clock.now += 3000000;
  udptrans_core_timer(b.core);
  EXPECT_EQ(b.core->state, UDP_SESSION_TERMINATING);
  EXPECT_EQ(b.core->error, 10051);
}

TEST(UdpHandshake, ConnectionConnectAndItsRefusal) {
  Bench b;
  ASSERT_TRUE(b.open_connection());
  EXPECT_EQ(b.core->connections[b.cid].remote_cid, 7);
  EXPECT_EQ(b.core->connections[b.cid].error, 0);

  FarSideConfig mute;
  mute.answer_connection = false;
  Bench r(mute);
  ASSERT_TRUE(r.handshake());
  const int32_t cid = udptrans_core_conn_create(r.core);
  ASSERT_EQ(udptrans_core_conn_connect(r.core, cid, 7), 0);
  EXPECT_EQ(udptrans_core_conn_send_capacity(r.core, cid), 0);  // the connect has not finished
  // Gives the connection's connect time to reach the far side, which stays silent, before the
  // refusal is sent.
  r.run_for(100000);
  // The server's connection answers with a reset in sequence.
  r.far.send_raw({0x00, 0x00, 0x13, 0x88, UDP_SEQ_RESET, 0, 7, static_cast<uint8_t>(cid)});
  // The reset travels over the simulated link, so time has to pass before the core sees it. It
  // carries sequence number 5000, the first one expected from the server.
  r.run_for(100000);
  EXPECT_EQ(r.core->connections[cid].state, UDP_CONN_CLOSED);
  EXPECT_EQ(r.core->connections[cid].error, 107);
  // No longer 0 as during the connect, so a caller waiting for capacity stops waiting although the
  // connection is closed.
  EXPECT_EQ(udptrans_core_conn_send_capacity(r.core, cid), 1);
}

}  // namespace
