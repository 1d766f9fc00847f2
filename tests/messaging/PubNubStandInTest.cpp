// The stand-in of the remote messaging service itself: a client that goes away in the middle of a
// held poll ends that poll, and the stand-in serves on.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/LoopbackSocket.h"
#include "tests/support/PubNubStandIn.h"

TEST(PubNubStandIn, SurvivesAClientThatDropsMidPoll) {
  PubNubStandIn standIn(std::chrono::seconds(30));
  const std::string poll = "GET /subscribe/sk/c1,c1-pnpres/0/" + standIn.newestToken() +
                           "?pnsdk=x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";
  for (int round = 0; round < 3; ++round) {
    const int fd = connectLoopback(standIn.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, poll.data(), poll.size(), MSG_NOSIGNAL), static_cast<ssize_t>(poll.size()));
    ASSERT_TRUE(standIn.waitForHeldPolls(1)) << round;
    ::close(fd);
    ASSERT_TRUE(standIn.waitForHeldPolls(0)) << round;
    EXPECT_EQ(standIn.requests().back().status, -1) << round;
  }

  // A poll that stays is answered with what arrives.
  const int fd = connectLoopback(standIn.port());
  ASSERT_EQ(::send(fd, poll.data(), poll.size(), MSG_NOSIGNAL), static_cast<ssize_t>(poll.size()));
  ASSERT_TRUE(standIn.waitForHeldPolls(1));
  const std::string token = standIn.inject("c1", R"({"context":"x"})");
  std::string reply;
  char buffer[4096];
  while (reply.find("c1\"]") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0) << reply;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_NE(reply.find("\r\n\r\n[[{\"context\":\"x\"}],\"" + token + "\",\"c1\"]"), std::string::npos) << reply;
  EXPECT_NE(reply.find("Connection: keep-alive"), std::string::npos) << reply;
}
