// Who holds a port, from the kernel's socket tables and dump, in every form another user's program
// may hold it; a free loopback port.
#include <gtest/gtest.h>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/LocalPorts.h"
#include "platform/ProcessList.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/PortSquatter.h"

namespace {

using platform::PortHolder;
using Holders = std::vector<PortHolder>;

// Every socket of the port counts, IPv4 or IPv6, whatever its address and state, but those that no
// process holds any more (inode 0: TIME_WAIT, a connection not yet accepted); whether its address is
// 127.0.0.1 or holds it goes with it.
TEST(LocalPorts, TheTableGivesEveryHolderOfThePortInAnyState) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:2711 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 1 1\n"
      "   1: 00000000:2711 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1002        0 2 1\n"
      "   2: 0100007F:2711 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1003        0 3 1\n"
      "   3: 0100007F:2712 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1004        0 4 1\n"
      "   4: 00000000000000000000000001000000:2711 00000000000000000000000000000000:0000 0A 0:0 0:0 0 1005 0 5\n"
      "   5: garbage\n"
      "   6: 0100007F:2711 00000000:0000 0A 00000000:00000000 00:00000000 00000000  -7  0 6 1\n"
      "   7: 0100007F:2711 0100007F:D432 06 00000000:00000000 03:00001770 00000000     0        0 0 3\n"
      "   8: 0100007F:2711 0100007F:D433 02 00000000:00000000 01:00000014 00000000  1006        0 7 1\n"
      "   9: 0100007F:2711 0100007F:D434 08 00000000:00000000 00:00000000 00000000  1007        0 8 1\n"
      "  10: 0000000000000000FFFF00000100007F:2711 00000000000000000000000000000000:0000 07 0:0 0:0 0 1008 0 9\n"
      "  11: 0100007F:2711 0100007F:D435 03 00000000:00000000 02:00000014 00000002  1009        0 0 1\n"
      "  12: 0200007F:2711 00000000:0000 07 00000000:00000000 00:00000000 00000000  1010        0 10 1\n"
      "  13: 0100000A:2711 0A000001:01BB 01 00000000:00000000 00:00000000 00000000  1011        0 11 1\n";
  EXPECT_EQ(platform::portHoldersInTable(table, 10001),
            (Holders{{1001, true, true},
                     {1002, true, true},
                     {1003, false, true},
                     {1005, true, false},  // ::1
                     {1006, false, true},
                     {1007, false, true},
                     {1008, false, true},  // ::ffff:127.0.0.1
                     {1010, false, false},  // 127.0.0.2
                     {1011, false, false}}));  // 10.0.0.1
  EXPECT_EQ(platform::portHoldersInTable(table, 10002), (Holders{{1004, true, true}}));
  EXPECT_TRUE(platform::portHoldersInTable(table, 80).empty());
  EXPECT_TRUE(platform::portHoldersInTable("", 10001).empty());
}

// One dump answer: a message per socket, then the end.
struct DumpText {
  std::string bytes;
  void socket(std::uint16_t port, std::uint8_t state, std::uint32_t uid, std::uint32_t inode,
              std::uint8_t family = AF_INET, std::uint32_t first = htonl(INADDR_LOOPBACK), std::uint32_t last = 0) {
    nlmsghdr header{};
    header.nlmsg_len = NLMSG_LENGTH(sizeof(inet_diag_msg));
    header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    inet_diag_msg message{};
    message.idiag_family = family;
    message.id.idiag_src[0] = first;
    message.id.idiag_src[3] = last;
    message.idiag_state = state;
    message.id.idiag_sport = htons(port);
    message.idiag_uid = uid;
    message.idiag_inode = inode;
    std::string text(NLMSG_ALIGN(header.nlmsg_len), '\0');
    std::memcpy(text.data(), &header, sizeof header);
    std::memcpy(text.data() + NLMSG_HDRLEN, &message, sizeof message);
    bytes += text;
  }
  void end(std::uint16_t type = NLMSG_DONE) {
    nlmsghdr header{};
    header.nlmsg_len = NLMSG_LENGTH(sizeof(int));
    header.nlmsg_type = type;
    std::string text(NLMSG_ALIGN(header.nlmsg_len), '\0');
    std::memcpy(text.data(), &header, sizeof header);
    bytes += text;
  }
};

TEST(LocalPorts, TheDumpGivesEveryHolderOfThePortAndWhereItEnded) {
  DumpText dump;
  dump.socket(10001, 10, 1001, 1);  // listening
  dump.socket(10001, 13, 1002, 2);  // bound only
  dump.socket(10001, 1, 1003, 3);   // connected
  dump.socket(10001, 6, 0, 0);      // TIME_WAIT: nobody's
  dump.socket(10001, 2, 1004, 4);   // connecting
  dump.socket(10002, 10, 1005, 5);  // another port
  dump.socket(10001, 10, 1006, 6, AF_INET6, 0, htonl(1));   // ::1
  dump.socket(10001, 1, 1007, 7, AF_INET, htonl(0x0A000001));  // 10.0.0.1
  dump.socket(10001, 10, 1008, 8, AF_INET6, 0, 0);  // ::
  using platform::DumpEnd;
  DumpEnd end = DumpEnd::More;
  const Holders expected{{1001, true, true},   {1002, false, true},  {1003, false, true},
                         {1004, false, true},  {1006, true, false},  {1007, false, false}, {1008, true, true}};
  EXPECT_EQ(platform::portHoldersInDump(dump.bytes, 10001, end), expected);
  EXPECT_EQ(end, DumpEnd::More);
  DumpText refused = dump;
  refused.end(NLMSG_ERROR);
  EXPECT_EQ(platform::portHoldersInDump(refused.bytes, 10001, end), expected);
  EXPECT_EQ(end, DumpEnd::Failed);
  dump.end();
  end = DumpEnd::More;
  EXPECT_EQ(platform::portHoldersInDump(dump.bytes, 10001, end), expected);
  EXPECT_EQ(end, DumpEnd::Done);
  // A message cut off is not read, nor anything after it.
  end = DumpEnd::More;
  EXPECT_EQ(platform::portHoldersInDump(dump.bytes.substr(0, 2 * NLMSG_SPACE(sizeof(inet_diag_msg)) + 20), 10001, end),
            (Holders{{1001, true, true}, {1002, false, true}}));
  EXPECT_EQ(end, DumpEnd::More);
  EXPECT_TRUE(platform::portHoldersInDump(std::string(), 10001, end).empty());
}

// Another user's program on the port, in each form: the holders the kernel shows, and whether the port
// is listened on by other users only.
TEST(LocalPorts, AnotherUsersSocketOnThePortIsSeenInEveryFormThatHoldsIt) {
  if (!PortSquatter::possible()) GTEST_SKIP() << "another user's socket needs root";
  const struct {
    PortSquatter::Form form;
    bool held;       // a socket of the other user shows
    bool listening;  // and listens
    bool loopback;   // on 127.0.0.1 or an address that holds it
  } cases[] = {
      {PortSquatter::BoundV4, true, false, true},
      {PortSquatter::ListeningV4, true, true, true},
      {PortSquatter::ConnectedV4, true, false, true},
      {PortSquatter::TimeWaitV4, false, false, true},
      {PortSquatter::UdpV4, false, false, true},
      {PortSquatter::BoundV6Loopback, true, false, false},
      {PortSquatter::ListeningV6Loopback, true, true, false},
      {PortSquatter::BoundV4Mapped, true, false, true},
      {PortSquatter::ListeningV6Any, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(PortSquatter::name(c.form));
    std::uint16_t port = 0;
    const auto squatter = PortSquatter::onFreePort(c.form, port);
    ASSERT_TRUE(squatter);
    bool readable = false;
    // Only the squatter's own sockets: beside other suites, a socket of another program (a client's
    // ephemeral port, a listener on another address) may carry the same port number.
    Holders holders;
    for (const platform::PortHolder& holder : platform::portHolders(port, &readable))
      if (holder.uid == 65534) holders.push_back(holder);
    EXPECT_TRUE(readable);
    const Holders expected = c.held ? Holders{{65534, c.listening, c.loopback}} : Holders{};
    EXPECT_EQ(holders, expected);
    EXPECT_TRUE(platform::noSocketOfThisUser(port));
    EXPECT_EQ(platform::listenedOnlyByOtherUsers(port), c.listening && c.loopback);
  }
}

TEST(LocalPorts, OurListenerIsOursAndAFreePortCanBeBound) {
  std::uint16_t port = 0;
  const int listener = listenLoopback(1, port);
  ASSERT_GE(listener, 0);
  EXPECT_EQ(platform::portHolders(port), (Holders{{platform::currentUserId(), true, true}}));
  EXPECT_FALSE(platform::listenedOnlyByOtherUsers(port));
  EXPECT_FALSE(platform::noSocketOfThisUser(port));
  ::close(listener);
  EXPECT_TRUE(platform::portHolders(port).empty());
  EXPECT_TRUE(platform::noSocketOfThisUser(port));
  EXPECT_FALSE(platform::listenedOnlyByOtherUsers(port));

  const std::uint16_t free = platform::freeLoopbackPort();
  ASSERT_NE(free, 0);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(free);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // Bound only, this user's.
  EXPECT_EQ(platform::portHolders(free), (Holders{{platform::currentUserId(), false, true}}));
  EXPECT_FALSE(platform::noSocketOfThisUser(free));
  ::close(fd);
}

}  // namespace
