// The manifest queue against the HTTPS portal stand-in: which manifests are deleted, kept and resent,
// in what order, what reaches analytics, which paths deleteManifestFile refuses, and that stop never
// waits out a period. The resend period is stepped by the test (StepQueue), never waited out.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "config/JsonConfig.h"
#include "modules/base/ServiceContainer.h"
#include "modules/base/UserCommandKeys.h"
#include "portal/ManifestQueue.h"
#include "tests/portal/InlineEventNotifier.h"
#include "tests/support/LineCapture.h"
#include "tests/support/PortalClient.h"
#include "tests/support/RecordingReporter.h"
#include "tests/support/TempFolder.h"

namespace {

const char* const kHooks = "hooks.portal.test";

struct Settings : JsonConfig {
  Settings() : JsonConfig(fileops::FilePath()) {}
  std::string getRestServer() const override { return PortalStandIn::kDomain; }
};

// A queue whose periods end when the test says so: tick() ends one wait and returns once the turn
// that followed it is done and the loop waits again. A wait ended by stop counts as ended, so that
// after a restart the next tick ends the new loop's first wait, not a wait of the earlier run.
class StepQueue : public ManifestQueue {
 public:
  using ManifestQueue::ManifestQueue;
  ~StepQueue() override { stop(); }

  void tick() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return waits_ > ticks_; });
    const int target = waits_ + 1;
    ++ticks_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return waits_ >= target || cancelled_; });
  }
  void waitUntilWaiting() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return waits_ > ticks_; });
  }

 protected:
  AsyncTimer::State waitPeriod(std::chrono::milliseconds) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waits_;
    changed_.notify_all();
    const int mine = waits_;
    changed_.wait(lock, [&] { return cancelled_ || ticks_ >= mine; });
    if (cancelled_) {
      cancelled_ = false;
      ticks_ = std::max(ticks_, mine);
      return AsyncTimer::Cancelled;
    }
    return AsyncTimer::Expired;
  }
  void cancelWait() override {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waits_ = 0;
  int ticks_ = 0;
  bool cancelled_ = false;
};

class ManifestQueueTest : public ::testing::Test {
 protected:
  ManifestQueueTest() {
    ::setenv("TESSARIN_KEY_FILE", keys.file("installation.keys").c_str(), 1);
    std::filesystem::create_directories(folder);
    logger::get_logger("ManifestQueue")->set_level(logger::trace);
  }
  ~ManifestQueueTest() override { queue.reset(); }

  ManifestQueue::Options options() {
    ManifestQueue::Options made;
    made.folder = [this] { return fileops::FilePath(folder); };
    made.period = [] { return std::chrono::hours(1); };
    made.reporter = [this] { return reporter; };
    return made;
  }

  // A manifest for /<name> on the hooks host, in the folder; its path.
  std::string manifest(const std::string& name) const {
    return keys.write("interactive/" + name,
                      R"({"manifestEndpoint":"https://hooks.portal.test/)" + name + R"(","manifestToken":""})");
  }
  void announce(const std::string& path) {
    UserCommandMessage message(NEW_MANIFEST);
    message.setValue(UserCommandKeys::MANIFEST_PATH_KEY, path);
    notifier.publish(message);
  }
  // The targets received, a client's retries of one send counted once.
  std::vector<std::string> targets() const {
    std::vector<std::string> all;
    for (const auto& exchange : portal.exchanges())
      if (all.empty() || all.back() != exchange.target) all.push_back(exchange.target);
    return all;
  }

  TempFolder keys;
  const std::string folder = keys.path() + "/interactive";
  LineCapture capture;
  Settings settings;
  InlineEventNotifier notifier;
  PortalClient client{settings};
  PortalStandIn& portal = client.portal;
  std::shared_ptr<RecordingReporter> reporter = std::make_shared<RecordingReporter>();
  std::unique_ptr<StepQueue> queue = std::make_unique<StepQueue>(options());
};

TEST_F(ManifestQueueTest, AnAnsweredManifestIsDeletedAndReported) {
  struct Case {
    int status;
    const char* action;
    const char* label;
  };
  const Case cases[] = {{200, "send-manifest-success", ""}, {500, "send-manifest-failed", "500"},
                        {204, "send-manifest-failed", "204"}};
  queue->start();
  for (const Case& c : cases) {
    const std::string name = "m" + std::to_string(c.status);
    portal.script(kHooks, "POST", "/" + name, {c.status, ""});
    const std::string path = manifest(name);
    announce(path);
    EXPECT_FALSE(std::filesystem::exists(path)) << c.status;
    ASSERT_FALSE(reporter->events().empty());
    EXPECT_EQ(reporter->events().back(), RecordedEvent::event("Tessarin App", c.action, c.label)) << c.status;
  }
  EXPECT_TRUE(queue->queued().empty());
  EXPECT_EQ(targets(), (std::vector<std::string>{"/m200", "/m500", "/m204"}));
}

TEST_F(ManifestQueueTest, UnansweredManifestsRotateOnePerPeriod) {
  for (const char* name : {"a", "b", "c"}) portal.script(kHooks, "POST", std::string("/") + name, {200, "", true});
  queue->start();
  queue->waitUntilWaiting();
  const std::string a = manifest("a");
  announce(a);
  manifest("b");
  manifest("c");
  EXPECT_TRUE(std::filesystem::exists(a));
  ASSERT_EQ(queue->queued().size(), 1u);
  EXPECT_EQ(reporter->events().back(), RecordedEvent::event("Tessarin App", "send-manifest-failed", "-1"));

  queue->stop();  // b and c are taken up at the next start, after a
  EXPECT_TRUE(queue->queued().empty());
  queue->start();
  const auto loaded = queue->queued();
  ASSERT_EQ(loaded.size(), 3u);
  std::vector<std::string> order;
  for (const auto& path : loaded) order.push_back("/" + path.getFileName());
  portal.script(kHooks, "POST", order[2], {200, ""});

  queue->tick();
  queue->tick();
  EXPECT_EQ(targets().back(), order[1]);  // nothing for the third yet
  queue->tick();
  EXPECT_EQ(targets().back(), order[2]);
  // The two failed went to the back in their order; the answered one is gone.
  const auto left = queue->queued();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ("/" + left[0].getFileName(), order[0]);
  EXPECT_EQ("/" + left[1].getFileName(), order[1]);
  EXPECT_FALSE(std::filesystem::exists(folder + order[2]));
}

TEST_F(ManifestQueueTest, FolderEntriesThatAreNoManifests) {
  std::filesystem::create_directories(folder + "/sub");
  const std::string junk = keys.write("interactive/junk.txt", "not a manifest");
  queue->start();
  ASSERT_EQ(queue->queued().size(), 1u);
  queue->tick();
  EXPECT_FALSE(std::filesystem::exists(junk));
  EXPECT_TRUE(std::filesystem::is_directory(folder + "/sub"));
  EXPECT_TRUE(capture.hasLineContaining("error loading manifest file: "));
  EXPECT_TRUE(portal.exchanges().empty());

  announce("");
  EXPECT_TRUE(capture.hasLineContaining("Cannot load manifest file: "));
  EXPECT_TRUE(std::filesystem::is_directory(folder + "/sub"));

  // A manifest whose endpoint is not https is deleted, never queued or sent.
  const std::string plain = keys.write("interactive/plain", R"({"manifestEndpoint":"http://hooks.portal.test/p"})");
  announce(plain);
  EXPECT_FALSE(std::filesystem::exists(plain));
  EXPECT_TRUE(queue->queued().empty());
  EXPECT_TRUE(portal.exchanges().empty());
}

TEST_F(ManifestQueueTest, DeleteManifestFileTakesOnlyFilesDirectlyInTheFolder) {
  queue->start();
  const std::string inside = keys.write("interactive/x.json", "{}");
  const std::string outside = keys.write("outside.json", "{}");
  std::filesystem::create_directories(folder + "/sub");
  keys.write("interactive/sub/y.json", "{}");
  ASSERT_EQ(::symlink(outside.c_str(), (folder + "/link").c_str()), 0);
  for (const std::string& path : {std::string(), folder + "/sub", folder + "/link", outside, folder + "/sub/y.json",
                                  folder + "/../outside.json", folder, folder + "/."}) {
    EXPECT_FALSE(queue->deleteManifestFile(fileops::FilePath(path))) << path;
  }
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_TRUE(std::filesystem::exists(folder + "/sub/y.json"));
  EXPECT_TRUE(std::filesystem::is_symlink(folder + "/link"));
  EXPECT_TRUE(queue->deleteManifestFile(fileops::FilePath(inside)));
  EXPECT_FALSE(std::filesystem::exists(inside));
}

TEST_F(ManifestQueueTest, StopNeverWaitsOutAPeriod) {
  // The real timer with a period of an hour: stop right after start (the thread may be re-arming).
  for (int round = 0; round < 20; ++round) {
    ManifestQueue real(options());
    const auto begun = std::chrono::steady_clock::now();
    real.start();
    real.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5)) << round;
  }
}

}  // namespace
