/*
 * Checks a container that keeps one pointer per interface type, a debug-mode answer read from the
 * configuration found there, and an event whose handlers run as tasks of a pool. The container and
 * the subscriptions are shared by the whole process, so tests take out what they put in before the
 * locals behind it go. Publishing only queues deliveries; the tests call runAll() themselves and
 * so decide when, and on which thread, the handlers run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/FilePath.h"
#include "config/DebugModeService.h"
#include "config/JsonConfig.h"
#include "modules/SystemReadyEvent.h"
#include "modules/base/ServiceContainer.h"
#include "tests/modules/ControllerFixture.h"
#include "tests/support/StubJsonConfig.h"

namespace {

// A configuration store (unloaded, on no file) whose log level the test chooses.
using ConfigStub = StubJsonConfig;

// Its field and virtual destructor take up room in TwoBases, so the two bases cannot both start at
// the address of the whole object.
struct OtherBase {
  virtual ~OtherBase() = default;
  int padding = 7;
};
struct TwoBases : OtherBase, ConfigStub {
  TwoBases() : ConfigStub("info") {}
};

// Passes only for std::out_of_range with exactly this text; an exception of another type leaves
// the function and fails the test that called it.
void expectInvalidMapKey(const std::function<void()>& call) {
  try {
    call();
    ADD_FAILURE() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "invalid map<K, T> key");
  }
}

}  // namespace

TEST(ServiceContainer, KeysAreClassNames) {
  EXPECT_EQ(ServiceContainer::typeKey<IJsonConfig>(), "class IJsonConfig");
  EXPECT_EQ(ServiceContainer::typeKey<fileops::FilePath>(), "class fileops::FilePath");
}

TEST(ServiceContainer, RegisterResolveReplaceRemove) {
  expectInvalidMapKey([] { ServiceContainer::resolve<IJsonConfig>(); });
  ConfigStub first("info"), second("debug");
  ServiceContainer::registerInstance<IJsonConfig>(&first);
  ServiceContainer::registerInstance<IJsonConfig>(&second);
  EXPECT_EQ(ServiceContainer::resolve<IJsonConfig>(), &second);
  ServiceContainer::unregister<IJsonConfig>();
  ServiceContainer::unregister<IJsonConfig>();  // absent: no error
  expectInvalidMapKey([] { ServiceContainer::resolve<IJsonConfig>(); });

  // An object with several bases is stored as the sub-object of the registered interface.
  TwoBases both;
  ServiceContainer::registerInstance<IJsonConfig>(&both);
  ServiceContainer::registerInstance<OtherBase>(&both);
  // Each lookup must return the pointer already adjusted to its own base. One address stored for
  // both would make one of these two reads use the wrong part of the object.
  EXPECT_EQ(ServiceContainer::resolve<IJsonConfig>()->getLogLevel(), "info");
  EXPECT_EQ(ServiceContainer::resolve<OtherBase>()->padding, 7);
  ServiceContainer::clear();
  expectInvalidMapKey([] { ServiceContainer::resolve<OtherBase>(); });
}

TEST(ServiceContainer, ResolvesWhileOthersRegister) {
  ConfigStub config("info");
  ServiceContainer::registerInstance<IJsonConfig>(&config);
  std::atomic<bool> wrong{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Four readers look up one key 2000 times each while the test thread adds and removes
      // another; a change to one entry must not disturb lookups of its neighbour.
      for (int i = 0; i < 2000; ++i)
        if (ServiceContainer::resolve<IJsonConfig>() != &config) wrong = true;
    });
  TwoBases other;
  for (int i = 0; i < 2000; ++i) {
    ServiceContainer::registerInstance<OtherBase>(&other);
    ServiceContainer::unregister<OtherBase>();
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(wrong);
  ServiceContainer::clear();
}

TEST(DebugModeService, OnExactlyAtTrace) {
  DebugModeService service;
  // The service is built without a configuration and only the call throws, so the lookup happens
  // per call and not at construction.
  expectInvalidMapKey([&] { service.isDebugModeEnabled(); });
  for (const auto& [level, expected] : std::vector<std::pair<std::string, bool>>{
           {"trace", true}, {"debug", false}, {"info", false}, {"TRACE", false}, {"trace ", false}, {"", false}}) {
    ConfigStub config(level);
    ServiceContainer::registerInstance<IJsonConfig>(&config);
    EXPECT_EQ(DebugModeService().isDebugModeEnabled(), expected) << level;
    // The container holds a pointer to this round's config, which ends with the loop body.
    ServiceContainer::clear();
  }
}

TEST(SystemReadyEvent, SubscribersRunOnThePoolInIdOrder) {
  QueuedTaskPool pool;
  std::vector<int> order;
  const auto a = SystemReadyEvent::subscribe([&](const SystemReadyEvent&) { order.push_back(1); });
  const auto b = SystemReadyEvent::subscribe([&](const SystemReadyEvent&) { order.push_back(2); });
  const auto c = SystemReadyEvent::subscribe([&](const SystemReadyEvent&) { order.push_back(3); });
  // Other tests of this program may have subscribed before: the ids follow on from theirs.
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(c, a + 2);
  SystemReadyEvent::unsubscribe(b);
  SystemReadyEvent::unsubscribe(c + 1000);  // unknown: no error
  const auto d = SystemReadyEvent::subscribe([&](const SystemReadyEvent&) { order.push_back(4); });
  EXPECT_EQ(d, a + 3);  // an id is never given twice

  SystemReadyEvent::publish(SystemReadyEvent{});
  EXPECT_TRUE(order.empty());
  pool.runAll();
  EXPECT_EQ(order, (std::vector<int>{1, 3, 4}));

  // A handler removed after publication does not get its queued delivery: its subscriber may be gone.
  SystemReadyEvent::publish(SystemReadyEvent{});
  // The delivery for a is already queued here. Whether it is still subscribed is decided when the
  // delivery runs, so only 3 and 4 are recorded.
  SystemReadyEvent::unsubscribe(a);
  order.clear();
  pool.runAll();
  EXPECT_EQ(order, (std::vector<int>{3, 4}));
  SystemReadyEvent::unsubscribe(c);
  SystemReadyEvent::unsubscribe(d);
}

// In a process of its own (the test program re-run for this test alone), where nothing subscribed before.
TEST(SystemReadyEvent, TheFirstIdOfAProcessIsOne) {
  // This style starts the program afresh; a mere fork would inherit an id counter that earlier
  // tests have already moved on.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(SystemReadyEvent::subscribe([](const SystemReadyEvent&) {}) == 1 ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
}

TEST(SystemReadyEvent, UnsubscribeWaitsForARunningHandlerElsewhere) {
  QueuedTaskPool pool;
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false, release = false, finished = false;
  const auto id = SystemReadyEvent::subscribe([&](const SystemReadyEvent&) {
    std::unique_lock<std::mutex> lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    lock.unlock();
    // Widens the gap between release and end: an unsubscribe that returned at once would find
    // finished still false.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    finished = true;
  });
  SystemReadyEvent::publish(SystemReadyEvent{});
  std::thread worker([&] { pool.runAll(); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return entered; });
    release = true;
    changed.notify_all();
  }
  // Called after the block above has given up the mutex, which the handler needs to wake from its
  // wait; holding it here would block both threads for good.
  SystemReadyEvent::unsubscribe(id);
  EXPECT_TRUE(finished);
  worker.join();

  // From inside its own handler it does not wait for itself.
  std::uint64_t self = 0;
  int calls = 0;
  // self has its value before the handler can run, because deliveries start only at runAll().
  self = SystemReadyEvent::subscribe([&](const SystemReadyEvent&) {
    ++calls;
    SystemReadyEvent::unsubscribe(self);
  });
  SystemReadyEvent::publish(SystemReadyEvent{});
  // Both deliveries are queued before either runs; the first removes the handler, so the second is
  // dropped and calls stays at 1.
  SystemReadyEvent::publish(SystemReadyEvent{});
  pool.runAll();
  EXPECT_EQ(calls, 1);
}

TEST(SystemReadyEvent, PublishingWithoutARunningPoolThrows) {
  // No pool connected at all.
  try {
    SystemReadyEvent::publish(SystemReadyEvent{});
    ADD_FAILURE() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "TMPI task pool is not running");
  }
}
