// A flood against the stand-in host's browser server, with the user process's own messaging behind
// it: 500 connections from 20 peers, most of them pages of another origin, every fifth a portal page
// that opens its messaging session and closes as a browser does, while a fresh portal page keeps
// being served (the browser server's own tests flood it with 2,500; here the sessions count). Read from the host's /proc entry and its log file: the sessions' threads stay bounded
// and go, descriptors return, no error line is written and the log grows by what the served sessions
// say, not by what the refused connections tried.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/modules/WsTestClient.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/PollUntil.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestCertificate.h"
#include "tests/userhost/HostProcess.h"
#include "tests/userlib/browser/PageFlooder.h"

namespace {

using namespace std::chrono_literals;

std::size_t entriesOf(const std::string& folder) {
  std::size_t count = 0;
  if (DIR* listing = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(listing))
      if (entry->d_name[0] != '.') ++count;
    ::closedir(listing);
  }
  return count;
}

std::size_t linesContaining(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) count += line.find(part) != std::string::npos;
  return count;
}

std::string linesWith(const std::string& text, const std::string& part) {
  std::string found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(part) != std::string::npos) found += line + "\n";
  return found;
}

constexpr const char* kPortal = "https://portal.flood.test";

// The host's browser server on a port of its own, with the test's TLS files and the portal's origin.
struct BrowserHost {
  BrowserHost() {
    const TestCertificate certificate = makeTestCertificate("localhost", nullptr, "IP:127.0.0.1,DNS:localhost");
    const std::string cert = files.write("browser-cert.pem", certificate.certificatePem);
    const std::string key = files.write("browser-key.pem", certificate.keyPem);
    ::close(listenLoopback(1, port));
    const std::string settings = "\"wsbrowser-setting\": {\"range\": 1, \"ports\": [" + std::to_string(port) +
                                 "], \"serviceurl\": \"127.0.0.1\"}, \"wsbrowser-allowed-origins\": [\"" + kPortal +
                                 "\"], \"wsbrowser-cert-file\": \"" + cert + "\", \"wsbrowser-key-file\": \"" + key + "\"";
    host = std::make_unique<userhost_test::HostProcess>(std::vector<std::string>{}, settings);
  }
  // A portal page that opens its messaging session and closes as a browser does; whether it was served.
  bool page(const std::string& sessionId) const {
    WsTestClient client;
    if (!client.connect(port) ||
        client.upgrade({"Host: 127.0.0.1:" + std::to_string(port), std::string("Origin: ") + kPortal}) != 101)
      return false;
    client.sendText(R"({"sessionid":")" + sessionId +
                    R"(","apiVersion":"1.6","provider":"websocket","providerinfo":{"maxsize":500}})");
    WsTestClient::Frame active;
    if (!client.readFrame(active) || active.payload.find("session-active") == std::string::npos) return false;
    client.sendText(R"({"type":"event","context":"ackackack","content":{"provider":"websocket","encryptionInfo":null}})");
    client.sendClose(1001);
    client.finishClose();
    return true;
  }

  TempFolder files;
  std::uint16_t port = 0;
  std::unique_ptr<userhost_test::HostProcess> host;
};

TEST(BrowserFlood, TheHostServesPagesThroughAFloodAndKeepsNothingOfIt) {
  const BrowserHost browser;
  userhost_test::HostProcess& host = *browser.host;
  const std::uint16_t port = browser.port;
  auto page = [&browser](const std::string& sessionId) { return browser.page(sessionId); };
  ASSERT_TRUE(pollUntil([&] { return page("first"); }, 60s)) << host.logText();

  const std::string proc = "/proc/" + std::to_string(host.pid());
  ASSERT_TRUE(pollUntil([&] { return linesContaining(host.logText(), "Destroying the session: first") == 1; }));
  const std::size_t idleThreads = entriesOf(proc + "/task");
  const std::size_t idleDescriptors = entriesOf(proc + "/fd");
  const std::size_t logBefore = host.logText().size();

  std::atomic<bool> flooding{true};
  std::atomic<std::size_t> mostThreads{idleThreads};
  std::atomic<int> probesServed{0}, probesFailed{0}, served{0}, refused{0};
  std::thread watch([&] {
    while (flooding.load()) {
      mostThreads = std::max(mostThreads.load(), entriesOf(proc + "/task"));
      std::this_thread::sleep_for(2ms);
    }
  });
  std::thread probe([&] {
    for (int i = 0; flooding.load(); ++i) {
      (page("probe-" + std::to_string(i)) ? probesServed : probesFailed)++;
      std::this_thread::sleep_for(20ms);
    }
  });
  std::vector<std::thread> peers;
  for (int peer = 0; peer < 20; ++peer)
    peers.emplace_back([&, peer] {
      for (int i = 0; i < 25; ++i) {
        if (i % 5 == 0) {
          served += page("flood-" + std::to_string(peer) + "-" + std::to_string(i)) ? 1 : 0;
          continue;
        }
        WsTestClient client;
        if (client.connect(port) &&
            client.upgrade({"Host: 127.0.0.1:" + std::to_string(port), "Origin: https://elsewhere.test"}) == 403)
          ++refused;
      }
    });
  for (std::thread& peer : peers) peer.join();
  flooding = false;
  probe.join();
  watch.join();

  EXPECT_EQ(refused.load(), 20 * 20);
  EXPECT_EQ(probesFailed.load(), 0);
  EXPECT_GE(probesServed.load(), 3);
  // Pages beyond the host's limit of pages served at once take the places of idle ones or are
  // refused: the others are served.
  EXPECT_GE(served.load(), 20 * 5 * 9 / 10);
  // One delivery thread per served page at most, and never more pages than the limit.
  EXPECT_LE(mostThreads.load(), idleThreads + 32 + 4);
  EXPECT_TRUE(pollUntil([&] { return entriesOf(proc + "/task") <= idleThreads; }, 60s))
      << entriesOf(proc + "/task") << " threads, idle " << idleThreads;
  EXPECT_TRUE(pollUntil([&] { return entriesOf(proc + "/fd") <= idleDescriptors; }, 60s))
      << entriesOf(proc + "/fd") << " descriptors, idle " << idleDescriptors;

  // What the flood wrote: the served sessions' own lines, a few counted warnings, no error.
  ASSERT_TRUE(pollUntil([&] {
    return linesContaining(host.logText().substr(logBefore), "Destroying the session: ") ==
           static_cast<std::size_t>(served.load() + probesServed.load());
  }));
  // Without its lines of the local link: no transfer client runs here, and the link retries on its own
  // schedule.
  std::string written;
  {
    std::istringstream in(host.logText().substr(logBefore));
    for (std::string line; std::getline(in, line);)
      if (line.find("[WSConnector-") == std::string::npos && line.find("[WSCryptography-") == std::string::npos)
        written += line + "\n";
  }
  EXPECT_EQ(linesContaining(written, "-ERROR]"), 0u) << linesWith(written, "-ERROR]");
  EXPECT_LE(linesContaining(written, "-WARN]"), 10u) << linesWith(written, "-WARN]");
  const std::size_t sessions = static_cast<std::size_t>(served.load() + probesServed.load());
  EXPECT_LE(written.size(), sessions * 2 * 160 + 4096) << sessions << " sessions";
  EXPECT_TRUE(page("after"));
}

// A local process holds 32 idle sessions and 256 half-open connections (silent TCP and TLS without
// the upgrade) and re-opens what the host closes, with the host's own limits: each fresh page is
// served within 2 s all the same, and takes the place of an idle session.
TEST(BrowserFlood, AFreshPageIsServedWhileALocalProcessHoldsIdleSessionsAndHalfOpenConnections) {
  const BrowserHost browser;
  ASSERT_TRUE(pollUntil([&] { return browser.page("first"); }, 60s)) << browser.host->logText();
  using browser_test::PageFlooder;
  PageFlooder sessions(browser.port, PageFlooder::Form::kIdleSession, 32, kPortal, "idle", "127.0.0.1");
  PageFlooder silent(browser.port, PageFlooder::Form::kSilentTcp, 128, kPortal, "silent", "127.0.0.1");
  PageFlooder tls(browser.port, PageFlooder::Form::kTlsWithoutUpgrade, 128, kPortal, "tls", "127.0.0.1");
  ASSERT_TRUE(pollUntil([&] { return sessions.held() == 32 && silent.held() + tls.held() >= 256; }, 60s))
      << sessions.held() << " sessions, " << silent.held() + tls.held() << " half-open";
  int served = 0;
  for (int i = 0; i < 10; ++i) {
    const auto start = std::chrono::steady_clock::now();
    served += browser.page("fresh-" + std::to_string(i)) && std::chrono::steady_clock::now() - start < 2s;
  }
  EXPECT_EQ(served, 10);
  EXPECT_GT(sessions.ended(), 0u);
}

}  // namespace
