// Batched datagram sends over loopback sockets: every datagram arrives whole, in the order given, as
// its own datagram, with segmentation offload and with sendmmsg; a change of size or address flushes;
// copied and held datagrams mix.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "engine/transports/udp_send_batch.h"
#include "tests/engine/transports/UdpRealFarSide.h"

namespace {

struct Receiver {
  uint16_t port = 0;
  int fd = udp_test::bound_socket(&port);
  sockaddr_in to{};
  Receiver() {
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    timeval wait{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const int size = 1 << 20;  // as far as the system allows
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  ~Receiver() { ::close(fd); }
  std::vector<uint8_t> next() {
    std::vector<uint8_t> d(65536);
    const ssize_t n = ::recv(fd, d.data(), d.size(), 0);
    d.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return d;
  }
};

std::vector<uint8_t> datagram(size_t length, uint8_t tag) {
  std::vector<uint8_t> d(length);
  for (size_t i = 0; i < length; ++i) d[i] = static_cast<uint8_t>(tag + i * 7);
  return d;
}

// Sizes as the session produces them: runs of full data datagrams, a short one closing a run, small
// control datagrams between.
const size_t kSizes[] = {1472, 1472, 1472, 900, 1472, 20, 8, 8, 1472, 1472};

// A batch on a socket of its own; the parameter says whether segmentation offload may be used.
class SendBatch : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    uint16_t local = 0;
    fd = udp_test::bound_socket(&local);
    udp_send_batch_init(&b, fd);
    if (!GetParam()) b.offload = 0;
  }
  void TearDown() override { ::close(fd); }
  int fd = -1;
  udp_send_batch b;
};

TEST_P(SendBatch, DatagramsArriveWholeAndInOrder) {
  Receiver r;
  std::vector<std::vector<uint8_t>> sent;
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < sizeof kSizes / sizeof kSizes[0]; ++i) {
      sent.push_back(datagram(kSizes[i], static_cast<uint8_t>(round * 16 + i)));
      ASSERT_EQ(udp_send_batch_add(&b, reinterpret_cast<const sockaddr*>(&r.to), sizeof r.to, sent.back().data(),
                                   static_cast<int32_t>(sent.back().size())),
                0);
    }
  }
  ASSERT_EQ(udp_send_batch_flush(&b), 0);
  EXPECT_EQ(b.count, 0);
  for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(r.next(), sent[i]) << "datagram " << i;
  // More than one batch's worth of full datagrams: add flushes on its own when the batch is full.
  const size_t before = sent.size();
  for (int i = 0; i < 70; ++i) {
    sent.push_back(datagram(1472, static_cast<uint8_t>(i)));
    ASSERT_EQ(udp_send_batch_add(&b, reinterpret_cast<const sockaddr*>(&r.to), sizeof r.to, sent.back().data(), 1472), 0);
  }
  EXPECT_EQ(b.count, 70 - 44);  // 44 full datagrams fill the 65000 bytes
  ASSERT_EQ(udp_send_batch_flush(&b), 0);
  for (size_t i = before; i < sent.size(); ++i) ASSERT_EQ(r.next(), sent[i]) << "datagram " << i;
  EXPECT_EQ(b.datagrams, sent.size());
  EXPECT_LT(b.system_calls, sent.size() / 4);  // batched, whichever way
}

TEST_P(SendBatch, AnotherAddressFlushesFirst) {
  Receiver r1;
  Receiver r2;
  const auto a = datagram(1000, 1);
  const auto c = datagram(1000, 2);
  ASSERT_EQ(udp_send_batch_add(&b, reinterpret_cast<const sockaddr*>(&r1.to), sizeof r1.to, a.data(), 1000), 0);
  ASSERT_EQ(udp_send_batch_add(&b, reinterpret_cast<const sockaddr*>(&r1.to), sizeof r1.to, a.data(), 1000), 0);
  ASSERT_EQ(udp_send_batch_add(&b, reinterpret_cast<const sockaddr*>(&r2.to), sizeof r2.to, c.data(), 1000), 0);
  EXPECT_EQ(b.count, 1);  // the first two left when the address changed
  ASSERT_EQ(udp_send_batch_flush(&b), 0);
  EXPECT_EQ(r1.next(), a);
  EXPECT_EQ(r1.next(), a);
  EXPECT_EQ(r2.next(), c);
}

// Data datagrams are held where they are, control datagrams built on the stack are copied: a copy's
// source may change as soon as add returns; both kinds leave in the order given.
TEST_P(SendBatch, HeldAndCopiedDatagramsMixInOrderAndCopiesSurviveTheirSource) {
  Receiver r;
  const auto* to = reinterpret_cast<const sockaddr*>(&r.to);
  std::vector<std::vector<uint8_t>> held;
  for (int i = 0; i < 5; ++i) held.push_back(datagram(1472, static_cast<uint8_t>(i)));
  std::vector<std::vector<uint8_t>> expected;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(udp_send_batch_add_held(&b, to, sizeof r.to, held[i].data(), 1472), 0);
    expected.push_back(held[i]);
  }
  std::vector<uint8_t> stack = datagram(20, 100);
  ASSERT_EQ(udp_send_batch_add(&b, to, sizeof r.to, stack.data(), 20), 0);
  expected.push_back(stack);
  EXPECT_EQ(b.copied, 20);  // only the control datagram was copied
  stack.assign(stack.size(), 0xEE);  // the next control datagram reuses the same stack space
  for (int i = 3; i < 5; ++i) {
    ASSERT_EQ(udp_send_batch_add_held(&b, to, sizeof r.to, held[i].data(), 1472), 0);
    expected.push_back(held[i]);
  }
  ASSERT_EQ(udp_send_batch_flush(&b), 0);
  for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(r.next(), expected[i]) << "datagram " << i;
}

INSTANTIATE_TEST_SUITE_P(Ways, SendBatch, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Offload" : "Sendmmsg"; });

}  // namespace
