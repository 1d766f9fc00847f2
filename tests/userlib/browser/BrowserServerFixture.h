#pragma once
// A browser websocket server for the tests: its own configuration file in a temporary folder (one free
// port of 127.0.0.1, the allowed origins, the test's TLS files) registered as the process's
// configuration, the system-ready event delivered at once, and a small page client (WsTestClient)
// that runs the handshake as the portal's page does.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "config/JsonConfig.h"
#include "config/JsonValueHelper.h"
#include "modules/SharedTaskPool.h"
#include "modules/SystemReadyEvent.h"
#include "modules/base/ServiceContainer.h"
#include "tests/modules/WsTestClient.h"
#include "tests/support/LineCapture.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/PollUntil.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestCertificate.h"
#include "userlib/browser/WSBrowserConnection.h"
#include "userlib/browser/WSBrowserListener.h"

namespace browser_test {

inline const TestCertificate& serverCertificate() {
  static const TestCertificate made = makeTestCertificate("localhost", nullptr, "IP:127.0.0.1,DNS:localhost");
  return made;
}

inline std::uint16_t freePort() {
  std::uint16_t port = 0;
  ::close(listenLoopback(1, port));
  return port;
}

constexpr const char* kOrigin = "https://portal.example.com";
const std::string kAck = R"({"sessionid":"s-1","apiVersion":"1.6","provider":"websocket"})";
const std::string kAckAckAck =
    R"({"type":"event","context":"ackackack","content":{"provider":"websocket","encryptionInfo":{"key":"k"}}})";

// The names of the tests' resolver: loopback ones (also one with a line feed in it), one that also
// resolves to another machine, one that resolves elsewhere only; any other name does not resolve.
inline std::vector<std::string> resolveTestName(const std::string& name) {
  if (name == "localhost" || name == "127.0.0.1" || name == "loop.test" || name == "loop\n.test") return {"127.0.0.1"};
  if (name == "both.test") return {"127.0.0.1", "::1"};
  if (name == "mixed.test") return {"127.0.0.1", "10.0.0.5"};
  if (name == "elsewhere.test") return {"10.0.0.5"};
  throw std::runtime_error("no such host");
}

// The server with its protected steps reachable and short passes; accepting on `failAcceptOn` fails.
class TestBrowserListener : public WSBrowserListener {
 public:
  explicit TestBrowserListener(WSConnectionValidator::Resolver resolver = resolveTestName)
      : WSBrowserListener(std::move(resolver)) {
    setPassInterval(std::chrono::milliseconds(1));
    setShutdownGrace(std::chrono::milliseconds(2000));
  }
  ~TestBrowserListener() override {
    stop();
    cleanup();
  }
  std::atomic<std::uint16_t> failAcceptOn{0};
  std::atomic<int> failedAccepts{0};

  using WSBrowserListener::onClose;
  using WSBrowserListener::setClock;
  using WSBrowserListener::setUpgradeLimits;
  using WSBrowserListener::waitingConnections;
  using WSBrowserListener::onConnectionError;
  using WSBrowserListener::onConnectionEstablished;
  using WSBrowserListener::onMessage;

 protected:
  bool startAccepting() override {
    if (port() != 0 && port() == failAcceptOn.load()) {
      ++failedAccepts;
      stopListening();
      return false;
    }
    return WSBrowserListener::startAccepting();
  }
};

class BrowserServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    modules::setSharedTaskPool({[] { return true; }, [](std::function<void()> task) { task(); }});
    port_ = freePort();
    certificateFile_ = folder_.write("browser-cert.pem", serverCertificate().certificatePem);
    keyFile_ = folder_.write("browser-key.pem", serverCertificate().keyPem);
  }
  void TearDown() override {
    listener_.reset();
    ServiceContainer::unregister<IJsonConfig>();
    config_.reset();
    modules::setSharedTaskPool({});
  }

  // The configuration file: `extra` members over the test's defaults.
  void configure(const Json::Value& extra = Json::Value(Json::objectValue)) {
    Json::Value root(Json::objectValue);
    root["log-level"] = "trace";
    root["wsbrowser-setting"]["range"] = 1;
    root["wsbrowser-setting"]["ports"].append(static_cast<int>(port_));
    root["wsbrowser-setting"]["serviceurl"] = "127.0.0.1";
    root["wsbrowser-allowed-origins"].append(kOrigin);
    root["wsbrowser-cert-file"] = certificateFile_;
    root["wsbrowser-key-file"] = keyFile_;
    for (const std::string& name : extra.getMemberNames()) root[name] = extra[name];
    std::ofstream(folder_.file("TessarinClient.json")) << JsonValueHelper::styledText(root);
    config_ = std::make_unique<JsonConfig>(fileops::FilePath(folder_.file("TessarinClient.json")));
    config_->initialize();
    ServiceContainer::registerInstance<IJsonConfig>(config_.get());
  }

  // Configures (unless done), initializes and starts the server and delivers the system-ready event,
  // which runs the first search; `mustListen`: it found a port.
  void startServer(bool mustListen = true) {
    startServerWithoutReady();
    SystemReadyEvent::publish(SystemReadyEvent{});
    if (mustListen) {
      ASSERT_TRUE(listener_->isListening());
    }
  }
  void startServerWithoutReady() {
    if (!config_) configure();
    listener_ = std::make_unique<TestBrowserListener>();
    listener_->initialize();
    for (const char* name : {"WSBrowserListener", "WSBrowserConnection"}) logger::get_logger(name)->set_level(logger::trace);
    listener_->start();
  }

  // A page client after the opening handshake; `status` the HTTP status it got.
  std::unique_ptr<WsTestClient> page(int& status, const std::vector<std::string>& headers = {}) {
    auto client = std::make_unique<WsTestClient>();
    if (!client->connect(port_)) {
      status = 0;
      return client;
    }
    status = client->upgrade(headers.empty() ? std::vector<std::string>{"Host: 127.0.0.1:" + std::to_string(port_),
                                                                           std::string("Origin: ") + kOrigin}
                                             : headers);
    return client;
  }
  std::unique_ptr<WsTestClient> openPage() {
    int status = 0;
    std::unique_ptr<WsTestClient> client = page(status);
    EXPECT_EQ(status, 101);
    return client;
  }
  // The next frame, or a frame of opcode 0 when none came.
  static WsTestClient::Frame next(WsTestClient& client) {
    WsTestClient::Frame frame;
    if (!client.readFrame(frame)) frame.opcode = 0;
    return frame;
  }

  // Connections handed to the verified-connection handler, in order.
  void collectVerified() {
    listener_->setVerifiedConnectionHandler([this](std::shared_ptr<IBrowserConnection> connection) {
      std::lock_guard<std::mutex> lock(mutex_);
      verified_.push_back(std::move(connection));
    });
  }
  std::vector<std::shared_ptr<IBrowserConnection>> verified() {
    std::lock_guard<std::mutex> lock(mutex_);
    return verified_;
  }

  std::size_t countLines(const std::string& part) const {
    std::size_t count = 0;
    for (const std::string& line : capture_.lines()) count += line.find(part) != std::string::npos;
    return count;
  }

  LineCapture capture_;
  TempFolder folder_;
  std::uint16_t port_ = 0;
  std::string certificateFile_;
  std::string keyFile_;
  std::unique_ptr<JsonConfig> config_;
  std::unique_ptr<TestBrowserListener> listener_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<IBrowserConnection>> verified_;
};

}  // namespace browser_test
