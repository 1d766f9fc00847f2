// The UDP wire format: golden byte layouts of every datagram type, decoder checks, sequence arithmetic
// and the trace names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/transports/udp_datagram.h"

namespace {

// Checks the datagram codecs by encoding filled-in structs into a buffer, comparing the result
// with literal bytes, then decoding it again at right and wrong lengths. Sequence arithmetic and
// name lookups are tested by direct calls. The tests share no state, only this helper, which
// narrows each int to a byte so that expected layouts can be written as plain lists without casts.
std::vector<uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> v;
  for (int b : list) v.push_back(static_cast<uint8_t>(b));
  return v;
}

TEST(UdpDatagramLayout, TransportConnectIs344BytesWithTextsAtTheirOffsets) {
  udp_connect_datagram c{};
  c.version = 7;
  c.payload_size = 1024;
  c.initial_sq = 0x01020304;
  c.window = 128;
  c.bandwidth = 4000;
  c.cnct_sq = 3;
  c.flags = 0x0006;
  c.source_port = 40001;
  c.target_port = 33001;
  strcpy(c.host, "client.test");
  strcpy(c.target_host, "server.test");
  strcpy(c.relay, "relay");
  uint8_t out[UDP_DATAGRAM_MAX];
  // A non-zero fill tells bytes the encoder zeroed from bytes it never touched; the checks at 24 +
  // 127, 343 and 344 depend on it.
  memset(out, 0xEE, sizeof out);
  ASSERT_EQ(udp_connect_encode(&c, out), 344);
  const std::vector<uint8_t> head(out, out + 24);
  // Numbers are big-endian: payload size 1024 is 04 00, bandwidth 4000 is 00 00 0F A0, and ports
  // 40001 and 33001 are 9C 41 and 80 E9.
  EXPECT_EQ(head, bytes({128, 7, 0x04, 0x00, 1, 2, 3, 4, 0, 0, 0, 128, 0, 0, 0x0F, 0xA0, 0, 3, 0, 6, 0x9C, 0x41,
                         0x80, 0xE9}));
  // The texts follow the 24-byte head in fixed fields: 24 + 128 = 152, 152 + 128 = 280, and 64
  // bytes of relay end at 344.
  EXPECT_STREQ(reinterpret_cast<char*>(out + 24), "client.test");
  EXPECT_STREQ(reinterpret_cast<char*>(out + 152), "server.test");
  EXPECT_STREQ(reinterpret_cast<char*>(out + 280), "relay");
  EXPECT_EQ(out[24 + 127], 0);  // fields are zero-filled
  EXPECT_EQ(out[343], 0);
  EXPECT_EQ(out[344], 0xEE);  // nothing written beyond

  udp_connect_datagram back{};
  ASSERT_EQ(udp_connect_decode(out, 344, &back), 0);
  EXPECT_EQ(back.initial_sq, 0x01020304u);
  EXPECT_EQ(back.cnct_sq, 3);
  EXPECT_EQ(back.target_port, 33001);
  EXPECT_STREQ(back.relay, "relay");
}

TEST(UdpDatagramLayout, ConnectLengthsByVersionAndUnterminatedTexts) {
  uint8_t d[UDP_CONNECT_SIZE];
  memset(d, 'x', sizeof d);  // no NUL anywhere in the texts
  d[0] = 128;
  udp_connect_datagram c{};
  d[1] = 6;
  EXPECT_EQ(udp_connect_decode(d, 279, &c), -1);
  // Version 6 ends after the two host fields, 24 + 2 * 128 = 280. The buffer holds 'x' beyond
  // that, so an empty relay shows that nothing past the given length was taken as text.
  ASSERT_EQ(udp_connect_decode(d, 280, &c), 0);
  EXPECT_EQ(strlen(c.host), 127u);  // cut, and terminated
  EXPECT_EQ(strlen(c.target_host), 127u);
  EXPECT_STREQ(c.relay, "");
  d[1] = 7;
  EXPECT_EQ(udp_connect_decode(d, 343, &c), -1);
  ASSERT_EQ(udp_connect_decode(d, 344, &c), 0);
  EXPECT_EQ(strlen(c.relay), 63u);
}

TEST(UdpDatagramLayout, AckAck2RedirectPmtuAndSingles) {
  uint8_t out[UDP_DATAGRAM_MAX];
  udp_ack_datagram a{0x01, 0xABCD, 0x3FFFFFFF, 20000, 128, 4000};
  ASSERT_EQ(udp_ack_encode(&a, out), 20);
  // The serial sits at offset 2, followed by four 32-bit fields; 20000 is 00 00 4E 20.
  EXPECT_EQ(std::vector<uint8_t>(out, out + 20),
            bytes({129, 1, 0xAB, 0xCD, 0x3F, 0xFF, 0xFF, 0xFF, 0, 0, 0x4E, 0x20, 0, 0, 0, 128, 0, 0, 0x0F, 0xA0}));
  udp_ack_datagram ab{};
  // The length must match exactly, so one byte too many is refused as well as one too few.
  EXPECT_EQ(udp_ack_decode(out, 19, &ab), -1);
  EXPECT_EQ(udp_ack_decode(out, 21, &ab), -1);
  ASSERT_EQ(udp_ack_decode(out, 20, &ab), 0);
  EXPECT_EQ(ab.data_sq, 0x3FFFFFFFu);

  udp_ack2_datagram a2{0x0102, 0x00030405};
  ASSERT_EQ(udp_ack2_encode(&a2, out), 8);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 8), bytes({131, 0, 1, 2, 0, 3, 4, 5}));
  EXPECT_EQ(udp_ack2_decode(out, 9, &a2), -1);

  udp_redirect_datagram r{2, 5001, 5000};
  ASSERT_EQ(udp_redirect_encode(&r, out), 8);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 8), bytes({135, 0, 0, 2, 0x13, 0x89, 0x13, 0x88}));
  EXPECT_EQ(udp_redirect_decode(out, 7, &r), -1);

  udp_pmtu_datagram p{0x06, 9, 4};
  ASSERT_EQ(udp_pmtu_encode(&p, out), 12);
  // The size field, 4 at offset 4, counts the zero bytes after the 8-byte header: 8 + 4 = 12.
  EXPECT_EQ(std::vector<uint8_t>(out, out + 12), bytes({136, 6, 0, 9, 0, 4, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(udp_pmtu_decode(out, 11, &p), -1);  // the length must be 8 + size
  ASSERT_EQ(udp_pmtu_decode(out, 12, &p), 0);
  EXPECT_EQ(p.size, 4);

  for (int type : {UDP_DG_KEEPALIVE, UDP_DG_SHUTDOWN, UDP_DG_RESET}) {
    ASSERT_EQ(udp_single_encode(type, out), 1);
    EXPECT_EQ(out[0], type);
  }
}

TEST(UdpDatagramLayout, NakEntriesRunsAndTheirChecks) {
  // One single loss (10) and a run 20..22: three entries.
  const uint32_t entries[] = {10, 20 | UDP_NAK_RUN, 22};
  uint8_t out[UDP_DATAGRAM_MAX];
  // Four header bytes carry the count at offset 2, then each entry takes four: 4 + 4 * 3 = 16. The
  // run mark is the top bit of the entry, so 20 becomes 80 00 00 14 in hex.
  ASSERT_EQ(udp_nak_encode(entries, 3, out), 16);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 16),
            bytes({130, 0, 0, 3, 0, 0, 0, 10, 0x80, 0, 0, 20, 0, 0, 0, 22}));
  int32_t n = 0;
  ASSERT_EQ(udp_nak_decode(out, 16, 256, &n), 0);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(udp_nak_decode(out, 15, 256, &n), -1);  // length must be 4 + 4n
  EXPECT_EQ(udp_nak_decode(out, 20, 256, &n), -1);
  EXPECT_EQ(udp_nak_decode(out, 16, 2, &n), -1);    // more entries than payload size / 4
  const uint32_t open_run[] = {10, 20 | UDP_NAK_RUN};
  udp_nak_encode(open_run, 2, out);
  // Two entries need 4 + 4 * 2 = 12 bytes, so the length fits and the rejection has to come from
  // the run itself.
  EXPECT_EQ(udp_nak_decode(out, 12, 256, &n), -1);  // a run without its end
  const uint32_t backwards[] = {20 | UDP_NAK_RUN, 10};
  udp_nak_encode(backwards, 2, out);
  EXPECT_EQ(udp_nak_decode(out, 12, 256, &n), -1);  // a run that ends before it starts
  udp_nak_encode(entries, 0, out);
  EXPECT_EQ(udp_nak_decode(out, 4, 256, &n), -1);   // names nothing
}

TEST(UdpDatagramLayout, SequencedHeader) {
  udp_seq_header h{0x3FFFFFFE, UDP_SEQ_DATA, UDP_MEASURE_FIRST, 3, 7};
  uint8_t out[8];
  ASSERT_EQ(udp_seq_header_encode(&h, out), 8);
  // The number leads the header and stays below 0x40000000, so the first byte is at most 0x3F and
  // cannot be mistaken for a control type, which starts at 128 here.
  EXPECT_EQ(std::vector<uint8_t>(out, out + 8), bytes({0x3F, 0xFF, 0xFF, 0xFE, 1, 1, 3, 7}));
  udp_seq_header back{};
  EXPECT_EQ(udp_seq_header_decode(out, 7, &back), -1);
  ASSERT_EQ(udp_seq_header_decode(out, 8, &back), 0);
  EXPECT_EQ(back.seq, 0x3FFFFFFEu);
  EXPECT_EQ(back.dst_cid, 7);
  out[0] = 0x40;  // 31-bit sequence numbers do not exist
  EXPECT_EQ(udp_seq_header_decode(out, 8, &back), -1);
}

TEST(UdpDatagramLayout, SequenceArithmeticWraps) {
  // Numbers count modulo 2^30, so 0x3FFFFFFF is followed by 0.
  EXPECT_EQ(udp_seq_add(0x3FFFFFFF, 1), 0u);
  EXPECT_EQ(udp_seq_diff(0, 0x3FFFFFFF), 1u);
  EXPECT_TRUE(udp_seq_after(0, 0x3FFFFFFF));
  EXPECT_FALSE(udp_seq_after(5, 5));
  // 0x1FFFFFFF, one less than half the space, is the largest lead that still counts as after.
  EXPECT_TRUE(udp_seq_after(0x1FFFFFFF, 0));
  EXPECT_FALSE(udp_seq_after(0x20000000, 0));  // half way round counts as before
  // The distance is signed, first argument minus second, across the wrap: from 0x3FFFFFFE it takes
  // two steps to reach 0 and three more to reach 3.
  EXPECT_EQ(udp_seq_distance(3, 0x3FFFFFFE), 5);
  EXPECT_EQ(udp_seq_distance(0x3FFFFFFE, 3), -5);
}

TEST(UdpDatagramNames, TypesReasonsAndStates) {
  EXPECT_STREQ(udptrans_datagram_name(128), "transport connect");
  // The leading space is part of the expected name, so trimming it in the table fails here.
  EXPECT_STREQ(udptrans_datagram_name(130), " transport nak");
  EXPECT_STREQ(udptrans_datagram_name(136), "transport pmtu");
  // Values just past the last known one, such as 137, 5 and reason 13, must give the fallback
  // text; the -1 below checks the lower end.
  EXPECT_STREQ(udptrans_datagram_name(137), "unknown");
  EXPECT_STREQ(udptrans_datagram_name(4), "measurement");
  EXPECT_STREQ(udptrans_datagram_name(5), "unknown");
  EXPECT_STREQ(udptrans_reason_text(0), "Invalid or malformed packet");
  EXPECT_STREQ(udptrans_reason_text(7), "The packet header is incomplete");
  EXPECT_STREQ(udptrans_reason_text(12), "Measurement complete");
  EXPECT_STREQ(udptrans_reason_text(13), "Reason unknown");
  EXPECT_STREQ(udptrans_session_state_name(7), "waiting results of path MTU determination (client)");
  EXPECT_STREQ(udptrans_session_state_name(13), "unknown");
  EXPECT_STREQ(udptrans_connection_state_name(6), "close wait");
  EXPECT_STREQ(udptrans_connection_state_name(-1), "unknown");
}

}  // namespace
