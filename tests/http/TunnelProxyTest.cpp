// The tunnel proxy fixture ends its sessions when it is destroyed, whatever its clients do.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "tests/support/LoopbackServer.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/PollUntil.h"
#include "tests/support/TunnelProxy.h"


// A client that stays silent before its CONNECT head, and one whose tunnel stays idle, both keep their
// connection open: destroying the proxy still returns at once instead of after the 10-second waits.
TEST(TunnelProxyFixture, DestructionEndsIdleSessionsAtOnce) {
  LoopbackServer target([](LoopbackConnection& connection) { connection.waitForStop(); });
  for (const bool tunnel : {false, true}) {
    auto proxy = std::make_unique<TunnelProxy>(200, target.port());
    const int client = connectLoopback(proxy->port());
    ASSERT_GE(client, 0);
    if (tunnel) {
      const std::string head = "CONNECT 127.0.0.1:443 HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n";
      ASSERT_EQ(::send(client, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
      char answer[64];
      ASSERT_GT(::recv(client, answer, sizeof answer, 0), 0);  // the tunnel is open
    } else {
      ASSERT_TRUE(pollUntil([&] { return proxy->received().size() == 1; }));
    }
    const auto start = std::chrono::steady_clock::now();
    proxy.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << (tunnel ? "tunnel" : "head");
    ::close(client);
  }
}
