// The user process's connector against an in-process secure websocket server: its reconnect loop
// (a failure paused, a close redialled at once), and that stop and cleanup always end, also when the
// stop races a connection on its way.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/JsonConfig.h"
#include "modules/LocalLinkPort.h"
#include "modules/WSUserConnector.h"
#include "modules/base/ServiceContainer.h"
#include "tests/modules/LinkConnectorFixture.h"
#include "tests/modules/LinkTestServer.h"
#include "tests/support/LineCapture.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/PollUntil.h"
#include "tests/support/PortSquatter.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestCertificate.h"

namespace {

using Clock = std::chrono::steady_clock;

const TestCertificate& linkCertificate() {
  static const TestCertificate made = makeTestCertificate("TessarinClient");
  return made;
}

struct PortConfig : JsonConfig {
  explicit PortConfig(std::uint16_t port) : JsonConfig(fileops::FilePath()), port(port) {}
  std::uint16_t getApiPort() const override { return port; }
  std::string getAnalyticsUrl() const override { return "http://127.0.0.1:9/analytics"; }
  std::uint16_t port;
};

// A port on which nothing listens.
std::uint16_t deadPort() {
  std::uint16_t port = 0;
  ::close(listenLoopback(1, port));
  return port;
}

std::vector<std::string> statusLines(const LineCapture& capture) {
  std::vector<std::string> states;
  for (const std::string& line : capture.lines()) {
    const auto at = line.find("agentCommState = ");
    if (at != std::string::npos) states.push_back(line.substr(at + 17));
  }
  return states;
}

std::size_t countLines(const LineCapture& capture, const std::string& part) {
  std::size_t count = 0;
  for (const std::string& line : capture.lines()) count += line.find(part) != std::string::npos;
  return count;
}

class WSUserConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    link_test::useTestInstallationKeys();
    for (const char* name : {"WSConnector", "WSUserConnector"}) logger::get_logger(name)->set_level(logger::trace);
    environment_ = AppEnvironment::create(fileops::FilePath(folder_.path()));
    link_test::writeSealed(environment_->getCertFile(), linkCertificate().certificatePem);
    link_test::writeSealed(environment_->getKeyFile(), linkCertificate().keyPem);
  }
  void TearDown() override { ServiceContainer::clear(); }

  static LinkTestServer::Tls mutualTls() {
    return {linkCertificate().certificatePem, linkCertificate().keyPem, linkCertificate().certificatePem};
  }

  // A connector for `port` whose owner begins a session on every connection, as the link module does.
  std::unique_ptr<WSUserConnector> makeConnector(std::uint16_t port, std::chrono::milliseconds retryPause) {
    config_ = std::make_unique<PortConfig>(port);
    ServiceContainer::registerInstance<IJsonConfig>(config_.get());
    auto connector = std::make_unique<WSUserConnector>(environment_);
    WSUserConnector* raw = connector.get();
    connector->setConnectedCallback([this, raw] {
      ++connects_;
      raw->sendJson(Json::Value("begin_session"));
      raw->setStatusIf(CONNECTED, BEGINNING_SESSION);
    });
    connector->setClosedCallback([this] { ++closes_; });
    connector->setRetryPause(retryPause);
    connector->initialize();
    return connector;
  }

  LineCapture capture_;
  TempFolder folder_;
  std::shared_ptr<AppEnvironment> environment_;
  std::unique_ptr<PortConfig> config_;
  std::atomic<int> connects_{0};
  std::atomic<int> closes_{0};
};

TEST_F(WSUserConnectorTest, ServerDownIsTriedAgainAfterEachPause) {
  const auto pause = std::chrono::milliseconds(150);
  auto connector = makeConnector(deadPort(), pause);
  const auto begin = Clock::now();
  connector->start();
  ASSERT_TRUE(pollUntil([&] { return countLines(capture_, "agentCommState = FAILED_NOT_CONNECTED") >= 3; }));
  const auto elapsed = Clock::now() - begin;
  connector->stop();
  connector->cleanup();

  // Two pauses lie between the first failure and the third.
  EXPECT_GE(elapsed, 2 * pause);
  const std::vector<std::string> states = statusLines(capture_);
  ASSERT_GE(states.size(), 6u);
  for (std::size_t i = 0; i < states.size(); ++i)
    EXPECT_EQ(states[i], i % 2 == 0 ? "CONNECTING" : "FAILED_NOT_CONNECTED") << i;
  EXPECT_EQ(countLines(capture_, "connecting to ws://127.0.0.1:" + std::to_string(config_->port)), 1u);
  EXPECT_EQ(connects_, 0);
}

TEST_F(WSUserConnectorTest, ClosedLinkIsRedialledAtOnce) {
  LinkTestServer server(mutualTls());
  ASSERT_TRUE(server.waitListening());
  // A pause far longer than the test: a redial seen at all was made without one.
  auto connector = makeConnector(server.listenPort(), std::chrono::minutes(5));
  connector->start();
  ASSERT_TRUE(pollUntil([&] { return server.received().size() == 1; }));
  EXPECT_EQ(connector->getStatus(), BEGINNING_SESSION);

  server.closeAll();
  ASSERT_TRUE(pollUntil([&] { return server.received().size() == 2 && connects_ == 2; }));
  EXPECT_EQ(closes_, 1);
  EXPECT_EQ(server.received().at(1), "\"begin_session\"\n");
  EXPECT_EQ(countLines(capture_, "connecting to "), 2u);  // before the first attempt and after the close

  const auto begin = Clock::now();
  connector->stop();
  connector->cleanup();
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(1));
  EXPECT_TRUE(pollUntil([&] { return server.closes() == 2; }));  // the connector closed its end
}

TEST_F(WSUserConnectorTest, StopDuringAPauseEndsAtOnce) {
  auto connector = makeConnector(deadPort(), std::chrono::minutes(5));
  connector->start();
  ASSERT_TRUE(pollUntil([&] { return countLines(capture_, "agentCommState = FAILED_NOT_CONNECTED") == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // into the retry pause
  const auto begin = Clock::now();
  connector->stop();
  connector->cleanup();
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(1));
  EXPECT_TRUE(capture_.hasLineEndingWith("all network threads stopped"));
  EXPECT_FALSE(capture_.hasLineContaining("network threads failed to stop"));
  EXPECT_TRUE(capture_.hasLineEndingWith("websocket thread stopped"));
  EXPECT_TRUE(capture_.hasLineEndingWith("asio thread stopped"));
}

TEST_F(WSUserConnectorTest, CleanupOfAConnectorNeverStartedReturnsAtOnce) {
  auto connector = makeConnector(deadPort(), std::chrono::minutes(5));
  const auto begin = Clock::now();
  connector->cleanup();
  connector.reset();
  EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(500));
  EXPECT_TRUE(capture_.hasLineEndingWith("all network threads stopped"));
}

TEST_F(WSUserConnectorTest, StopRacingConnectNeverHangs) {
  LinkTestServer server(mutualTls());
  ASSERT_TRUE(server.waitListening());
  for (int round = 0; round < 40; ++round) {
    // Stop at every point of the first attempt: before it, while it connects, once it is open.
    auto connector = makeConnector(round % 2 ? server.listenPort() : deadPort(), std::chrono::minutes(5));
    connector->start();
    std::this_thread::sleep_for(std::chrono::microseconds(round * 250));
    const auto begin = Clock::now();
    connector->stop();
    connector->cleanup();
    ASSERT_LT(Clock::now() - begin, std::chrono::milliseconds(2500)) << round;
  }
  EXPECT_FALSE(capture_.hasLineContaining("network threads failed to stop"));
  // Every connection the server saw was closed again.
  EXPECT_TRUE(pollUntil([&] { return server.closes() == server.opens(); }));
}

// The client begins to listen after the first attempt failed, on a port other than the configured one
// (another user's program holds that): the port it publishes in the application folder is dialled as
// soon as it appears, not a retry pause later, and the pause stays whole while nothing is published.
TEST_F(WSUserConnectorTest, AClientThatBeginsListeningIsDialledAtOnceOnThePortItPublished) {
  const auto pause = std::chrono::seconds(3);
  auto connector = makeConnector(deadPort(), pause);
  connector->start();
  ASSERT_TRUE(pollUntil([&] { return countLines(capture_, "agentCommState = FAILED_NOT_CONNECTED") == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(countLines(capture_, "agentCommState = CONNECTING"), 1u);  // waiting out its pause

  LinkTestServer server(mutualTls());
  ASSERT_TRUE(server.waitListening());
  const auto published = Clock::now();
  ASSERT_EQ(link_port::publish(*environment_, server.listenPort()), 0);
  ASSERT_TRUE(pollUntil([&] { return server.received().size() == 1; }));
  EXPECT_LT(Clock::now() - published, std::chrono::seconds(1));
  EXPECT_EQ(server.received().at(0), "\"begin_session\"\n");
  connector->stop();
  connector->cleanup();
}

// Before dialling, the connector looks who listens on the port: another user's listener on the
// configured port (a first start before the client published, a port file of another owner) or on
// the port of a stale port file is never dialled; the connector waits for this user's client to
// publish, and links there. A port nobody holds is dialled (and refused); this user's own listener on
// the configured port is dialled at once. Each squatter form: 127.0.0.1, and :: for both families.
TEST_F(WSUserConnectorTest, AnotherUsersListenerIsNeverDialledAndTheUsersOwnClientIsFound) {
  enum PortFile { None, Stale, OtherOwner, Nobody, OwnListener };
  const struct {
    PortFile file;
    const char* name;
  } cases[] = {
      {None, "first start: no port file"},
      {Stale, "a stale port file naming the squatter's port"},
      {OtherOwner, "a port file of another owner"},
      {Nobody, "a port file naming a port nobody holds"},
      {OwnListener, "this user's listener on the configured port"},
  };
  for (const PortSquatter::Form form : {PortSquatter::ListeningV4, PortSquatter::ListeningV6Any}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(PortSquatter::name(form)) + ", " + c.name);
      if (c.file != OwnListener && !PortSquatter::possible()) continue;  // another user's socket needs root
      if (c.file == OwnListener && form != PortSquatter::ListeningV4) continue;
      std::filesystem::remove(link_port::filePath(*environment_));
      std::uint16_t squatted = 0;
      std::unique_ptr<PortSquatter> squatter;
      if (c.file != OwnListener) {
        squatter = PortSquatter::onFreePort(form, squatted);
        ASSERT_TRUE(squatter);
      }
      std::uint16_t configured = squatted;
      if (c.file == Stale) configured = deadPort();
      if (c.file == Stale || c.file == OtherOwner) {
        ASSERT_EQ(link_port::publish(*environment_, squatted), 0);
        if (c.file == OtherOwner) {
          ASSERT_EQ(::chown(link_port::filePath(*environment_).c_str(), 65534, 65534), 0);
        }
      }
      if (c.file == Nobody) {
        ASSERT_EQ(link_port::publish(*environment_, deadPort()), 0);
      }
      std::unique_ptr<LinkTestServer> own;
      if (c.file == OwnListener) {
        own = std::make_unique<LinkTestServer>(mutualTls());
        ASSERT_TRUE(own->waitListening());
        configured = own->listenPort();
      }
      const std::size_t failedBefore = countLines(capture_, "agentCommState = FAILED_NOT_CONNECTED");
      auto connector = makeConnector(configured, std::chrono::milliseconds(20));
      connector->start();
      if (c.file != OwnListener) {
        // Several attempts pass; none reaches the squatter.
        ASSERT_TRUE(pollUntil(
            [&] { return countLines(capture_, "agentCommState = FAILED_NOT_CONNECTED") >= failedBefore + 3; }));
        EXPECT_EQ(squatter->accepted(), 0);
        own = std::make_unique<LinkTestServer>(mutualTls());
        ASSERT_TRUE(own->waitListening());
        ASSERT_EQ(link_port::publish(*environment_, own->listenPort()), 0);
      }
      EXPECT_TRUE(pollUntil([&] { return own->received().size() == 1; }));
      if (squatter) {
        EXPECT_EQ(squatter->accepted(), 0);
      }
      EXPECT_EQ(countLines(capture_, "is another user's: waiting for this user's TessarinClient"),
                c.file == Nobody || c.file == OwnListener ? 0u : 1u);
      capture_.clear();
      connector->stop();
      connector->cleanup();
      connector.reset();
      ServiceContainer::clear();
    }
  }
}

}  // namespace
