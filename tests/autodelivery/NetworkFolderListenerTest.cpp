/*
 * Checks how a listener for a watched folder turns the notifier's connectivity commands into runs
 * of the pool's signals 4 (connected) and 5 (disconnected). Each test publishes commands through a
 * real notifier, calls settle() to let them arrive, and only then reads the two counters that the
 * signal handlers raise. The file system type comes from a canned probe, so no network mount is
 * needed. Reading a counter before settle() would race with delivery.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "autodelivery/BroadcastSignalPool.h"
#include "autodelivery/WinNetworkFolderListener.h"
#include "modules/EventNotifier.h"
#include "modules/base/ServiceContainer.h"
#include "tests/support/Latch.h"

namespace {

constexpr std::uint32_t kNfs = 0x6969, kTmpfs = 0x01021994;

// Gives the same type for any path, so a case picks its file system regardless of what is mounted
// on the machine.
platform::FileSystemTypeProbe answering(std::uint32_t type) {
  return [type](const std::string&) { return std::optional<std::uint32_t>(type); };
}

class NetworkFolderListenerTest : public ::testing::Test {
 protected:
  NetworkFolderListenerTest() {
    ServiceContainer::registerInstance<IEventNotifier>(&notifier);
    pool->connect(4, [this] { ++connected; });
    pool->connect(5, [this] { ++disconnected; });
  }
  // The container was given the address of a member of this fixture, so it is emptied before that
  // member goes away.
  ~NetworkFolderListenerTest() override { ServiceContainer::clear(); }

  // Publishes a connectivity command; the key is left out when `value` is empty.
  void report(const std::optional<std::string>& value) {
    UserCommandMessage message(NETWORK_CONNECTIVITY_CHANGED);
    if (value) message.setValue("networkisconnected", *value);
    notifier.publish(message);
  }
  // Waits until the notifier has delivered everything published so far and the signals have run
  // what that queued.
  void settle() {
    // The marker is queued behind the commands published earlier, so its handler opens the latch
    // only once those were delivered.
    Latch delivered;
    const auto marker = notifier.subscribe(QUIT, [&](UserCommandMessage&) { delivered.open(); });
    notifier.publish(UserCommandMessage(QUIT));
    delivered.wait();
    // The handler refers to the latch on this stack frame, so the subscription must end before
    // settle returns.
    notifier.unsubscribe(marker);
    pool->remove(4);
    pool->remove(5);
    pool->connect(4, [this] { ++connected; });
    pool->connect(5, [this] { ++disconnected; });
  }

  EventNotifier notifier;
  std::shared_ptr<ts::ptl::BroadcastSignalPool> pool = std::make_shared<ts::ptl::BroadcastSignalPool>();
  std::atomic<int> connected{0}, disconnected{0};
};

TEST_F(NetworkFolderListenerTest, OnlyNetworkFoldersListen) {
  struct Case {
    const char* folder;
    std::uint32_t fileSystem;
    bool listens;
  };
  const Case cases[] = {
      {"//srv/share/x", kTmpfs, true},
      {"\\\\srv\\share\\x", kTmpfs, true},
      {"/mnt/nfs/up", kNfs, true},
      {"/dev/shm/up", kTmpfs, false},
  };
  // The first two folders listen although the probe answers tmpfs: their network path form is
  // enough. For the two mounted paths the probe's type decides.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    WinNetworkFolderListener listener(fileops::FilePath(c.folder), pool, answering(c.fileSystem));
    EXPECT_FALSE(listener.isListening());  // construction subscribes nothing
    listener.listen();
    EXPECT_EQ(listener.isListening(), c.listens);
    report(std::string("true"));
    settle();
    // Reading with exchange also zeroes the counter, so the next case starts from nothing.
    EXPECT_EQ(connected.exchange(0), c.listens ? 1 : 0);
    listener.stop();
    EXPECT_FALSE(listener.isListening());
    listener.stop();  // a second stop (or one of a local folder) does nothing
  }
}

TEST_F(NetworkFolderListenerTest, EveryCommandIsRelayedUntilStop) {
  WinNetworkFolderListener listener(fileops::FilePath("/mnt/nfs/up"), pool, answering(kNfs));
  listener.listen();
  listener.listen();  // still one subscription
  struct Case {
    std::vector<std::optional<std::string>> values;
    int connected, disconnected;
  };
  const Case cases[] = {
      {{std::string("true")}, 1, 0},
      {{std::string("false")}, 0, 1},
      {{std::nullopt}, 0, 1},
      {{std::string("")}, 0, 1},
      {{std::string("TRUE")}, 0, 1},  // exactly "true"
      {{std::string("true"), std::string("true")}, 2, 0},
      {{std::string("false"), std::string("true"), std::nullopt}, 1, 2},
  };
  // Repeats are not merged: false, true and a missing key give one connected and two disconnected.
  // A second subscription from the repeated listen() would double these counts.
  for (const Case& c : cases) {
    for (const auto& value : c.values) report(value);
    settle();
    EXPECT_EQ(connected.exchange(0), c.connected) << c.values.size() << " commands";
    EXPECT_EQ(disconnected.exchange(0), c.disconnected) << c.values.size() << " commands";
  }
  listener.stop();
  report(std::string("true"));
  report(std::string("false"));
  settle();
  EXPECT_EQ(connected.load(), 0);
  EXPECT_EQ(disconnected.load(), 0);
}

TEST_F(NetworkFolderListenerTest, APoolWithoutTheSignalsTakesTheCommandSilently) {
  WinNetworkFolderListener listener(fileops::FilePath("//srv/share"), pool);
  listener.listen();
  // The handlers go while the listener is still subscribed. settle() connects them again only
  // after both commands were delivered, so the counters stay at zero.
  pool->clear();
  report(std::string("true"));
  report(std::string("false"));
  settle();
  EXPECT_EQ(connected.load(), 0);
  EXPECT_EQ(disconnected.load(), 0);
}

// The listener goes out of scope without stop(), so its destruction alone has to end the
// subscription.
TEST_F(NetworkFolderListenerTest, DestroyedListenerIsNeverCalledAgain) {
  {
    WinNetworkFolderListener listener(fileops::FilePath("//srv/share"), pool);
    listener.listen();
  }
  report(std::string("true"));
  settle();
  EXPECT_EQ(connected.load(), 0);
}

}  // namespace
