// What a flood of connections can take from the browser server, in this test process: its threads,
// descriptors and heap, and its log, and the room for a fresh page. The limits one by one
// (connections waiting for their upgrade, late upgrades and session starts, pages served at once) on
// the test's clock; a local process holding connections at every stage of a page's start and
// re-opening what is closed, while fresh pages are served and an active page keeps its session; then a
// flood of 2,500 connections of every kind while a fresh page keeps being served, after which
// everything is back near idle.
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
#include "tests/userlib/browser/PageFlooder.h"

// The sanitizer's count of live heap bytes (its allocator never hands memory back, so its resident
// size says nothing); absent in a build without it.
extern "C" __attribute__((weak)) std::size_t __sanitizer_get_current_allocated_bytes();

namespace {

using browser_test::BrowserServerTest;
using browser_test::kAckAckAck;
using browser_test::kOrigin;
using browser_test::PageFlooder;
using Form = PageFlooder::Form;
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
constexpr const char* kPeerAddress = browser_test::kFloodPeerAddress;

int connectFromPeerAddress(std::uint16_t port) { return browser_test::connectFromFloodPeer(port); }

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
    // Every frame of an established page is answered.
    listener_->setVerifiedConnectionHandler([this](std::shared_ptr<IBrowserConnection> connection) {
      ++verifiedCount_;
      std::weak_ptr<IBrowserConnection> weak = connection;
      connection->setOnClose([weak] {
        if (const auto held = weak.lock()) held->close();
      });
      connection->setOnMessage([weak](const std::string&) {
        Json::Value answer(Json::objectValue);
        answer["answer"] = true;
        if (const auto held = weak.lock()) held->sendJson(answer);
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
  // servePage, timed from the connect to the session's start.
  bool servedWithin(const std::string& sessionId, std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    auto client = startedPage(sessionId);
    const bool served = client != nullptr && std::chrono::steady_clock::now() - start < limit;
    if (client) {
      client->sendClose(1001);
      client->finishClose();
    }
    return served;
  }
  // A page that ran the session handshake and stays; null when it was not served.
  std::unique_ptr<WsTestClient> startedPage(const std::string& sessionId) {
    auto client = std::make_unique<WsTestClient>();
    int status = 0;
    if (client->connect(port_, kPeerAddress))
      status = client->upgrade({"Host: 127.0.0.1:" + std::to_string(port_), std::string("Origin: ") + kOrigin});
    if (status != 101 || !client->sendText(ack(sessionId))) return nullptr;
    WsTestClient::Frame frame;
    if (!client->readFrame(frame) || frame.payload.find("session-active") == std::string::npos) return nullptr;
    if (!client->sendText(kAckAckAck)) return nullptr;
    return client;
  }
  // One message of a started page and its answer; false when the server closed the page instead.
  static bool exchange(WsTestClient& page) {
    if (!page.sendText(R"({"type":"request","context":"page"})")) return false;
    WsTestClient::Frame frame;
    return page.readFrame(frame) && frame.opcode == 1 && frame.payload.find("answer") != std::string::npos;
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
  // The two oldest make room for the two beyond the limit, the four newest are kept.
  EXPECT_TRUE(endedWithin(idle[0], 5s));
  EXPECT_TRUE(endedWithin(idle[1], 5s));
  for (int i = 2; i < 6; ++i) EXPECT_FALSE(endedWithin(idle[i], 100ms)) << i;
  EXPECT_EQ(capture_.countLinesContaining("Closed the connection waiting the longest for its websocket upgrade: 4 connections were waiting"), 1u);

  // Their time is up on the listener's clock: all four go, and a page is served again.
  advance(10s);
  for (int i = 2; i < 6; ++i) EXPECT_TRUE(endedWithin(idle[i], 5s)) << i;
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

TEST_F(BrowserFloodTest, AtTheLimitThePageIdleTheLongestMakesRoomAndActivePagesStay) {
  startAtInfo();
  listener_->setMaxConnections(2);
  std::unique_ptr<WsTestClient> idle = startedPage("idle");
  ASSERT_TRUE(idle && exchange(*idle));
  advance(31s);  // beyond the active window
  std::unique_ptr<WsTestClient> active = startedPage("active");
  ASSERT_TRUE(active && exchange(*active));
  ASSERT_TRUE(pollUntil([&] { return verifiedCount_.load() == 2; }));

  // A third page: the one idle the longest goes with a close that says why, the active one stays.
  std::unique_ptr<WsTestClient> third = startedPage("third");
  ASSERT_TRUE(third);
  WsTestClient::Frame closing;
  ASSERT_TRUE(idle->readFrame(closing));
  EXPECT_EQ(closing.opcode, 8);
  EXPECT_EQ(closing.closeCode(), 1001);
  EXPECT_EQ(closing.closeReason(), "session replaced");
  EXPECT_TRUE(exchange(*active));
  EXPECT_TRUE(exchange(*third));
  EXPECT_TRUE(capture_.hasLineContaining("Closed the page idle the longest: 2 pages held a session and a fresh one came"));

  // Both pages held are active: a fourth is refused, and neither is touched.
  int status = 0;
  page(status);
  EXPECT_EQ(status, 403);
  EXPECT_TRUE(capture_.hasLineEndingWith("Connection refused: 2 pages are connected and active"));
  EXPECT_TRUE(exchange(*active));
  EXPECT_TRUE(exchange(*third));
  // Once one of them has been idle for the window, a fresh page takes its place.
  advance(20s);
  EXPECT_TRUE(exchange(*third));
  advance(11s);
  EXPECT_TRUE(servePage("fifth"));
  ASSERT_TRUE(active->readFrame(closing));
  EXPECT_EQ(closing.closeReason(), "session replaced");
  EXPECT_TRUE(exchange(*third));
}

// Each stage where a connection can wait is bounded in time on the listener's clock; an established
// session is not, however long it is idle.
TEST_F(BrowserFloodTest, EveryStageOfAPagesStartIsBoundedInTime) {
  startAtInfo();
  listener_->setUpgradeLimits(256, 10s);
  listener_->setSessionLimits(10s, 30s);
  struct Row {
    Form form;
    bool closed;
  };
  const Row rows[] = {{Form::kSilentTcp, true},
                      {Form::kTlsWithoutUpgrade, true},
                      {Form::kUpgradedWithoutAck, true},
                      {Form::kAckWithoutAckAckAck, true},
                      {Form::kIdleSession, false}};
  int round = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.form));
    PageFlooder holder(port_, row.form, 4, kOrigin, "held-" + std::to_string(++round));
    ASSERT_TRUE(pollUntil([&] { return holder.held() == 4; }));
    // The wait of a connection in the server's hands: its stage is reached there too.
    ASSERT_TRUE(pollUntil([&] {
      return row.form == Form::kSilentTcp || row.form == Form::kTlsWithoutUpgrade ? listener_->waitingConnections() == 4
                                                                                  : listener_->connectionCount() == 4;
    }));
    advance(9s);
    std::this_thread::sleep_for(50ms);  // passes of the websocket thread at the new time
    EXPECT_EQ(holder.ended(), 0u);
    advance(1s);
    if (row.closed) {
      EXPECT_TRUE(pollUntil([&] { return holder.ended() >= 4; })) << holder.ended();
    } else {
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(holder.ended(), 0u);
    }
    holder.stop();
    ASSERT_TRUE(pollUntil([&] { return listener_->connectionCount() == 0 && listener_->waitingConnections() == 0; }));
  }
  EXPECT_TRUE(capture_.hasLineContaining("connection(s) that did not start their session within 10000 ms"));
}

// A local process holds connections at one stage of a page's start (or several), as many as the
// server keeps, and re-opens every one the server closes; the listener's clock stands still, so no
// time limit helps. Each fresh page is served at once all the same.
TEST_F(BrowserFloodTest, AFreshPageIsServedWhateverAFlooderHolds) {
  startAtInfo();
  struct Part {
    Form form;
    std::size_t count;
  };
  struct Row {
    const char* name;
    std::vector<Part> parts;
    bool waiting;  // the parts fill the connections waiting for their upgrade (else the pages)
    // How soon each fresh page is served. Four flooders re-opening four times the server's room keep
    // its one I/O thread busy with their closes and accepts, which a loaded machine (the sanitizers, the
    // suites beside) slows for the page too: there, 10 s.
    std::chrono::seconds within = 2s;
  };
  const std::vector<Row> rows = {
      {"silent TCP connections", {{Form::kSilentTcp, 256}}, true},
      {"TLS connections without the upgrade", {{Form::kTlsWithoutUpgrade, 256}}, true},
      {"websockets without the Ack", {{Form::kUpgradedWithoutAck, 32}}, false},
      {"Acks without the AckAckAck", {{Form::kAckWithoutAckAckAck, 32}}, false},
      {"idle sessions", {{Form::kIdleSession, 32}}, false},
      {"silent TCP re-opened by four flooders",
       {{Form::kSilentTcp, 256}, {Form::kSilentTcp, 256}, {Form::kSilentTcp, 256}, {Form::kSilentTcp, 256}},
       true,
       10s},
      {"idle sessions and half-open connections",
       {{Form::kIdleSession, 32}, {Form::kSilentTcp, 128}, {Form::kTlsWithoutUpgrade, 128}},
       true},
  };
  int round = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::unique_ptr<PageFlooder>> flooders;
    for (const Part& part : row.parts)
      flooders.push_back(std::make_unique<PageFlooder>(port_, part.form, part.count, kOrigin,
                                                       "flood-" + std::to_string(++round)));
    ASSERT_TRUE(pollUntil([&] {
      std::size_t held = 0;
      for (const auto& flooder : flooders) held += flooder->held();
      std::size_t wanted = 0;
      for (const Part& part : row.parts) wanted += part.count;
      return held >= std::min<std::size_t>(wanted, 256 + 32);
    }, 60s));
    int served = 0;
    for (int i = 0; i < 10; ++i)
      served += servedWithin("fresh-" + std::to_string(round) + "-" + std::to_string(i), row.within);
    EXPECT_EQ(served, 10);
    flooders.clear();
    ASSERT_TRUE(pollUntil([&] { return listener_->connectionCount() == 0 && listener_->waitingConnections() == 0; }, 30s))
        << listener_->connectionCount() << " pages, " << listener_->waitingConnections() << " waiting";
  }
}

// The flood of the issue as a page sees it: 32 idle sessions and 256 half-open connections held and
// re-opened, while a page exchanges a message every second of the listener's clock and fresh pages
// come and go. The active page is never closed.
TEST_F(BrowserFloodTest, APageThatExchangesMessagesKeepsItsSessionThroughAFlood) {
  startAtInfo();
  std::unique_ptr<WsTestClient> active = startedPage("active");
  ASSERT_TRUE(active && exchange(*active));
  PageFlooder sessions(port_, Form::kIdleSession, 32, kOrigin, "idle");
  PageFlooder silent(port_, Form::kSilentTcp, 128, kOrigin, "silent");
  PageFlooder tls(port_, Form::kTlsWithoutUpgrade, 128, kOrigin, "tls");
  ASSERT_TRUE(pollUntil([&] { return sessions.held() + silent.held() + tls.held() >= 256; }, 60s));
  for (int i = 0; i < 10; ++i) {
    advance(1s);
    ASSERT_TRUE(exchange(*active)) << "round " << i;
    EXPECT_TRUE(servedWithin("fresh-" + std::to_string(i), 2s)) << i;
  }
  EXPECT_GT(sessions.ended(), 0u);  // the fresh pages took the places of idle sessions
  EXPECT_TRUE(exchange(*active));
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
