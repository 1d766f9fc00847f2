#pragma once
// What the connector tests share: the installation's key file in a folder of the test process, the
// application folder with the encrypted certificate files a transfer client would leave, a fake
// analytics reporter, and a connector whose I/O thread the test starts and whose steps it drives.

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/AppEnvironment.h"
#include "common/WSCryptography.h"
#include "http/IGAReporter.h"
#include "modules/WSConnector.h"
#include "tests/support/TempFolder.h"

namespace link_test {

// Points the installation's keys at a file of this test process (read once per process).
inline void useTestInstallationKeys() {
  static TempFolder folder;
  ::setenv("TESSARIN_KEY_FILE", folder.file("installation.keys").c_str(), 0);
}

// Writes `pem` encrypted, as the transfer client stores it.
inline void writeSealed(const fileops::FilePath& path, const std::string& pem) {
  const WSCryptography cryptography;
  const WSCryptography::bytes_t sealed =
      cryptography.encrypt(WSCryptography::bytes_t(pem.begin(), pem.end()), path.getFileName());
  std::ofstream out(path.getUtf8String(), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(sealed.data()), static_cast<std::streamsize>(sealed.size()));
}

class FakeReporter : public IGAReporter {
 public:
  struct Event {
    std::string category, action, label;
    std::int32_t value;
  };
  void reportEvent(std::int32_t, const std::string&) override {}
  void report(const Json::Value&) override {}
  void reportEvent(const std::string& category, const std::string& action, const std::string& label,
                   std::int32_t value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({category, action, label, value});
  }
  int cancelAll() override { return 0; }
  std::vector<Event> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

class TestConnector : public WSConnector {
 public:
  TestConnector(std::shared_ptr<AppEnvironment> environment, std::uint16_t port)
      : WSConnector(std::move(environment)), port_(port), reporter_(std::make_shared<FakeReporter>()) {}
  ~TestConnector() override { shutDown(); }

  // initEndpoint, startConnection, perpetual work and the I/O thread.
  void run() {
    initEndpoint();
    startConnection();
    startPerpetual();
    io_ = std::thread([this] { runAsioThread(); });
  }
  void shutDown() {
    setStopRequested(true);
    interruptWait();
    if (io_.joinable()) {
      disconnect();
      endPerpetual();
      stopIoService();
      io_.join();
    }
    finishDeliveries();
  }

  const std::shared_ptr<FakeReporter>& reporter() const { return reporter_; }
  std::string analyticsUrlAsked() const { return analyticsUrlAsked_; }

  using WSConnector::onOpen;

 protected:
  std::uint16_t port() override { return port_; }
  // Tests drive every attempt themselves and never wait out a pause.
  void waitBeforeRetry() override {}
  void onClose(ConnectionHandle connection) override {
    WSConnector::onClose(connection);
    notifyClosed();
  }
  void loadSettings() override { setAnalyticsUrl("http://127.0.0.1:9/analytics"); }
  std::shared_ptr<IGAReporter> makeAnalyticsReporter(const std::string& url) override {
    analyticsUrlAsked_ = url;
    return reporter_;
  }

 private:
  const std::uint16_t port_;
  std::shared_ptr<FakeReporter> reporter_;
  std::string analyticsUrlAsked_;
  std::thread io_;
};

}  // namespace link_test
