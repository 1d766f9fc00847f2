// The whole pipeline of a watched upload folder on a real folder: the platform's watcher, the real
// task scheduler (with 100 ms seconds), the readiness checks and the batching, down to the callback.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "autodelivery/HotFolderGenerator.h"
#include "autodelivery/WinNetworkFolderListener.h"
#include "config/JsonConfig.h"
#include "modules/EventNotifier.h"
#include "modules/TaskScheduler.h"
#include "modules/base/ServiceContainer.h"
#include "tests/support/LineCapture.h"
#include "tests/support/PollUntil.h"
#include "tests/support/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using FileList = HotFolderGenerator::FileList;

void writeFile(const std::string& path, const std::string& text = "content") {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class HotFolderPipelineTest : public ::testing::Test {
 protected:
  HotFolderPipelineTest() : root(temp.path() + "/up") {
    fs::create_directories(root);
    config = std::make_unique<JsonConfig>(
        fileops::FilePath(configFolder.write("TessarinClient.json", R"({"file-detection-retry": 1})")));
    config->load();
    ServiceContainer::registerInstance<IJsonConfig>(config.get());
    ServiceContainer::registerInstance<IEventNotifier>(&notifier);
    logger::get_logger("AppFileEventGenerator")->set_level(logger::trace);
    logger::get_logger("FileMonitor")->set_level(logger::info);
    scheduler.start();
  }
  ~HotFolderPipelineTest() override {
    if (generator) generator->stop();
    generator.reset();
    scheduler.stop();
    ServiceContainer::clear();
  }

  void start(std::uint32_t fileSystem = 0x01021994 /* tmpfs */) {
    HotFolderGenerator::Stages stages;
    stages.tasks = &scheduler;
    stages.makeListener = [fileSystem](const fileops::FilePath& folder, const HotFolderGenerator::SignalPool& pool) {
      return std::make_shared<WinNetworkFolderListener>(
          folder, pool, [fileSystem](const std::string&) { return std::optional<std::uint32_t>(fileSystem); });
    };
    generator = std::make_unique<HotFolderGenerator>(stages);
    generator->setTransferCallback([this](FileList& batch, bool) {
      std::lock_guard<std::mutex> lock(mutex);
      for (const auto& file : batch) offered.push_back(file.getUtf8String().substr(root.size() + 1));
      return true;
    });
    generator->startMonitoring(root);
  }
  std::vector<std::string> offers() {
    std::lock_guard<std::mutex> lock(mutex);
    return offered;
  }
  bool wasOffered(const std::string& name) {
    const auto all = offers();
    return std::find(all.begin(), all.end(), name) != all.end();
  }
  void report(bool connected) {
    UserCommandMessage message(NETWORK_CONNECTIVITY_CHANGED);
    message.setBoolValue("networkisconnected", connected);
    notifier.publish(message);
  }

  LineCapture lines;
  TempFolder temp, configFolder;
  const std::string root;
  std::unique_ptr<JsonConfig> config;
  EventNotifier notifier;
  TaskScheduler scheduler{std::chrono::milliseconds(100)};
  std::unique_ptr<HotFolderGenerator> generator;
  std::mutex mutex;
  std::vector<std::string> offered;
};

TEST_F(HotFolderPipelineTest, TreeCopiedInIsOfferedExactlyOnceWithoutItsSystemFiles) {
  TempFolder staging;
  const std::vector<std::string> wanted = {"a.txt", "notes.md", "photos/1.jpg", "photos/2.jpg", "photos/raw/3.dng"};
  for (const auto& name : wanted) writeFile(staging.file(name));
  for (const std::string name : {"Thumbs.db", ".DS_Store", "photos/desktop.ini"}) writeFile(staging.file(name));
  start();
  const std::string copy = "cp -r '" + staging.path() + "/.' '" + root + "/'";
  ASSERT_EQ(std::system(copy.c_str()), 0);

  // A folder offered whole stands for the files below it that are not excluded.
  auto covered = [&] {
    std::multiset<std::string> files;
    for (const auto& name : offers()) {
      bool folder = false;
      for (const auto& file : wanted)
        if (file.compare(0, name.size() + 1, name + "/") == 0) {
          files.insert(file);
          folder = true;
        }
      if (!folder) files.insert(name);
    }
    return files;
  };
  ASSERT_TRUE(pollUntil([&] { return covered().size() >= wanted.size(); }));
  // Whatever the copy still had to bring has come before a file written after it.
  writeFile(root + "/sentinel");
  ASSERT_TRUE(pollUntil([&] { return wasOffered("sentinel"); }));
  auto files = covered();
  files.erase("sentinel");
  EXPECT_EQ(files, std::multiset<std::string>(wanted.begin(), wanted.end()));
}

TEST_F(HotFolderPipelineTest, FileHeldOpenWhileItsWriterPausesIsOfferedOnlyAfterItIsClosed) {
  start();
  const std::string path = root + "/slow.bin";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const std::string held = "File complete OS check failed.";
  for (std::size_t pause = 1; pause <= 2; ++pause) {
    ASSERT_EQ(::write(fd, "0123456789", 10), 10);
    // The writer pauses until a readiness check has found the file still held.
    ASSERT_TRUE(pollUntil([&] { return lines.countLinesContaining(held + " Will retry  " + path) >= pause; }));
  }
  EXPECT_FALSE(wasOffered("slow.bin"));
  ::close(fd);
  EXPECT_TRUE(pollUntil([&] { return wasOffered("slow.bin"); }));
}

// Links (to "/", to the folder itself, out of it) and a FIFO that appear in one window with a file:
// only the file is offered, the FIFO is named once, and nothing is walked through a link.
TEST_F(HotFolderPipelineTest, OnlyTheRegularFileOfABatchWithLinksAndAFifoIsOffered) {
  start();
  fs::create_directory_symlink("/", root + "/root-link");
  fs::create_directory_symlink(".", root + "/loop-link");
  fs::create_directory_symlink("/etc", root + "/etc-dir-link");
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0600), 0);
  writeFile(root + "/a.txt");
  ASSERT_TRUE(pollUntil([&] { return wasOffered("a.txt"); }));
  writeFile(root + "/sentinel");
  ASSERT_TRUE(pollUntil([&] { return wasOffered("sentinel"); }));
  EXPECT_EQ(offers(), (std::vector<std::string>{"a.txt", "sentinel"}));
  EXPECT_EQ(lines.countLinesContaining("Not a regular file or folder, left out of the transfer: " + root + "/pipe"), 1u);
}

// One write and one close of each of many files, the closes spread over the event window, its hand-over
// to the readiness checks, their check and their retry (a second lasts 100 ms here: the window 200 ms,
// the check 100 ms after it, the retry 100 ms after that): each file is offered exactly once.
TEST_F(HotFolderPipelineTest, EachWriteThenCloseIsOfferedExactlyOnceWhereverTheCloseLands) {
  start();
  constexpr int kFiles = 240;
  std::vector<int> fds;
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = root + "/f" + std::to_string(i);
    fds.push_back(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_GE(fds.back(), 0);
    ASSERT_EQ(::write(fds.back(), "0123456789", 10), 10);
  }
  // Every 2.5 ms one close, in an order that mixes early and late files: 0 to 600 ms after the writes.
  for (int step = 0; step < kFiles; ++step) {
    ::close(fds[(step * 97) % kFiles]);
    std::this_thread::sleep_for(std::chrono::microseconds(2500));
  }
  ASSERT_TRUE(pollUntil([&] { return offers().size() >= kFiles; }));
  writeFile(root + "/sentinel");
  ASSERT_TRUE(pollUntil([&] { return wasOffered("sentinel"); }));
  std::map<std::string, int> counts;
  for (const auto& name : offers()) ++counts[name];
  counts.erase("sentinel");
  std::vector<std::string> wrong;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i);
    if (counts[name] != 1) wrong.push_back(name + " x" + std::to_string(counts[name]));
  }
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
  EXPECT_EQ(counts.size(), static_cast<std::size_t>(kFiles));
}

TEST_F(HotFolderPipelineTest, ChangesMadeWhileTheShareWasAwayAreOfferedWhenItIsBack) {
  start(0x6969 /* NFS */);
  writeFile(root + "/before.txt");
  ASSERT_TRUE(pollUntil([&] { return wasOffered("before.txt"); }));
  report(false);
  ASSERT_TRUE(pollUntil([&] { return lines.hasLineEndingWith("Stopping file monitor for folder: " + root); }));
  writeFile(root + "/away/while-away.txt");
  report(true);
  EXPECT_TRUE(pollUntil([&] { return wasOffered("away/while-away.txt") || wasOffered("away"); }));
  EXPECT_TRUE(lines.hasLineEndingWith("Resuming file monitor for folder: " + root));
  // Watched again.
  writeFile(root + "/after.txt");
  EXPECT_TRUE(pollUntil([&] { return wasOffered("after.txt"); }));
}

}  // namespace
