// The whole pipeline of a watched upload folder on a real folder: the platform's watcher, the real
// task scheduler (with 100 ms seconds), the readiness checks and the batching, down to the callback.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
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
#include "autodelivery/WinFolderEventMonitor.h"
#include "autodelivery/WinNetworkFolderListener.h"
#include "config/JsonConfig.h"
#include "modules/EventNotifier.h"
#include "modules/TaskScheduler.h"
#include "modules/base/ServiceContainer.h"
#include "tests/autodelivery/InjectedOverflow.h"
#include "tests/support/LineCapture.h"
#include "tests/support/PollUntil.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Unprivileged.h"

namespace {

namespace fs = std::filesystem;
using FileList = HotFolderGenerator::FileList;

void writeFile(const std::string& path, const std::string& text = "content") {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A writer of another user (65533 when the test runs as root) of one file, forked before anything it
// needs is made: it obeys one-byte commands on a pipe and answers each with the same byte: 'o' creates
// and opens the file (or it is opened at once, `openNow`), 'p' writes 64 KiB, 'm' writes 1 MiB, 'c'
// closes it and ends the writer.
struct OtherUserWriter {
  pid_t pid = -1;
  int commands = -1;  // this process's ends
  int answers = -1;
};

OtherUserWriter forkWriter(const std::string& path, bool openNow) {
  static const std::vector<char> bytes(1 << 20, 'x');
  int control[2], ack[2];
  if (::pipe2(control, O_CLOEXEC) != 0 || ::pipe2(ack, O_CLOEXEC) != 0) return {};
  const bool root = ::geteuid() == 0;
  const char* name = path.c_str();
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::close(control[1]);
    ::close(ack[0]);
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(65533) != 0 || ::setuid(65533) != 0)) ::_exit(3);
    const auto create = [&] { return ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); };
    int fd = openNow ? create() : -1;
    if (openNow && fd < 0) ::_exit(4);
    const auto put = [&](std::size_t size) {
      for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, bytes.data() + done, size - done);
        if (n <= 0) ::_exit(5);
        done += static_cast<std::size_t>(n);
      }
    };
    char command = 0;
    while (::read(control[0], &command, 1) == 1) {
      if (command == 'o' && (fd = create()) < 0) ::_exit(4);
      if (command == 'p') put(64 * 1024);
      if (command == 'm') put(1 << 20);
      if (command == 'c') ::close(fd);
      if (::write(ack[1], &command, 1) != 1 || command == 'c') break;
    }
    ::_exit(0);
  }
  ::close(control[0]);
  ::close(ack[1]);
  return {pid, control[1], ack[0]};
}

bool tell(int commands, int answers, char command) {
  char answer = 0;
  return ::write(commands, &command, 1) == 1 && ::read(answers, &answer, 1) == 1 && answer == command;
}

// The writer's exit status, once it ended.
int endOf(const OtherUserWriter& writer) {
  int status = 0;
  if (::waitpid(writer.pid, &status, 0) != writer.pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Lets the writer of another user reach the test's folders.
void openToOthers(const std::string& parent, const std::string& watched) {
  fs::permissions(parent, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(watched, fs::perms::all);
}

class HotFolderPipelineTest : public ::testing::Test {
 protected:
  // The watched folder: "up" in the test's own folder, or the one a parent test names (its child runs
  // as another user on the parent's folder).
  static std::string watchedFolder(const TempFolder& temp) {
    const char* given = std::getenv("TESSARIN_WATCHED_FOLDER");
    return given ? std::string(given) : temp.path() + "/up";
  }
  // The readiness checks' retry in seconds (of 100 ms): 1, or the one a parent test names.
  static std::string detectionRetry() {
    const char* given = std::getenv("TESSARIN_DETECTION_RETRY");
    return given ? std::string(given) : "1";
  }
  HotFolderPipelineTest() : root(watchedFolder(temp)) {
    fs::create_directories(root);
    config = std::make_unique<JsonConfig>(fileops::FilePath(
        configFolder.write("TessarinClient.json", R"({"file-detection-retry": )" + detectionRetry() + "}")));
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

  void start(std::uint32_t fileSystem = 0x01021994 /* tmpfs */,
             std::function<std::shared_ptr<FileMonitor>(const HotFolderGenerator::SignalPool&)> makeMonitor = {}) {
    HotFolderGenerator::Stages stages;
    stages.tasks = &scheduler;
    stages.makeMonitor = std::move(makeMonitor);
    stages.makeListener = [fileSystem](const fileops::FilePath& folder, const HotFolderGenerator::SignalPool& pool) {
      return std::make_shared<WinNetworkFolderListener>(
          folder, pool, [fileSystem](const std::string&) { return std::optional<std::uint32_t>(fileSystem); });
    };
    generator = std::make_unique<HotFolderGenerator>(stages);
    generator->setTransferCallback([this](FileList& batch, bool) {
      std::lock_guard<std::mutex> lock(mutex);
      for (const auto& file : batch) {
        const std::string text = file.getUtf8String();
        offered.push_back(text.size() > root.size() ? text.substr(root.size() + 1) : ".");  // ".": the folder itself
        std::error_code error;
        offeredSizes.push_back(fs::file_size(file.getUtf8String(), error));
      }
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
  std::vector<std::uintmax_t> offeredSizes;  // each offered file's size when it was offered

  // The end of a watcher child: once a file written last is offered, every offer before it is in, and
  // the offers with their sizes go to `results` for the parent, one "name size" line each.
  void writeOffersAfterASentinel(const std::string& results) {
    writeFile(root + "/sentinel");
    ASSERT_TRUE(pollUntil([&] { return wasOffered("sentinel"); }));
    std::ofstream out(results);
    std::lock_guard<std::mutex> lock(mutex);
    for (std::size_t i = 0; i < offered.size(); ++i) out << offered[i] << " " << offeredSizes[i] << "\n";
    out.close();
    EXPECT_TRUE(out) << "cannot write " << results;
  }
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

// A writer of another user, seen by a watcher without privileges: the open test cannot see it (no
// lease on another owner's file, no look into its /proc), so only what the monitor heard shows it is
// still writing. The watcher is this test program run again as user 65534 (WriterOfAnotherUser...Child);
// the writer is a process of user 65533 that writes 1 MiB in eight pieces, each after the watcher's
// check found the file still being written, and closes it when told. Without root both are this
// user's (and the open test sees the writer too).
TEST_F(HotFolderPipelineTest, WriterOfAnotherUserIsWaitedForByAnUnprivilegedWatcherChild) {
  const char* control = std::getenv("TESSARIN_WRITER_CONTROL");
  const char* ack = std::getenv("TESSARIN_WRITER_ACK");
  const char* results = std::getenv("TESSARIN_WATCH_RESULTS");
  if (!control || !ack || !results) GTEST_SKIP() << "runs only as the child of WriterOfAnotherUser...";
  const int toWriter = std::atoi(control), fromWriter = std::atoi(ack);
  const std::string path = root + "/shared.bin";
  start();
  const std::string stillWritten = "File still being written: " + path;
  auto tell = [&](char command) {
    char answer = 0;
    return ::write(toWriter, &command, 1) == 1 && ::read(fromWriter, &answer, 1) == 1 && answer == command;
  };
  for (std::size_t piece = 1; piece <= 8; ++piece) {
    ASSERT_TRUE(tell('w')) << "piece " << piece;
    // The writer pauses until a check has found the file still being written (or, were the writer
    // missed, until the file was offered).
    ASSERT_TRUE(pollUntil([&] { return lines.countLinesContaining(stillWritten) >= piece || wasOffered("shared.bin"); }));
    ASSERT_FALSE(wasOffered("shared.bin")) << "offered while written, after piece " << piece;
  }
  ASSERT_TRUE(tell('c'));
  ASSERT_TRUE(pollUntil([&] { return wasOffered("shared.bin"); }));
  writeOffersAfterASentinel(results);
}

TEST_F(HotFolderPipelineTest, WriterOfAnotherUserHoldsItsFileBackFromAnUnprivilegedWatcherUntilItsClose) {
  const bool root_ = ::geteuid() == 0;
  constexpr uid_t kWriter = 65533;
  fs::permissions(temp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(root, fs::perms::all);
  const std::string results = temp.path() + "/results/offers";
  fs::create_directory(temp.path() + "/results");
  fs::permissions(temp.path() + "/results", fs::perms::all);
  int control[2], ack[2];
  ASSERT_EQ(::pipe2(control, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(ack, O_CLOEXEC), 0);
  // Everything the writer needs is made before it is forked: it only calls the system after.
  static char piece[128 * 1024];
  std::fill(std::begin(piece), std::end(piece), 'x');
  const std::string path = root + "/shared.bin";
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::close(control[1]);
    ::close(ack[0]);
    if (root_ && (::setgroups(0, nullptr) != 0 || ::setgid(kWriter) != 0 || ::setuid(kWriter) != 0)) ::_exit(3);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) ::_exit(4);
    char command = 0;
    while (::read(control[0], &command, 1) == 1) {
      if (command == 'w' && ::write(fd, piece, sizeof piece) != static_cast<ssize_t>(sizeof piece)) ::_exit(5);
      if (command == 'c') ::close(fd);
      if (::write(ack[1], &command, 1) != 1 || command == 'c') break;
    }
    ::_exit(0);
  }
  ::close(control[0]);
  ::close(ack[1]);
  // The watcher's ends stay open across its exec; the writer's are closed here.
  ::fcntl(control[1], F_SETFD, 0);
  ::fcntl(ack[0], F_SETFD, 0);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
  environment.push_back("TESSARIN_WATCHED_FOLDER=" + root);
  environment.push_back("TESSARIN_WRITER_CONTROL=" + std::to_string(control[1]));
  environment.push_back("TESSARIN_WRITER_ACK=" + std::to_string(ack[0]));
  environment.push_back("TESSARIN_WATCH_RESULTS=" + results);
  const pid_t watcher = spawnUnprivileged(
      {fs::read_symlink("/proc/self/exe").string(),
       "--gtest_filter=HotFolderPipelineTest.WriterOfAnotherUserIsWaitedForByAnUnprivilegedWatcherChild"},
      &environment);
  ::close(control[1]);
  ::close(ack[0]);
  ASSERT_GT(watcher, 0);
  int watcherStatus = 0, writerStatus = 0;
  ASSERT_EQ(::waitpid(watcher, &watcherStatus, 0), watcher);
  ASSERT_EQ(::waitpid(writer, &writerStatus, 0), writer);
  EXPECT_TRUE(WIFEXITED(watcherStatus) && WEXITSTATUS(watcherStatus) == 0) << "watcher status " << watcherStatus;
  EXPECT_TRUE(WIFEXITED(writerStatus) && WEXITSTATUS(writerStatus) == 0) << "writer status " << writerStatus;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  if (root_) {
    EXPECT_EQ(st.st_uid, kWriter);
  }
  std::ifstream in(results);
  const std::string offeredText((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(offeredText, "shared.bin 1048576\nsentinel 7\n");
}

// A file written by another user across the start of the folder's pipeline and its first-time sync
// (a piece after each look of the sync) is delivered once, at its final size, whether the sync or the
// file's own close comes first; the folder's other file goes with the sync.
TEST_F(HotFolderPipelineTest, AFileWrittenAcrossTheFirstTimeSyncIsDeliveredOnce) {
  openToOthers(temp.path(), root);
  writeFile(root + "/before.txt");
  const std::string path = root + "/spanning.bin";
  OtherUserWriter writer = forkWriter(path, true);
  ASSERT_GT(writer.pid, 0);
  ASSERT_TRUE(tell(writer.commands, writer.answers, 'p'));
  start();
  generator->offerFolderWhenReady();
  const std::string waits = "Folder still being written, its first-time sync waits: " + root;
  for (std::size_t piece = 1; piece <= 4; ++piece) {
    ASSERT_TRUE(pollUntil([&] { return lines.countLinesContaining(waits) >= piece; })) << "piece " << piece;
    ASSERT_TRUE(tell(writer.commands, writer.answers, 'p'));
  }
  ASSERT_TRUE(tell(writer.commands, writer.answers, 'c'));
  EXPECT_EQ(endOf(writer), 0);
  ASSERT_TRUE(pollUntil([&] { return lines.hasLineContaining("Folder is ready for its first-time sync: " + root); }));
  ASSERT_TRUE(pollUntil([&] { return wasOffered("spanning.bin"); }));
  writeFile(root + "/sentinel");
  ASSERT_TRUE(pollUntil([&] { return wasOffered("sentinel"); }));
  std::lock_guard<std::mutex> lock(mutex);
  std::map<std::string, std::uintmax_t> sizes;
  std::map<std::string, int> counts;
  for (std::size_t i = 0; i < offered.size(); ++i) {
    ++counts[offered[i]];
    sizes[offered[i]] = offeredSizes[i];
  }
  EXPECT_EQ(counts, (std::map<std::string, int>{{"before.txt", 1}, {"sentinel", 1}, {"spanning.bin", 1}}));
  EXPECT_EQ(sizes["spanning.bin"], 5u * 64 * 1024);
}

// Files of another user's writers, seen by an unprivileged watcher (this program again as user 65534,
// ...CreatesAndWritesLater...Child), each offered once at its final size:
// - "late.bin", created after the watcher started and held open without a write until a check has
//   looked at it, then given 1 MiB and closed;
// - "lossy.bin", created, then written while the kernel's queue overflows (the monitor's read seam
//   puts an overflow in place of what it read: the second write is never heard), then written and
//   closed.
// The readiness checks' retry is out of reach of the test (an hour), so only what the monitor heard
// decides.
TEST_F(HotFolderPipelineTest, WritersOfAnotherUserThatCreateAndWriteLaterAreWaitedForChild) {
  const char* writers = std::getenv("TESSARIN_WRITERS");
  const char* results = std::getenv("TESSARIN_WATCH_RESULTS");
  if (!writers || !results) GTEST_SKIP() << "runs only as the child of WritersOfAnotherUserThatCreate...";
  int late[2] = {-1, -1}, lossy[2] = {-1, -1};
  ASSERT_EQ(std::sscanf(writers, "%d,%d,%d,%d", &late[0], &late[1], &lossy[0], &lossy[1]), 4);
  std::atomic<bool> overflowNext{false};
  WinFolderEventMonitor::Options options;
  options.watcher.read = readWithOverflowOnDemand(overflowNext);
  start(0x01021994, [&](const HotFolderGenerator::SignalPool& pool) {
    return std::make_shared<WinFolderEventMonitor>(pool, options);
  });
  const std::string latePath = root + "/late.bin", lossyPath = root + "/lossy.bin";
  // late.bin: created and held.
  ASSERT_TRUE(tell(late[0], late[1], 'o'));
  ASSERT_TRUE(pollUntil([&] {
    return lines.hasLineContaining("File still being written: " + latePath) || wasOffered("late.bin");
  }));
  EXPECT_FALSE(wasOffered("late.bin")) << "offered before its first write";
  ASSERT_TRUE(tell(late[0], late[1], 'm'));
  ASSERT_TRUE(tell(late[0], late[1], 'c'));
  ASSERT_TRUE(pollUntil([&] { return wasOffered("late.bin"); }));
  // lossy.bin: its write lost in an overflow.
  ASSERT_TRUE(tell(lossy[0], lossy[1], 'o'));
  ASSERT_TRUE(tell(lossy[0], lossy[1], 'p'));
  ASSERT_TRUE(pollUntil([&] { return lines.hasLineContaining("File still being written: " + lossyPath); }));
  overflowNext = true;
  ASSERT_TRUE(tell(lossy[0], lossy[1], 'p'));
  ASSERT_TRUE(pollUntil([&] {
    return lines.hasLineContaining("File may still be written (changes were lost): " + lossyPath) || wasOffered("lossy.bin");
  }));
  EXPECT_FALSE(wasOffered("lossy.bin")) << "offered after the overflow, before its close";
  ASSERT_TRUE(tell(lossy[0], lossy[1], 'p'));
  ASSERT_TRUE(tell(lossy[0], lossy[1], 'c'));
  ASSERT_TRUE(pollUntil([&] { return wasOffered("lossy.bin"); }));
  writeOffersAfterASentinel(results);
}

TEST_F(HotFolderPipelineTest, WritersOfAnotherUserThatCreateAndWriteLaterAreWaitedFor) {
  openToOthers(temp.path(), root);
  const std::string results = temp.path() + "/results/offers";
  fs::create_directory(temp.path() + "/results");
  fs::permissions(temp.path() + "/results", fs::perms::all);
  OtherUserWriter late = forkWriter(root + "/late.bin", false);
  OtherUserWriter lossy = forkWriter(root + "/lossy.bin", false);
  ASSERT_GT(late.pid, 0);
  ASSERT_GT(lossy.pid, 0);
  // The watcher's ends stay open across its exec.
  for (int fd : {late.commands, late.answers, lossy.commands, lossy.answers}) ::fcntl(fd, F_SETFD, 0);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
  environment.push_back("TESSARIN_WATCHED_FOLDER=" + root);
  environment.push_back("TESSARIN_DETECTION_RETRY=36000");
  environment.push_back("TESSARIN_WRITERS=" + std::to_string(late.commands) + "," + std::to_string(late.answers) + "," +
                        std::to_string(lossy.commands) + "," + std::to_string(lossy.answers));
  environment.push_back("TESSARIN_WATCH_RESULTS=" + results);
  const pid_t watcher = spawnUnprivileged(
      {fs::read_symlink("/proc/self/exe").string(),
       "--gtest_filter=HotFolderPipelineTest.WritersOfAnotherUserThatCreateAndWriteLaterAreWaitedForChild"},
      &environment);
  for (int fd : {late.commands, late.answers, lossy.commands, lossy.answers}) ::close(fd);
  ASSERT_GT(watcher, 0);
  int watcherStatus = 0;
  ASSERT_EQ(::waitpid(watcher, &watcherStatus, 0), watcher);
  EXPECT_TRUE(WIFEXITED(watcherStatus) && WEXITSTATUS(watcherStatus) == 0) << "watcher status " << watcherStatus;
  EXPECT_EQ(endOf(late), 0);
  EXPECT_EQ(endOf(lossy), 0);
  std::ifstream in(results);
  const std::string offeredText((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(offeredText, "late.bin 1048576\nlossy.bin 196608\nsentinel 7\n");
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
