// The UDP session, its BIO and the "udp" transport over real loopback sockets, against the far side of
// UdpFarSide run on a real socket in real time: data both ways byte-identical, a port with no
// listener failing fast with the connection-reset code, termination bounded against a vanished peer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <chrono>
#include <mutex>
#include <thread>

#include "engine/platform/err_code.h"
#include "engine/platform/net_host_list.h"
#include "engine/platform/sys_thread.h"
#include "engine/transports/bio_transport.h"
#include "engine/transports/udp_transport.h"
#include "engine/transports/udptrans_session.h"
#include "tests/engine/transports/UdpBench.h"
#include "tests/engine/transports/UdpRealFarSide.h"

namespace {

using udp_test::RealFarSide;
using udp_test::bound_socket;
using udp_test::mono_us;

udptrans_session* new_session() {
  uint16_t port = 0;
  const int fd = bound_socket(&port);
  return udptrans_session_create(fd, 1, nullptr, nullptr, 1);
}

TEST(UdpLoopback, PortWithoutListenerFailsFastWithReset) {
  sys_thread_register();
  uint16_t port = 0;
  ::close(bound_socket(&port));  // nothing listens there any more
  udptrans_session* s = new_session();
  ASSERT_NE(s, nullptr);
  const int64_t start = mono_us();
  EXPECT_EQ(udptrans_session_connect(s, port, "127.0.0.1", nullptr, 30000), -1);
  EXPECT_EQ(err_number(err_get_last(ERR_KIND_SOCKET)), 10054);
  EXPECT_LT(mono_us() - start, 5000000);
  udptrans_term(s);
}

TEST(UdpLoopback, SessionApiResults) {
  sys_thread_register();
  udptrans_session* s = new_session();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(udptrans_session_disconnect(s, 100), -1);
  EXPECT_EQ(err_number(err_get_last(ERR_KIND_SOCKET)), 126);
  EXPECT_EQ(udptrans_create(s), -1);
  EXPECT_EQ(err_number(err_get_last(ERR_KIND_SOCKET)), 116);
  int64_t v = 5;
  EXPECT_EQ(udptrans_cntrl(s, UDPTRANS_CNTRL_SET_RECV_QUEUE, &v), 0);
  EXPECT_EQ(udptrans_cntrl(s, UDPTRANS_CNTRL_GET_RECV_QUEUE, &v), 0);
  EXPECT_EQ(v, 9);  // 10 MB hold 4901 datagrams of 2040 bytes: 9.998 MB
  v = 0;
  EXPECT_EQ(udptrans_cntrl(s, 99, &v), -1);
  EXPECT_EQ(err_number(err_get_last(ERR_KIND_SOCKET)), 10022);
  uint32_t set[8] = {1};
  int32_t flag = 1;
  EXPECT_EQ(udptrans_select(s, set, nullptr, 1000, &flag), 1);  // interrupt already set
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(udptrans_select(s, set, nullptr, 0, &flag), -1);  // cid 0 not in use
  EXPECT_EQ(err_number(err_get_last(ERR_KIND_SOCKET)), 10009);
  EXPECT_STREQ(udptrans_api_name(11), "udptrans_select");
  EXPECT_STREQ(udptrans_api_name(40), "undefined API name");
  EXPECT_TRUE(udptrans_alias_matches("*", "x"));
  EXPECT_TRUE(udptrans_alias_matches("*.example.com", "a.example.com"));
  EXPECT_TRUE(udptrans_alias_matches("HOST.example.com", "host"));
  EXPECT_FALSE(udptrans_alias_matches("hostname", "host"));
  udptrans_term(s);
}

TEST(UdpLoopback, DataBothWaysIsByteIdentical) {
  sys_thread_register();
  net_host_list_init();
  net_load_host_list(nullptr, 1);  // the far side names 127.0.0.1, which must count as this machine
  RealFarSide far(true);
  udptrans_session* s = new_session();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(udptrans_session_connect(s, far.port(), "127.0.0.1", nullptr, 10000), 0);
  const int32_t cid = udptrans_create(s);
  ASSERT_GE(cid, 0);
  ASSERT_EQ(udptrans_connect(s, cid, 7), 0);
  BIO* bio = bio_udp_transport_new(s, cid, 0);
  ASSERT_NE(bio, nullptr);
  const auto bytes = udp_test::pattern(8 * 1024 * 1024, 3);
  std::vector<uint8_t> back;
  std::thread reader([&] {
    sys_thread_register();
    std::vector<uint8_t> buffer(65536);
    while (back.size() < bytes.size()) {
      const int n = BIO_read(bio, buffer.data(), static_cast<int>(buffer.size()));
      if (n <= 0) break;
      back.insert(back.end(), buffer.begin(), buffer.begin() + n);
    }
    sys_thread_unregister();
  });
  size_t at = 0;
  while (at < bytes.size()) {
    const int n = BIO_write(bio, bytes.data() + at, static_cast<int>(std::min<size_t>(65536, bytes.size() - at)));
    ASSERT_GT(n, 0);
    at += static_cast<size_t>(n);
  }
  reader.join();
  EXPECT_TRUE(far.received() == bytes);
  EXPECT_TRUE(back == bytes);
  udptrans_session_stats stats{};
  ASSERT_EQ(udptrans_get_session_stats(s, &stats), 0);
  EXPECT_GE(stats.bytes_sent, bytes.size());
  EXPECT_GE(stats.datagrams_acknowledged, stats.datagrams_sent - 64);
  EXPECT_GE(stats.bytes_received, bytes.size());
  BIO_free(bio);
  // The peer vanishes: the orderly close gives up after the caller's wait.
  far.vanish();
  const int64_t start = mono_us();
  EXPECT_EQ(udptrans_session_disconnect(s, 300), -1);
  EXPECT_EQ(err_number(err_get_last(ERR_KIND_SOCKET)), 138);
  udptrans_term(s);
  EXPECT_LT(mono_us() - start, 1300000);
}

// term against a server that stopped answering once some data was acknowledged: with nothing left
// to send (only the connection's shutdown waits for its ack) and with 20 MB still queued, it returns
// after the disconnect wait (shortened here from 5 s) and a small margin, not after a 10 s step.
TEST(UdpLoopback, TermKeepsTheDisconnectWaitWhenTheServerVanishes) {
  sys_thread_register();
  net_host_list_init();
  net_load_host_list(nullptr, 1);
  constexpr int64_t kWaitMs = 400;
  udp_set_disconnect_wait_ms(static_cast<int32_t>(kWaitMs));
  for (const size_t queued : {size_t{0}, size_t{20000000}}) {
    SCOPED_TRACE(testing::Message() << queued << " bytes queued");
    RealFarSide far(true);
    void* handle = nullptr;
    BIO* bio = udp_test::connect_udp_transport(far, &handle);
    ASSERT_NE(bio, nullptr);
    udptrans_session* s = udp_session(handle);
    // Writes what the connection takes of n bytes within 5 s (the BIO does not block).
    auto write = [&](size_t n) {
      const auto bytes = udp_test::pattern(n, 5);
      size_t at = 0;
      for (const int64_t until = mono_us() + 5000000; at < n && mono_us() < until;) {
        const int w = BIO_write(bio, bytes.data() + at, static_cast<int>(std::min<size_t>(65536, n - at)));
        if (w > 0) {
          at += static_cast<size_t>(w);
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      return at;
    };
    ASSERT_EQ(write(1000000), 1000000u);
    udptrans_session_stats stats{};
    for (const int64_t until = mono_us() + 5000000; mono_us() < until;) {
      ASSERT_EQ(udptrans_get_session_stats(s, &stats), 0);
      if (stats.bytes_acknowledged == stats.bytes_sent && stats.bytes_sent >= 1000000) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(stats.bytes_acknowledged, stats.bytes_sent);
    far.vanish();
    if (queued > 0) {
      EXPECT_EQ(write(queued), queued);
      ASSERT_EQ(udptrans_get_session_stats(s, &stats), 0);
      EXPECT_LT(stats.bytes_acknowledged + queued / 2, stats.bytes_sent + queued);  // most of it unacknowledged
    }
    BIO_free(bio);
    const int64_t start = mono_us();
    udp_term(handle);
    const int64_t took = mono_us() - start;
    EXPECT_GE(took, (kWaitMs - 10) * 1000);
    EXPECT_LT(took, (kWaitMs + 1000) * 1000);
  }
  udp_set_disconnect_wait_ms(0);
}

}  // namespace
