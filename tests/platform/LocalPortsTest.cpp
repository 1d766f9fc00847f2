// Who listens on a port, from the kernel's socket tables; a free loopback port.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "platform/LocalPorts.h"
#include "platform/ProcessList.h"
#include "tests/support/LoopbackSocket.h"

namespace {

// Only listening sockets (state 0A) of the port count, IPv4 or IPv6, whatever their address.
TEST(LocalPorts, TheTableGivesTheUsersOfTheListeningSocketsOfThePort) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:2711 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 1 1\n"
      "   1: 00000000:2711 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1002        0 2 1\n"
      "   2: 0100007F:2711 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1003        0 3 1\n"
      "   3: 0100007F:2712 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1004        0 4 1\n"
      "   4: 00000000000000000000000001000000:2711 00000000000000000000000000000000:0000 0A 0:0 0:0 0 1005 0 5\n"
      "   5: garbage\n"
      "   6: 0100007F:2711 00000000:0000 0A 00000000:00000000 00:00000000 00000000  -7  0 6 1\n";
  EXPECT_EQ(platform::listeningPortUsersIn(table, 10001), (std::vector<std::uint32_t>{1001, 1002, 1005}));
  EXPECT_EQ(platform::listeningPortUsersIn(table, 10002), (std::vector<std::uint32_t>{1004}));
  EXPECT_TRUE(platform::listeningPortUsersIn(table, 80).empty());
  EXPECT_TRUE(platform::listeningPortUsersIn("", 10001).empty());
}

TEST(LocalPorts, OurListenerIsOursAndAFreePortCanBeBound) {
  std::uint16_t port = 0;
  const int listener = listenLoopback(1, port);
  ASSERT_GE(listener, 0);
  const std::vector<std::uint32_t> users = platform::listeningPortUsers(port);
  EXPECT_EQ(std::count(users.begin(), users.end(), platform::currentUserId()), 1);
  ::close(listener);
  EXPECT_TRUE(platform::listeningPortUsers(port).empty());

  const std::uint16_t free = platform::freeLoopbackPort();
  ASSERT_NE(free, 0);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(free);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

}  // namespace
