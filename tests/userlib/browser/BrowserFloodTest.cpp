// What a flood of connections can take from the browser server, in this test process: its threads,
// descriptors and heap, and its log. The limits one by one (connections waiting for their upgrade,
// late upgrades, pages served at once) on the test's clock; then a flood of 2,500 connections of every
// kind while a fresh page keeps being served, after which everything is back near idle.
#include <gtest/gtest.h>

#include <dirent.h>
#include <malloc.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/PollUntil.h"
#include "tests/userlib/browser/BrowserServerFixture.h"

// The sanitizer's count of live heap bytes (its allocator never hands memory back, so its resident
// size says nothing); absent in a build without it.
extern "C" __attribute__((weak)) std::size_t __sanitizer_get_current_allocated_bytes();

namespace {

using browser_test::BrowserServerTest;
using browser_test::kAckAckAck;
using browser_test::kOrigin;
using namespace std::chrono_literals;

std::size_t entriesOf(const char* folder) {
  std::size_t count = 0;
  if (DIR* listing = ::opendir(folder)) {
    while (const dirent* entry = ::readdir(listing))
      if (entry->d_name[0] != '.') ++count;
    ::closedir(listing);
  }
  return count;
}
std::size_t threads() { return entriesOf("/proc/self/task"); }
std::size_t descriptors() { return entriesOf("/proc/self/fd"); }
std::size_t heapInUse() {
  if (__sanitizer_get_current_allocated_bytes != nullptr) return __sanitizer_get_current_allocated_bytes();
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Whether the server ended this plain connection within `limit` (end of stream or reset).
bool endedWithin(int fd, std::chrono::milliseconds limit) {
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

std::string ack(const std::string& sessionId) {
  return R"({"sessionid":")" + sessionId + R"(","apiVersion":"1.6","provider":"websocket"})";
}

// Every peer of these tests connects from 127.0.0.2: the thousands of ports its connections take
// are then never one that a test running beside this one binds on 127.0.0.1.
constexpr const char* kPeerAddress = "127.0.0.2";

int connectFromPeerAddress(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, kPeerAddress, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
                  ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class BrowserFloodTest : public BrowserServerTest {
 protected:
  void startAtInfo() {
    if (!config_) configure();
    // The peer address is one of this machine's own.
    listener_ = std::make_unique<browser_test::TestBrowserListener>([](const std::string& name) {
      if (name == "localhost") return std::vector<std::string>{"127.0.0.1", kPeerAddress};
      return browser_test::resolveTestName(name);
    });
    listener_->initialize();
    listener_->start();
    SystemReadyEvent::publish(SystemReadyEvent{});
    ASSERT_TRUE(listener_->isListening());
    listener_->setClock([this] { return std::chrono::steady_clock::now() + offset_.load(); });
    // What the product logs by default.
    for (const char* name : {"WSBrowserListener", "WSBrowserConnection", "WSServerEndpoint", "WSConnectionValidator"})
      logger::get_logger(name)->set_level(logger::info);
    // The messaging side as a session uses it: the page's close ends the session, which closes the
    // connection in turn.
    listener_->setVerifiedConnectionHandler([this](std::shared_ptr<IBrowserConnection> connection) {
      ++verifiedCount_;
      std::weak_ptr<IBrowserConnection> weak = connection;
      connection->setOnClose([weak] {
        if (const auto held = weak.lock()) held->close();
      });
    });
  }
  void advance(std::chrono::seconds by) { offset_.store(offset_.load() + by); }

  // A page that runs the whole session handshake and closes as a browser does; whether it was served.
  bool servePage(const std::string& sessionId) {
    WsTestClient client;
    int status = 0;
    if (client.connect(port_, kPeerAddress))
      status = client.upgrade({"Host: 127.0.0.1:" + std::to_string(port_), std::string("Origin: ") + kOrigin});
    if (status != 101 || !client.sendText(ack(sessionId))) return false;
    WsTestClient::Frame frame;
    if (!client.readFrame(frame) || frame.payload.find("session-active") == std::string::npos) return false;
    if (!client.sendText(kAckAckAck)) return false;
    client.sendClose(1001);
    client.finishClose();
    return true;
  }
  int refusedPage(const char* origin) {
    WsTestClient client;
    if (!client.connect(port_, kPeerAddress)) return 0;
    return client.upgrade({"Host: 127.0.0.1:" + std::to_string(port_), std::string("Origin: ") + origin});
  }

  // Lines of `level` or more severe.
  std::size_t linesAtLeast(logger::level level) const {
    std::size_t count = 0;
    for (logger::level each : capture_.levels()) count += each <= level ? 1 : 0;
    return count;
  }

  std::atomic<std::chrono::steady_clock::duration> offset_{std::chrono::steady_clock::duration::zero()};
  std::atomic<int> verifiedCount_{0};
};

TEST_F(BrowserFloodTest, WaitingConnectionsAreLimitedInNumberAndTime) {
  startAtInfo();
  listener_->setUpgradeLimits(4, 10s);
  capture_.clear();
  std::vector<int> idle;
  for (int i = 0; i < 6; ++i) idle.push_back(connectFromPeerAddress(port_));
  ASSERT_TRUE(pollUntil([&] { return listener_->waitingConnections() == 4; }));
  // The two beyond the limit are closed at once, the first four are kept.
  EXPECT_TRUE(endedWithin(idle[4], 5s));
  EXPECT_TRUE(endedWithin(idle[5], 5s));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(endedWithin(idle[i], 100ms)) << i;
  EXPECT_EQ(capture_.countLinesContaining("Connection closed at once: 4 connections are already waiting"), 1u);

  // Their time is up on the listener's clock: all four go, and a page is served again.
  advance(10s);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(endedWithin(idle[i], 5s)) << i;
  EXPECT_EQ(listener_->waitingConnections(), 0u);
  // The line follows the closes that the peers saw (under a slow sanitizer, a moment after them).
  const char* const closedLine = "Closed 4 connection(s) that did not complete their websocket upgrade within 10000 ms";
  EXPECT_TRUE(pollUntil([&] { return capture_.countLinesContaining(closedLine) >= 1; }));
  EXPECT_EQ(capture_.countLinesContaining(closedLine), 1u) << capture_.lines().size();
  EXPECT_TRUE(servePage("after-idle"));
  // The minute of the refusal's cause ends: one line says how many were left out.
  advance(60s);
  ASSERT_TRUE(pollUntil(
      [&] { return capture_.hasLineContaining("1 more lines of \"waiting connections\" left out since the last one written"); }));
  for (int fd : idle) ::close(fd);
}

TEST_F(BrowserFloodTest, PagesServedAtOnceAreLimited) {
  startAtInfo();
  listener_->setMaxConnections(2);
  std::vector<std::unique_ptr<WsTestClient>> open;
  for (int i = 0; i < 2; ++i) open.push_back(openPage());
  ASSERT_TRUE(pollUntil([&] { return listener_->connectionCount() == 2; }));
  EXPECT_EQ(refusedPage(kOrigin), 403);
  EXPECT_TRUE(capture_.hasLineEndingWith("Connection refused: 2 pages are connected already"));
  open.front()->sendClose(1001);
  open.front()->finishClose();
  ASSERT_TRUE(pollUntil([&] { return listener_->connectionCount() == 1; }));
  EXPECT_TRUE(servePage("third"));
}

TEST_F(BrowserFloodTest, AFloodLeavesNothingBehindAndAFreshPageIsServedThroughout) {
  startAtInfo();
  // The product's limits throughout.
  // Idle: the server's own threads and what the first page's handshake leaves in the cipher library.
  ASSERT_TRUE(servePage("warm-up"));
  ASSERT_TRUE(pollUntil([&] { return listener_->connectionCount() == 0; }));
  const std::size_t idleThreads = threads();
  const std::size_t idleDescriptors = descriptors();
  const std::size_t idleHeap = heapInUse();
  capture_.clear();

  // The flood: 50 peers of 50 connections each, pages of another origin but for every 25th, which
  // never starts its TLS handshake. Meanwhile a page of the portal runs its session and closes, one
  // after the other.
  std::atomic<bool> flooding{true};
  std::atomic<int> probesServed{0}, probesFailed{0}, refused{0}, dropped{0};
  std::thread probe([&] {
    for (int i = 0; flooding.load(); ++i) {
      (servePage("probe-" + std::to_string(i)) ? probesServed : probesFailed)++;
      std::this_thread::sleep_for(20ms);
    }
  });
  std::vector<std::thread> peers;
  for (int peer = 0; peer < 50; ++peer)
    peers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (i % 25 == 24) {
          const int fd = connectFromPeerAddress(port_);
          if (endedWithin(fd, 10s)) ++dropped;
          ::close(fd);
        } else if (refusedPage("https://evil.example") == 403) {
          ++refused;
        }
      }
    });
  for (std::thread& peer : peers) peer.join();
  flooding = false;
  probe.join();
  EXPECT_EQ(refused.load(), 50 * 48);
  EXPECT_EQ(dropped.load(), 50 * 2);
  EXPECT_EQ(probesFailed.load(), 0);
  EXPECT_GE(probesServed.load(), 3);

  // Back near idle within a minute.
  EXPECT_TRUE(pollUntil([&] { return listener_->connectionCount() == 0 && listener_->waitingConnections() == 0; }, 60s));
  EXPECT_TRUE(pollUntil([&] { return threads() <= idleThreads; }, 60s)) << threads() << " threads, idle " << idleThreads;
  EXPECT_TRUE(pollUntil([&] { return descriptors() <= idleDescriptors; }, 60s))
      << descriptors() << " descriptors, idle " << idleDescriptors;
  EXPECT_TRUE(pollUntil([&] { return heapInUse() <= idleHeap + (2u << 20); }, 60s))
      << heapInUse() << " heap bytes in use, idle " << idleHeap;

  // The log: no error, a few counted warnings, whatever the number of connections; the counts come
  // when their minute ends.
  const std::size_t floodLines = capture_.lines().size();
  EXPECT_EQ(linesAtLeast(logger::error), 0u);
  EXPECT_LE(linesAtLeast(logger::warning), 10u);
  std::size_t bytes = 0;
  for (const std::string& line : capture_.lines()) bytes += line.size();
  EXPECT_LE(bytes, 4096u) << floodLines << " lines";
  advance(61s);
  ASSERT_TRUE(pollUntil([&] { return capture_.hasLineContaining("more lines of \"origin refused: https://evil.example\""); }));
  EXPECT_TRUE(servePage("after"));
}

}  // namespace
