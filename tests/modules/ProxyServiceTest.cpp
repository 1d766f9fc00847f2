/*
 * Checks how the proxy service detects, keeps and hands out a proxy, mostly with a scripted
 * detector in place of the real one. Detection is set off by initialize(), by a direct call or by
 * a network change delivered on the notifier's own thread, and its result replaces the kept one,
 * even when none was found. The detector counts detections and can hold them, which makes overlap
 * and late deliveries visible. The configuration and the notifier come from the service container,
 * so they have to be registered before the call that needs them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "config/JsonConfig.h"
#include "http/ProxyService.h"
#include "modules/EventNotifier.h"
#include "modules/base/ServiceContainer.h"
#include "tests/support/Latch.h"
#include "tests/support/LineCapture.h"
#include "tests/support/PollUntil.h"

namespace {

// Answers the proxy it is told to, records the addresses asked for, and can hold a detection until
// it is let go.
struct ScriptedDetector : Proxy::IProxyDetector {
  std::shared_ptr<Proxy::Proxy> doDetect(const std::string& url) override {
    // (Also reached from the notifier's delivery thread, hence the lock around everything.)
    std::unique_lock<std::mutex> lock(mutex);
    // Noted on entry, before a possible hold, so askedCount() tells how many detections began, not
    // how many ended.
    asked.push_back(url);
    ++running;
    maxRunning = std::max(maxRunning, running);
    changed.notify_all();
    // Waiting gives up the lock, so a second detection could enter here and raise maxRunning to 2.
    changed.wait(lock, [this] { return !hold; });
    --running;
    if (host.empty()) return nullptr;
    auto proxy = std::make_shared<Proxy::Proxy>();
    proxy->setKind(Proxy::Proxy::manual);
    proxy->setUrl(host);
    return proxy;
  }
  void setHold(bool on) {
    std::lock_guard<std::mutex> lock(mutex);
    hold = on;
    changed.notify_all();
  }
  std::size_t askedCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return asked.size();
  }
  void setHost(std::u16string text) {
    std::lock_guard<std::mutex> lock(mutex);
    host = std::move(text);
  }
  void waitRunning(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return running == count; });
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> asked;
  std::u16string host = u"p1:3128";
  bool hold = false;
  int running = 0;
  int maxRunning = 0;
};

struct PortalConfig : JsonConfig {
  PortalConfig() : JsonConfig(fileops::FilePath()) {}
  std::string getRestServer() const override { return "portal.example.test"; }
};

class ProxyServiceTest : public ::testing::Test {
 protected:
  // The service member is built before this body registers the configuration, which works because
  // the lookup is made at detection.
  ProxyServiceTest() { ServiceContainer::registerInstance<IJsonConfig>(&config); }
  ~ProxyServiceTest() override { ServiceContainer::clear(); }

  PortalConfig config;
  std::shared_ptr<ScriptedDetector> detector = std::make_shared<ScriptedDetector>();
  ProxyService service{detector};
};

TEST_F(ProxyServiceTest, KeepsTheLatestDetectionAndHandsOutCopies) {
  EXPECT_EQ(service.getModuleName(), "ProxyService");
  EXPECT_FALSE(service.getProxy());
  service.initialize();
  ASSERT_EQ(detector->asked.size(), 1u);
  EXPECT_EQ(detector->asked[0], "https://api.portal.example.test");
  auto first = service.getProxy();
  auto second = service.currentProxy();
  ASSERT_TRUE(first && second);
  // Two calls give two objects, so changing one result does not touch the other.
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(first->hostText(), "p1");
  EXPECT_EQ(second->port(), 3128);

  LineCapture capture;
  logger::get_logger("ProxyService")->set_level(logger::info);
  // Written without the lock because no detection is running at this point; an empty host makes
  // the detector answer null.
  detector->host.clear();
  service.onNetworkChanged();
  EXPECT_TRUE(capture.hasLineEndingWith("Network changed. Re-detecting proxy"));
  EXPECT_FALSE(service.getProxy());  // the new detection found none
}

TEST_F(ProxyServiceTest, WithoutConfigurationDetectionFails) {
  ServiceContainer::unregister<IJsonConfig>();
  try {
    service.initialize();
    FAIL() << "no error";
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(), "invalid map<K, T> key");
  }
}

TEST_F(ProxyServiceTest, ReadersNeverWaitForADetectionAndDetectionsNeverOverlap) {
  service.initialize();
  detector->host = u"p2:8080";
  // Set after initialize(), which would otherwise wait on the hold for ever.
  detector->setHold(true);
  auto one = std::async(std::launch::async, [&] { service.onNetworkChanged(); });
  auto two = std::async(std::launch::async, [&] { service.detectProxy(); });
  // One detection is now inside the detector and stays there; the other is queued behind it or has
  // yet to begin.
  detector->waitRunning(1);
  auto during = service.getProxy();  // answers at once with the earlier result
  ASSERT_TRUE(during);
  EXPECT_EQ(during->hostText(), "p1");
  detector->setHold(false);
  // Both must have ended before the detector's fields are read without its lock. Three addresses
  // are then recorded: one from initialize() and one from each thread.
  one.get();
  two.get();
  EXPECT_EQ(detector->maxRunning, 1);
  EXPECT_EQ(detector->asked.size(), 3u);
  EXPECT_EQ(service.getProxy()->hostText(), "p2");
}

TEST_F(ProxyServiceTest, DetectsAgainOnEveryNetworkChangeUntilStopped) {
  try {
    // Fails at the lookup of the notifier and leaves the service able to start later.
    service.start();
    ADD_FAILURE() << "started without a notifier";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "invalid map<K, T> key");
  }
  EventNotifier notifier;
  ServiceContainer::registerInstance<IEventNotifier>(&notifier);
  service.initialize();
  service.start();
  service.start();  // once only: one detection per change below
  UserCommandMessage changed(NETWORK_IP_CHANGED);
  changed.setValue("anything", "ignored");
  notifier.publish(changed);
  ASSERT_TRUE(pollUntil([&] { return detector->askedCount() == 2u; }));

  // Found no proxy this time: the kept one goes.
  detector->setHost(u"");
  notifier.publish(UserCommandMessage(NETWORK_IP_CHANGED));
  ASSERT_TRUE(pollUntil([&] { return detector->askedCount() == 3u; }));
  EXPECT_FALSE(service.getProxy());

  service.stop();
  service.stop();
  notifier.publish(UserCommandMessage(NETWORK_IP_CHANGED));
  // A count that must not rise cannot be polled for. The change before this was published with the
  // service stopped; once a later change opens the latch, the earlier one has been delivered as
  // well, and the count is still 3.
  Latch drained;
  notifier.subscribe(NETWORK_IP_CHANGED, [&](UserCommandMessage&) { drained.open(); });
  notifier.publish(UserCommandMessage(NETWORK_IP_CHANGED));
  drained.wait();
  EXPECT_EQ(detector->askedCount(), 3u);
}

TEST(ProxyServiceDefault, OwnsADetectorFromTheFactory) {
  EventNotifier notifier;
  ServiceContainer::registerInstance<IEventNotifier>(&notifier);
  {
    // No configuration is registered: construction, start and stop make no detection, so none is
    // needed.
    ProxyService service;
    EXPECT_FALSE(service.getProxy());
    service.start();
    service.stop();
    service.cleanup();
  }
  ServiceContainer::clear();
}

// A service destroyed while subscribed leaves the notifier first: a later change reaches nobody.
TEST(ProxyServiceDefault, DestructionWhileSubscribedUnsubscribes) {
  PortalConfig config;
  EventNotifier notifier;
  ServiceContainer::registerInstance<IJsonConfig>(&config);
  ServiceContainer::registerInstance<IEventNotifier>(&notifier);
  // Shared so that the count can still be read after the service is gone.
  auto detector = std::make_shared<ScriptedDetector>();
  auto service = std::make_unique<ProxyService>(detector);
  // Without initialize(), start() subscribes but detects nothing, so the first published change
  // gives a count of 1, not 2.
  service->start();
  notifier.publish(UserCommandMessage(NETWORK_IP_CHANGED));  // reaches the service: it detects
  ASSERT_TRUE(pollUntil([&] { return detector->askedCount() == 1; }));
  service.reset();
  notifier.publish(UserCommandMessage(NETWORK_IP_CHANGED));
  Latch drained;
  notifier.subscribe(NETWORK_IP_CHANGED, [&](UserCommandMessage&) { drained.open(); });
  notifier.publish(UserCommandMessage(NETWORK_IP_CHANGED));
  drained.wait();  // both changes after the destruction were delivered, to nobody else
  EXPECT_EQ(detector->askedCount(), 1u);
  ServiceContainer::clear();
}

}  // namespace
