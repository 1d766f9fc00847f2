// The socket service: start and end, the graceful close of handed-over sockets, the bounded end with a
// peer that never closes (on a virtual clock), and a start failure that returns to the caller.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "engine/platform/err_code.h"
#include "engine/platform/err_numbers.h"
#include "engine/platform/net_host_list.h"
#include "engine/platform/sev_internal.h"
#include "engine/platform/sock_pair.h"
#include "engine/platform/sock_service.h"
#include "tests/engine/support/EngineThreads.h"
#include "tests/support/LoopbackSocket.h"

using engine_test::poll_until;
using engine_test::Registered;

namespace {

// A TCP connection over 127.0.0.1: the engine's end and the peer's end.
struct Connection {
  int engine = -1;
  int peer = -1;
  Connection() {
    std::uint16_t port = 0;
    const int listener = listenLoopback(1, port);
    EXPECT_GE(listener, 0);
    engine = connectLoopback(port);
    peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    EXPECT_GE(engine, 0);
    EXPECT_GE(peer, 0);
  }
  ~Connection() {
    if (peer >= 0) close(peer);
  }
  void close_peer() {
    close(peer);
    peer = -1;
  }
};

bool is_open(int fd) { return fcntl(fd, F_GETFD) >= 0; }

// Sockets the service is draining (its own wake-up socket is not one of them).
int32_t draining() {
  int32_t count = 0;
  sev_context* context = sock_service_context();
  if (context == nullptr) return -1;
  sev_enum_sockets(
      context, SEV_READ,
      [](void* user, int32_t, sev_registration* r, sev_context*) {
        if (r->callback == sockShutRtns) ++*static_cast<int32_t*>(user);
      },
      &count);
  return count;
}

// The end's clock and sleep: every sleep moves the clock on by what was asked.
struct VirtualTime {
  std::atomic<int64_t> now{0};
  std::atomic<int> sleeps{0};
  static int64_t read(void* user) { return static_cast<VirtualTime*>(user)->now.load(); }
  static void sleep(void* user, int64_t us) {
    auto* t = static_cast<VirtualTime*>(user);
    t->now += us;
    ++t->sleeps;
  }
  void install() {
    const sock_service_time source{read, sleep, this};
    sock_service_set_time_source(&source);
  }
};

class SocketService : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sock_service_init(), 1); }
  void TearDown() override {
    sock_service_term();
    sock_service_set_time_source(nullptr);
  }
  Registered self_;
};

}  // namespace

TEST_F(SocketService, StartsOnceEndsAndStartsAgain) {
  sev_context* context = sock_service_context();
  ASSERT_NE(context, nullptr);
  EXPECT_GE(net_host_list_lock(), 0);
  EXPECT_EQ(sock_service_init(), 1);  // already up: the same service
  EXPECT_EQ(sock_service_context(), context);
  EXPECT_EQ(draining(), 0);

  VirtualTime time;
  time.install();
  sock_service_term();
  EXPECT_EQ(time.sleeps.load(), 0);  // nothing to drain: no wait
  EXPECT_EQ(sock_service_context(), nullptr);
  EXPECT_EQ(net_host_list_lock(), -1);

  ASSERT_EQ(sock_service_init(), 1);
  EXPECT_NE(sock_service_context(), nullptr);
}

TEST_F(SocketService, HandedOverSocketIsDrainedUntilThePeerCloses) {
  Connection c;
  SockShutdown(c.engine);
  // The sending side is shut down at once: the peer reads its end of file.
  char byte;
  EXPECT_EQ(recv(c.peer, &byte, 1, 0), 0);
  EXPECT_EQ(draining(), 1);

  // Whatever the peer still sends is read and discarded: 4 MB get through a blocking send.
  std::vector<char> chunk(65536, 'd');
  for (int i = 0; i < 64; ++i)
    ASSERT_EQ(send(c.peer, chunk.data(), chunk.size(), MSG_NOSIGNAL), static_cast<ssize_t>(chunk.size()));
  EXPECT_EQ(draining(), 1);
  EXPECT_TRUE(is_open(c.engine));

  c.close_peer();
  // The service deregisters the socket before it closes it: the close is the last step to wait for.
  EXPECT_TRUE(poll_until([&] { return !is_open(c.engine); }));
  EXPECT_EQ(draining(), 0);
}

TEST_F(SocketService, SocketWhosePeerHasClosedIsClosedAtItsFirstEvent) {
  Connection c;
  c.close_peer();
  SockShutdown(c.engine);
  EXPECT_TRUE(poll_until([&] { return !is_open(c.engine); }));
  EXPECT_EQ(draining(), 0);
}

TEST_F(SocketService, EndWithAPeerThatNeverClosesStopsAtTheDrainLimitAndClosesTheSocket) {
  Connection c;
  SockShutdown(c.engine);
  ASSERT_EQ(draining(), 1);
  VirtualTime time;
  time.install();
  sock_service_term();
  EXPECT_EQ(time.sleeps.load(), SOCK_SERVICE_DRAIN_LIMIT_US / SOCK_SERVICE_DRAIN_STEP_US);
  EXPECT_EQ(time.now.load(), SOCK_SERVICE_DRAIN_LIMIT_US);
  EXPECT_EQ(sock_service_context(), nullptr);
  // Closed when the loop ended: the peer's connection is gone.
  EXPECT_FALSE(is_open(c.engine));
  char byte;
  EXPECT_EQ(recv(c.peer, &byte, 1, 0), 0);
  EXPECT_EQ(send(c.peer, "x", 1, MSG_NOSIGNAL), 1);  // answered with a reset
  EXPECT_TRUE(poll_until([&] { return send(c.peer, "x", 1, MSG_NOSIGNAL) < 0; }));
}

TEST(SocketShutdownWithoutService, ClosesAtOnceWhenThePeerHasClosed) {
  Registered self;
  ASSERT_EQ(sock_service_context(), nullptr);
  Connection c;
  c.close_peer();
  SockShutdown(c.engine);
  EXPECT_FALSE(is_open(c.engine));
  SockShutdown(-1);  // nothing to do, no wait
}

TEST(SocketServiceStart, FailureReturnsToTheCallerWithTheReason) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Registered self;
        rlimit saved{};
        getrlimit(RLIMIT_NOFILE, &saved);
        // No descriptor left: the lowest free one is at the limit.
        const int lowest = dup(0);
        close(lowest);
        rlimit none = saved;
        none.rlim_cur = static_cast<rlim_t>(lowest);
        setrlimit(RLIMIT_NOFILE, &none);
        const int32_t result = sock_service_init();
        const int32_t error = err_get_last(ERR_KIND_SOCKET);
        setrlimit(RLIMIT_NOFILE, &saved);
        const bool ok = result == 0 && sock_service_context() == nullptr &&
                        error == err_make_code(ERR_WSAEMFILE, ERR_KIND_SOCKET);
        // The process goes on: a second start with descriptors works.
        const bool again = sock_service_init() == 1;
        sock_service_term();
        std::exit(ok && again ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "InitializeWinsock: The winsock DLL fails to initialize as version 2.0: ");
}
