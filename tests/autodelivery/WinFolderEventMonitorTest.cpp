/*
 * Runs WinFolderEventMonitor against real folders in a temporary directory and checks the lists it
 * broadcasts, the lines it logs and the threads it leaves. The monitor broadcasts on signal 1 of a
 * pool, a recorder stores the lists as pairs of path and code, and the tests poll that recorder
 * until an expected pair appears. In the pairs checked here, code 1 is an added entry, 2 a removed
 * one, 3 a modified one, 4 and 5 the old and new name of a rename, and 0 on the watched folder
 * itself an overflow. Where timing matters, a test replaces the watcher's read function and holds
 * it on a latch, so that several changes are made before the monitor reads them. To show that
 * something is not reported, a test first makes the changes, then waits for a later sentinel file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "autodelivery/BroadcastSignalPool.h"
#include "autodelivery/FileActivity.h"
#include "autodelivery/FileEvent.h"
#include "autodelivery/WinFolderEventMonitor.h"
#include "logging/LogText.h"
#include "logging/Logger.h"
#include "tests/autodelivery/InjectedOverflow.h"
#include "tests/support/Latch.h"
#include "tests/support/LineCapture.h"
#include "tests/support/PollUntil.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Unprivileged.h"

namespace {

namespace fs = std::filesystem;

using Event = std::pair<std::string, std::uint32_t>;  // full path, code
using List = std::vector<Event>;

// Counts the threads of this process, since Linux lists one entry per thread in /proc/self/task.
// Tests compare the value before and after a start or stop, so other threads must not come or go
// in between.
std::size_t threadCount() {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

void writeFile(const std::string& path, const std::string& text = "data") {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Waits until the coarse clock that file times come from is past the change time of `path`, so that
// every read from now on is later than it.
bool waitUntilClockPasses(const std::string& path) {
  struct stat status;
  // A path that cannot be read gives false at once instead of a wait; callers assert on the
  // result.
  if (::stat(path.c_str(), &status) != 0) return false;
  return pollUntil([&] {
    timespec now;
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    // Strictly later is required: a file changed within the same clock tick as a read has an equal
    // time and could not be told apart from one changed after it.
    return now.tv_sec > status.st_ctim.tv_sec ||
           (now.tv_sec == status.st_ctim.tv_sec && now.tv_nsec > status.st_ctim.tv_nsec);
  });
}

// The lists broadcast on signal 1, as paths and codes.
class ListRecorder {
 public:
  // Converts the events before taking the lock, so the mutex is held only for the push. Keeping
  // whole lists, not single events, lets tests check what was broadcast together.
  void add(const FileEventList& events) {
    List list;
    for (const auto& event : events) list.emplace_back(event.path.getUtf8String(), event.code);
    std::lock_guard<std::mutex> lock(mutex_);
    lists_.push_back(std::move(list));
  }
  std::vector<List> lists() const {
    // Returns a copy made under the lock, so a test can walk the result while further lists are
    // being added.
    std::lock_guard<std::mutex> lock(mutex_);
    return lists_;
  }
  // Joins the lists in the order they arrived, so the order of events is kept but the borders
  // between broadcasts are lost; use lists() where those matter.
  List events() const {
    List all;
    for (const auto& list : lists()) all.insert(all.end(), list.begin(), list.end());
    return all;
  }
  bool has(const Event& event) const {
    const auto all = events();
    return std::find(all.begin(), all.end(), event) != all.end();
  }
  // Looks at the whole record since the fixture was built, so an event that came earlier satisfies
  // it at once. A test that waits for something new needs a path and code not seen before.
  bool waitFor(const Event& event) const {
    return pollUntil([&] { return has(event); });
  }
  // The codes of one exact path in order of arrival. Its size serves as a progress mark: a test
  // can wait for size 2 before it makes the third change.
  std::vector<std::uint32_t> codesOf(const std::string& path) const {
    std::vector<std::uint32_t> codes;
    for (const auto& event : events())
      if (event.first == path) codes.push_back(event.second);
    return codes;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<List> lists_;
};

// Gives each test a folder to watch, a pool connected to the recorder, captured log lines and a
// monitor that is not yet started. Tests that need other options replace the monitor through
// makeMonitor before they start it.
class WinFolderEventMonitorTest : public ::testing::Test {
 protected:
  WinFolderEventMonitorTest() : root(temp.path() + "/watched") {
    fs::create_directories(root);
    log->set_level(logger::trace);  // the per-event trace lines run too
    pool->connect(1, [this](const FileEventList& events) { recorder.add(events); });
  }
  ~WinFolderEventMonitorTest() override {
    // The monitor goes first, so that nothing is broadcasting any more when the pool's
    // connections, whose callback uses the recorder, are cleared.
    monitor.reset();
    pool->clear();
    log->set_level(logger::error);
  }

  void makeMonitor(WinFolderEventMonitor::Options options) {
    // The new monitor is built before the assignment destroys the previous one. Both use the same
    // pool, so what either reports ends up in the one recorder.
    monitor = std::make_unique<WinFolderEventMonitor>(pool, std::move(options));
  }
  // Writes a file in the root and waits for its event: everything changed before has been read.
  void settle(const std::string& name = "sentinel") {
    // The counter makes each name new: sentinel0, then sentinel1. With a repeated name waitFor
    // would find the earlier event and return before the latest changes were read.
    const std::string path = root + "/" + name + std::to_string(settled++);
    writeFile(path);
    ASSERT_TRUE(recorder.waitFor({path, 1}));
  }
  // Collects the delays the monitor logs before it tries a lost folder again, in order. They are
  // read back from the text, so a change of that log message makes the list empty and the tests
  // that wait on it fail.
  std::vector<long> retryDelays() const {
    std::vector<long> delays;
    const std::string mark = "Read directory error. Watching the folder again in ";
    for (const auto& line : lines.lines()) {
      const auto at = line.find(mark);
      // stol takes the digits right after the mark and ignores whatever follows them on the line.
      if (at != std::string::npos) delays.push_back(std::stol(line.substr(at + mark.size())));
    }
    return delays;
  }

  // Members are built in the order they stand here: root needs temp, and monitor needs pool. They
  // are destroyed in reverse, so the captured lines outlast the monitor.
  LineCapture lines;
  TempFolder temp;
  const std::string root;
  std::shared_ptr<logger::logger> log = logger::get_logger("FileMonitor");
  std::shared_ptr<ts::ptl::BroadcastSignalPool> pool = std::make_shared<ts::ptl::BroadcastSignalPool>();
  ListRecorder recorder;
  std::unique_ptr<WinFolderEventMonitor> monitor = std::make_unique<WinFolderEventMonitor>(pool);
  int settled = 0;
};

TEST_F(WinFolderEventMonitorTest, FileInASubfolderIsReportedByItsJoinedPath) {
  // The subfolders exist before the start, so this checks that the start itself watches the tree
  // at depth. The event carries the full path, while the log line shows the path relative to the
  // watched folder.
  fs::create_directories(root + "/sub/deeper");
  ASSERT_TRUE(monitor->start(root));
  EXPECT_TRUE(lines.hasLineEndingWith("Starting file monitor for folder: " + root));
  writeFile(root + "/sub/deeper/a.txt");
  EXPECT_TRUE(recorder.waitFor({root + "/sub/deeper/a.txt", 1}));
  EXPECT_TRUE(lines.hasLineEndingWith("action: 1, path: sub/deeper/a.txt"));
}

TEST_F(WinFolderEventMonitorTest, FolderGivenAsALinkIsWatchedThroughIt) {
  const std::string link = temp.path() + "/link-to-watched";
  fs::create_directory_symlink(root, link);
  fs::create_directories(root + "/sub");
  ASSERT_TRUE(monitor->start(link));
  writeFile(root + "/sub/a.txt");
  // Events use the path given to start, not the folder the link leads to, so a caller can match
  // them against the name it knows.
  EXPECT_TRUE(recorder.waitFor({link + "/sub/a.txt", 1}));
}

TEST_F(WinFolderEventMonitorTest, RenameIsOneListWithTheOldNameThenTheNewName) {
  writeFile(root + "/before.txt");
  fs::create_directories(root + "/folder");
  ASSERT_TRUE(monitor->start(root));
  fs::rename(root + "/before.txt", root + "/after.txt");
  fs::rename(root + "/folder", root + "/renamed");
  // The folder was renamed last, so once its new name is seen the earlier rename of the file has
  // been read as well.
  ASSERT_TRUE(recorder.waitFor({root + "/renamed", 5}));
  auto listWith = [&](const Event& event) {
    for (const auto& list : recorder.lists())
      if (std::find(list.begin(), list.end(), event) != list.end()) return list;
    // With an empty list the search below returns its end, which equals its begin, so the
    // ASSERT_NE stops the test before the entry in front of it is read. The same check catches a
    // new name that comes first in its list.
    return List();
  };
  const List file = listWith({root + "/after.txt", 5});
  const auto newName = std::find(file.begin(), file.end(), Event{root + "/after.txt", 5});
  ASSERT_NE(newName, file.begin());
  EXPECT_EQ(*(newName - 1), (Event{root + "/before.txt", 4}));
  const List folder = listWith({root + "/renamed", 5});
  const auto folderNew = std::find(folder.begin(), folder.end(), Event{root + "/renamed", 5});
  ASSERT_NE(folderNew, folder.begin());
  EXPECT_EQ(*(folderNew - 1), (Event{root + "/folder", 4}));
  // The renamed folder is still watched, under its new name.
  writeFile(root + "/renamed/inside.txt");
  EXPECT_TRUE(recorder.waitFor({root + "/renamed/inside.txt", 1}));
}

TEST_F(WinFolderEventMonitorTest, FileWrittenInStepsIsAddedThenModifiedUpToItsClose) {
  ASSERT_TRUE(monitor->start(root));
  const std::string path = root + "/steps.bin";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // The descriptor stays open, so the creation alone must yield the first code. Waiting for it
  // also keeps the first write in a separate read.
  ASSERT_TRUE(pollUntil([&] { return recorder.codesOf(path).size() == 1; }));
  for (std::size_t step = 1; step <= 2; ++step) {
    ASSERT_EQ(::write(fd, "abc", 3), 3);
    // Each write is read before the next, so the kernel cannot merge them.
    ASSERT_TRUE(pollUntil([&] { return recorder.codesOf(path).size() == 1 + step; }));
  }
  ::close(fd);
  // The close after writing is reported as one more modification, which makes four codes: one for
  // the creation, two for the writes, one for the close.
  ASSERT_TRUE(pollUntil([&] { return recorder.codesOf(path).size() == 4; }));
  // A sentinel made after the close lets a surplus fifth code arrive before the exact comparison.
  settle();
  EXPECT_EQ(recorder.codesOf(path), (std::vector<std::uint32_t>{1, 3, 3, 3}));
}

TEST_F(WinFolderEventMonitorTest, RemovedFileAndFolderAreCode2) {
  writeFile(root + "/gone.txt");
  fs::create_directories(root + "/gone-folder");
  ASSERT_TRUE(monitor->start(root));
  fs::remove(root + "/gone.txt");
  fs::remove(root + "/gone-folder");
  EXPECT_TRUE(recorder.waitFor({root + "/gone.txt", 2}));
  EXPECT_TRUE(recorder.waitFor({root + "/gone-folder", 2}));
}

TEST_F(WinFolderEventMonitorTest, FolderThatAppearsIsWatchedAndWhatIsAlreadyInsideIsReported) {
  ASSERT_TRUE(monitor->start(root));
  // A file created right after its folder may come before the folder's watch: the scan reports it.
  for (int n = 0; n < 20; ++n) {
    const std::string folder = root + "/new" + std::to_string(n);
    fs::create_directory(folder);
    writeFile(folder + "/first.txt");
  }
  // A tree moved in from outside: every entry in it, and its folders watched.
  fs::create_directories(temp.path() + "/outside/tree/deep");
  writeFile(temp.path() + "/outside/tree/deep/file.txt");
  // A move within one file system is a single step, so the kernel reports only the top folder, as
  // code 5 without an old name. The entries below it can come only from the monitor's scan, which
  // is why they are expected with code 1.
  fs::rename(temp.path() + "/outside/tree", root + "/tree");
  for (int n = 0; n < 20; ++n) {
    const std::string folder = root + "/new" + std::to_string(n);
    EXPECT_TRUE(recorder.waitFor({folder, 1}));
    EXPECT_TRUE(recorder.waitFor({folder + "/first.txt", 1})) << folder;
  }
  EXPECT_TRUE(recorder.waitFor({root + "/tree", 5}));
  EXPECT_TRUE(recorder.waitFor({root + "/tree/deep", 1}));
  EXPECT_TRUE(recorder.waitFor({root + "/tree/deep/file.txt", 1}));
  // Writes into folders that did not exist at the start prove that they are watched now, and were
  // not merely scanned once.
  writeFile(root + "/new7/later.txt");
  writeFile(root + "/tree/deep/later.txt");
  EXPECT_TRUE(recorder.waitFor({root + "/new7/later.txt", 1}));
  EXPECT_TRUE(recorder.waitFor({root + "/tree/deep/later.txt", 1}));
}

TEST_F(WinFolderEventMonitorTest, NothingOutsideTheFolderIsWatched) {
  const std::string outside = temp.path() + "/outside";
  fs::create_directories(outside + "/inner");
  // One link stands before the start and one is made later, because the first scan and the
  // handling of new entries must both leave links unfollowed. The later link itself is still
  // reported as an added entry.
  fs::create_directory_symlink(outside, root + "/link");
  fs::create_directories(root + "/leaving/below");
  ASSERT_TRUE(monitor->start(root));
  fs::create_directory_symlink(outside, root + "/link-made-later");
  ASSERT_TRUE(recorder.waitFor({root + "/link-made-later", 1}));
  fs::rename(root + "/leaving", temp.path() + "/left");
  // Moving out of the tree gives only the old name, code 4. The wait ensures that the monitor has
  // read the departure before files are written in the moved folder, whose watches would otherwise
  // still report them.
  ASSERT_TRUE(recorder.waitFor({root + "/leaving", 4}));

  writeFile(outside + "/through-link.txt");
  writeFile(outside + "/inner/through-link.txt");
  writeFile(temp.path() + "/left/moved-out.txt");
  writeFile(temp.path() + "/left/below/moved-out.txt");
  // The forbidden writes come before this sentinel, so once its event is seen, an event for one of
  // them would already be in the record.
  settle();
  for (const auto& event : recorder.events()) {
    EXPECT_EQ(event.first.find("through-link"), std::string::npos) << event.first;
    EXPECT_EQ(event.first.find("moved-out"), std::string::npos) << event.first;
  }
}

// The monitor reads a folder's changes after the folder was replaced by a link to a tree outside with
// the same subfolder: the subfolder made in the folder is neither listed nor watched through the link.
TEST_F(WinFolderEventMonitorTest, FolderReplacedByALinkBeforeItsChangesAreReadIsNotEnteredThroughIt) {
  const std::string outside = temp.path() + "/outside";
  fs::create_directories(outside + "/sub");
  writeFile(outside + "/sub/secret.txt");
  fs::create_directories(root + "/replaced");
  std::atomic<bool> held{false};
  Latch changesMade;
  WinFolderEventMonitor::Options options;
  options.watcher.read = [&](int fd, void* buffer, std::size_t size) -> long {
    // The exchange lets just one read wait: the first that begins after held is set. Later reads
    // go straight to the kernel.
    if (held.exchange(false)) changesMade.wait();
    return ::read(fd, buffer, size);
  };
  makeMonitor(options);
  ASSERT_TRUE(monitor->start(root));
  settle();

  held = true;
  // The order matters: the creation is recorded by the kernel first, then the folder is emptied
  // and replaced by the link. When the held read goes on, the path replaced/sub leads to the
  // outside folder, and a monitor that trusted the path would list secret.txt.
  fs::create_directory(root + "/replaced/sub");  // its change is read only after the replacement
  fs::remove_all(root + "/replaced");
  fs::create_directory_symlink(outside, root + "/replaced");
  changesMade.open();
  ASSERT_TRUE(recorder.waitFor({root + "/replaced", 1}));
  settle();
  writeFile(outside + "/sub/later.txt");
  writeFile(outside + "/later.txt");
  settle();
  // The creation did happen inside the folder, so it is still reported by its name; only what lies
  // behind the link must be absent.
  EXPECT_TRUE(recorder.has({root + "/replaced/sub", 1}));
  for (const auto& event : recorder.events()) {
    EXPECT_EQ(event.first.find("secret"), std::string::npos) << event.first;
    EXPECT_EQ(event.first.find("later"), std::string::npos) << event.first;
  }
}

// A name may start with a backslash (a plain character here): it is a name in the folder, not a path
// of its own glued to the folder's.
TEST_F(WinFolderEventMonitorTest, NameStartingWithABackslashIsReportedInsideTheFolder) {
  fs::create_directories(root + "/sub");
  ASSERT_TRUE(monitor->start(root));
  writeFile(root + "/\\lead");
  writeFile(root + "/sub/\\inner");
  EXPECT_TRUE(recorder.waitFor({root + "/\\lead", 1}));
  EXPECT_TRUE(recorder.waitFor({root + "/sub/\\inner", 1}));
  settle();
  // Compares the start of each path with the root and its slash, so a path that began anew at the
  // backslash would fail here.
  for (const auto& event : recorder.events()) EXPECT_EQ(event.first.compare(0, root.size() + 1, root + "/"), 0) << event.first;
}

// Names on disk are anyone's texts: each log line stays one line, the folder and the names escaped.
TEST_F(WinFolderEventMonitorTest, LogLinesShowTheFolderAndTheNamesEscaped) {
  const std::string folder = temp.path() + "/line\nbreak\x7f";
  fs::create_directories(folder);
  ASSERT_TRUE(monitor->start(folder));
  // Carriage return, line feed and escape in a name could otherwise split a log line or control a
  // terminal. The event still has to carry the name unchanged, since receivers open the file by
  // it.
  const std::string name = "name\r\nFileMonitor forged\x1b";
  writeFile(folder + "/" + name);
  ASSERT_TRUE(recorder.waitFor({folder + "/" + name, 1}));
  monitor->stop();
  EXPECT_TRUE(lines.hasLineEndingWith("Starting file monitor for folder: " + logger::escaped(folder)));
  EXPECT_TRUE(lines.hasLineEndingWith("action: 1, path: name\\r\\nFileMonitor forged\\x1B"));
  EXPECT_TRUE(lines.hasLineEndingWith("Stopping file monitor for folder: " + logger::escaped(folder)));
  // The cast matters where char is signed: a byte of 0x80 or more would be negative and fail the
  // comparison with 0x20, although it is no control character.
  for (const auto& line : lines.lines())
    for (const char c : line) EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) << logger::escaped(line);
}

TEST_F(WinFolderEventMonitorTest, StartThatCannotWatchTheFolderFailsWithoutAThread) {
  const std::string missing = root + "/missing";
  // A folder that does not exist and an empty path must fail alike, with system error 2 (ENOENT)
  // and the same two log lines. Unlike resume, start does not go on trying.
  for (const std::string& folder : {missing, std::string()}) {
    SCOPED_TRACE("folder '" + folder + "'");
    lines.clear();
    const std::size_t threads = threadCount();
    EXPECT_FALSE(monitor->start(folder));
    EXPECT_FALSE(monitor->isRunning());
    EXPECT_EQ(threadCount(), threads);
    EXPECT_TRUE(lines.hasLineEndingWith("CreateFile error : 2"));
    EXPECT_TRUE(lines.hasLineEndingWith("Could not start event monitor for hot folder: " + folder +
                                        ", error:cannot create handle for hotfolder directory"));
    lines.clear();
    // Stopping after a failed start is allowed and writes one line, which still names the folder
    // of that attempt.
    monitor->stop();
    ASSERT_EQ(lines.lines().size(), 1u);
    EXPECT_TRUE(lines.hasLineEndingWith("Stopping file monitor for folder: " + folder));
  }
}

TEST_F(WinFolderEventMonitorTest, StopOfAMonitorNeverStartedWritesOnlyItsLine) {
  monitor->stop();
  ASSERT_EQ(lines.lines().size(), 1u);
  EXPECT_TRUE(lines.hasLineEndingWith("Stopping file monitor for folder: "));
}

TEST_F(WinFolderEventMonitorTest, FolderThatGoesAwayIsWatchedAgainWhenItComesBack) {
  // Deleting the folder and moving it away reach the watcher as different kernel events. Both must
  // end in the same error line and the same series of retries.
  const std::function<void()> ways[] = {
      [&] { fs::remove_all(root); },
      [&] { fs::rename(root, temp.path() + "/moved-away"); },
  };
  for (const auto& loseTheFolder : ways) {
    WinFolderEventMonitor::Options options;
    options.firstRetryDelay = std::chrono::milliseconds(1);
    options.longestRetryDelay = std::chrono::milliseconds(8);
    makeMonitor(options);
    lines.clear();
    ASSERT_TRUE(monitor->start(root));
    loseTheFolder();
    ASSERT_TRUE(pollUntil([&] { return lines.hasLineEndingWith("ReadChange:2"); }));
    // Waits for six failed tries while the folder is still gone, enough to show the delay doubling
    // from 1 and then staying at the limit of 8: 1, 2, 4, 8, 8, 8.
    ASSERT_TRUE(pollUntil([&] { return retryDelays().size() >= 6; }));
    EXPECT_TRUE(lines.hasLineEndingWith("CreateFile error : 2"));
    const auto delays = retryDelays();
    EXPECT_EQ(std::vector<long>(delays.begin(), delays.begin() + 6), (std::vector<long>{1, 2, 4, 8, 8, 8}));

    fs::create_directories(root + "/sub");
    writeFile(root + "/sub/back.txt");
    EXPECT_TRUE(recorder.waitFor({root + "/sub/back.txt", 1}));  // the scan of the folder that came back
    writeFile(root + "/sub/after.txt");
    EXPECT_TRUE(recorder.waitFor({root + "/sub/after.txt", 1}));  // watched again
    monitor->stop();
    fs::remove_all(temp.path() + "/moved-away");
  }
}

TEST_F(WinFolderEventMonitorTest, StopEndsARetryWaitAtOnce) {
  WinFolderEventMonitor::Options options;
  // With an hour for both delays the wait cannot run out during the test, so a quick return from
  // stop must come from the wait being interrupted.
  options.firstRetryDelay = options.longestRetryDelay = std::chrono::hours(1);
  makeMonitor(options);
  ASSERT_TRUE(monitor->start(root));
  fs::remove_all(root);
  // One logged delay means the monitor has found the folder missing and is at its first wait.
  ASSERT_TRUE(pollUntil([&] { return retryDelays().size() == 1; }));
  monitor->stop();  // would wait out the hour if the wait ignored the exit key
  EXPECT_FALSE(monitor->isRunning());
  EXPECT_TRUE(lines.hasLineEndingWith("WinFile Monitor IOCP thread is about to exit"));
}

// The kernel's queue overflows: its records are lost, and the monitor reports an overflow, then every
// entry changed since its last completed read.
TEST_F(WinFolderEventMonitorTest, OverflowIsReportedWithEveryEntryChangedSinceTheLastCompletedRead) {
  writeFile(root + "/old.txt");
  fs::create_directories(root + "/sub");
  // The file times come from the coarse clock: let it move on, so that "old" is older than any read.
  ASSERT_TRUE(waitUntilClockPasses(root + "/sub"));

  std::atomic<bool> armed{false};
  Latch changesMade;
  WinFolderEventMonitor::Options options;
  // No slack is allowed here because old.txt is only moments older than the first read; together
  // with the clock wait above this keeps it clearly on the unchanged side.
  options.watcher.timestampSlack = std::chrono::nanoseconds(0);
  options.watcher.read = [&](int fd, void* buffer, std::size_t size) -> long {
    // Reads pass through until the test arms the hook. The exchange disarms it again, so one read
    // is replaced and later ones see the real queue.
    if (!armed.exchange(false)) return ::read(fd, buffer, size);
    changesMade.wait();
    // Takes the real records out of the queue and discards them, so the changes can be learned
    // only by a rescan. The loop ends when a read yields nothing more, which relies on a
    // descriptor that does not block.
    while (::read(fd, buffer, size) > 0) {  // the kernel dropped them
    }
    // Builds the record the kernel itself sends on an overflow: watch descriptor -1 and the
    // overflow flag. The zeroed length says that no name follows, so the header alone is a
    // complete record.
    inotify_event overflow{};
    overflow.wd = -1;
    overflow.mask = IN_Q_OVERFLOW;
    std::memcpy(buffer, &overflow, sizeof overflow);
    return sizeof overflow;
  };
  makeMonitor(options);
  ASSERT_TRUE(monitor->start(root));
  settle();

  // Arming comes before the changes and opening the latch after them, so the replaced read finds
  // the changes made and drops their records.
  armed = true;
  writeFile(root + "/new.txt");
  writeFile(root + "/sub/new.txt");
  fs::create_directories(root + "/made");
  writeFile(root + "/made/inside.txt");
  changesMade.open();

  ASSERT_TRUE(pollUntil([&] {
    // The overflow must be the first entry of its list, on the watched folder itself with code 0,
    // so that a receiver learns of the loss before it sees the entries found by the rescan.
    for (const auto& list : recorder.lists())
      if (!list.empty() && list.front() == Event{root, 0}) return true;
    return false;
  }));
  List overflowList;
  for (const auto& list : recorder.lists())
    if (!list.empty() && list.front() == Event{root, 0}) overflowList = list;
  for (const std::string name : {"/new.txt", "/sub/new.txt", "/made", "/made/inside.txt"})
    EXPECT_NE(std::find(overflowList.begin(), overflowList.end(), Event{root + name, 1}), overflowList.end()) << name;
  EXPECT_EQ(std::count(overflowList.begin(), overflowList.end(), Event{root + "/old.txt", 1}), 0);
  // After the overflow entry, the list may hold only added entries: a rescan sees what exists now
  // and cannot tell a creation from a modification.
  for (std::size_t i = 1; i < overflowList.size(); ++i) EXPECT_EQ(overflowList[i].second, 1u);

  // The rescan watched the folder whose creation was lost.
  writeFile(root + "/made/later.txt");
  EXPECT_TRUE(recorder.waitFor({root + "/made/later.txt", 1}));
}

// What the monitor notes of a file by the way it appeared: a creation holds it as being written until
// its close-after-write (whoever writes it, and however long before the first write); a move in, or
// a file that a moved-in folder's scan finds, is not held; after a loss the held file, found by the
// rescan, is uncertain.
TEST_F(WinFolderEventMonitorTest, HowAFileAppearedDecidesWhetherItIsHeldAsBeingWritten) {
  std::atomic<bool> overflowNext{false};
  WinFolderEventMonitor::Options options;
  options.watcher.read = readWithOverflowOnDemand(overflowNext);
  makeMonitor(options);
  ASSERT_TRUE(monitor->start(root));
  settle();
  // Asks the monitor's shared activity record, which is keyed by the wide form of the full path.
  const auto written = [&](const std::string& name) {
    return monitor->activity()->isBeingWritten(fileops::FilePath(root + "/" + name).getWideString());
  };
  // The descriptor stays open over the moves below, so the file remains held until the close
  // further down.
  const int created = ::open((root + "/created.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(created, 0);
  ASSERT_TRUE(recorder.waitFor({root + "/created.bin", 1}));
  EXPECT_TRUE(written("created.bin")) << "created, nothing written yet";

  fs::create_directories(temp.path() + "/outside/tree");
  writeFile(temp.path() + "/outside/moved.bin");
  writeFile(temp.path() + "/outside/tree/inner.bin");
  // A file moved in was finished elsewhere and no close will follow for it. If it were held,
  // nothing would release it.
  fs::rename(temp.path() + "/outside/moved.bin", root + "/moved.bin");
  fs::rename(temp.path() + "/outside/tree", root + "/tree");
  ASSERT_TRUE(recorder.waitFor({root + "/moved.bin", 5}));
  ASSERT_TRUE(recorder.waitFor({root + "/tree/inner.bin", 1}));
  EXPECT_FALSE(written("moved.bin"));
  EXPECT_FALSE(written("tree/inner.bin"));

  ASSERT_EQ(::close(created), 0);
  // Polls because the release happens only when the monitor reads the close event, some time after
  // close returns.
  EXPECT_TRUE(pollUntil([&] { return !written("created.bin"); })) << "closed after writing";

  const int held = ::open((root + "/lossy.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::write(held, "a", 1), 1);
  // The first write must be read before the overflow is armed; otherwise it could be lost with the
  // second one and code 3 would not arrive.
  ASSERT_TRUE(recorder.waitFor({root + "/lossy.bin", 3}));
  overflowNext = true;
  ASSERT_EQ(::write(held, "b", 1), 1);  // its change is lost
  ASSERT_TRUE(recorder.waitFor({root, 0}));
  // The descriptor is still open, but after the loss the monitor cannot know whether a close was
  // among the dropped records, so the file counts as uncertain.
  EXPECT_TRUE(monitor->activity()->isUncertain(fileops::FilePath(root + "/lossy.bin").getWideString()));
  ::close(held);
}

TEST_F(WinFolderEventMonitorTest, SecondStartLeavesOneThreadAndAnotherFolderMovesTheMonitor) {
  const std::size_t threads = threadCount();
  ASSERT_TRUE(monitor->start(root));
  // A repeated start on the same folder succeeds and changes nothing, hence one additional thread
  // and not two.
  ASSERT_TRUE(monitor->start(root));
  EXPECT_EQ(threadCount(), threads + 1);
  writeFile(root + "/once.txt");
  settle();
  const auto codes = recorder.codesOf(root + "/once.txt");
  ASSERT_FALSE(codes.empty());
  // Only code 1 is counted, because writing the file gives modifications as well. A second watcher
  // on the same pool would make this 2.
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 1u), 1);  // one monitor reported it

  const std::string other = temp.path() + "/other";
  fs::create_directories(other);
  ASSERT_TRUE(monitor->start(other));
  EXPECT_EQ(threadCount(), threads + 1);
  // Written before the file in the new folder, so a watch left on the old folder would have had
  // its chance to report by the time the later event arrives.
  writeFile(root + "/not-watched.txt");
  writeFile(other + "/watched.txt");
  EXPECT_TRUE(recorder.waitFor({other + "/watched.txt", 1}));
  EXPECT_TRUE(recorder.codesOf(root + "/not-watched.txt").empty());
  monitor->stop();
  EXPECT_EQ(threadCount(), threads);
}

TEST_F(WinFolderEventMonitorTest, StartsAndStopsFromTwoThreadsNeverInterleave) {
  // Both threads ignore the results, since either call may come last. The start after the joins
  // brings the monitor to a known state, and the count then reveals a thread left behind by an
  // interleaved pair.
  const std::size_t threads = threadCount();
  std::thread starter([&] {
    for (int n = 0; n < 100; ++n) monitor->start(root);
  });
  std::thread stopper([&] {
    for (int n = 0; n < 100; ++n) monitor->stop();
  });
  starter.join();
  stopper.join();
  ASSERT_TRUE(monitor->start(root));
  EXPECT_EQ(threadCount(), threads + 1);
  settle();
  monitor->stop();
  EXPECT_EQ(threadCount(), threads);
}

// A network folder's monitor is stopped while the share is away: resume reports what changed meanwhile.
TEST_F(WinFolderEventMonitorTest, ResumeReportsWhatChangedWhileStoppedAndWatchesAgain) {
  writeFile(root + "/old.txt");
  fs::create_directories(root + "/keep");
  ASSERT_TRUE(waitUntilClockPasses(root + "/keep"));
  WinFolderEventMonitor::Options options;
  options.watcher.timestampSlack = std::chrono::nanoseconds(0);
  makeMonitor(options);
  ASSERT_TRUE(monitor->start(root));
  // The sentinel proves that a read was completed after old.txt was made. Changes are measured
  // from that point, so old.txt must not appear after the resume.
  settle();
  monitor->stop();

  writeFile(root + "/new.txt");
  fs::create_directories(root + "/made");
  writeFile(root + "/made/inside.txt");
  writeFile(root + "/keep/changed.txt");
  // Remembers how many lists came before the resume, so that the check for old.txt looks only at
  // later ones.
  const std::size_t before = recorder.lists().size();
  lines.clear();
  ASSERT_TRUE(monitor->resume(root));
  EXPECT_TRUE(lines.hasLineEndingWith("Resuming file monitor for folder: " + root));
  // The folder keep existed before the stop, but making a file in it changes the folder's own
  // times, so it is expected as well as the new file.
  for (const std::string name : {"/new.txt", "/made", "/made/inside.txt", "/keep", "/keep/changed.txt"})
    EXPECT_TRUE(recorder.waitFor({root + name, 1})) << name;
  settle();
  List reported;
  const auto lists = recorder.lists();
  for (std::size_t i = before; i < lists.size(); ++i) reported.insert(reported.end(), lists[i].begin(), lists[i].end());
  EXPECT_EQ(std::count(reported.begin(), reported.end(), Event{root + "/old.txt", 1}), 0);
  // Watched again, folders made meanwhile included.
  writeFile(root + "/made/later.txt");
  EXPECT_TRUE(recorder.waitFor({root + "/made/later.txt", 1}));
}

TEST_F(WinFolderEventMonitorTest, ResumedFolderThatIsNotBackYetIsTriedUntilItIs) {
  WinFolderEventMonitor::Options options;
  options.firstRetryDelay = std::chrono::milliseconds(1);
  options.longestRetryDelay = std::chrono::milliseconds(8);
  makeMonitor(options);
  ASSERT_TRUE(monitor->start(root));
  monitor->stop();
  fs::rename(root, temp.path() + "/away");
  lines.clear();
  // Resume succeeds although the folder is missing, where start would fail: the monitor runs and
  // keeps trying with growing delays.
  ASSERT_TRUE(monitor->resume(root));
  EXPECT_TRUE(monitor->isRunning());
  EXPECT_TRUE(lines.hasLineEndingWith("CreateFile error : 2"));
  ASSERT_TRUE(pollUntil([&] { return retryDelays().size() >= 2; }));
  // A stop while it is tried keeps what the resume is to report.
  monitor->stop();
  ASSERT_TRUE(monitor->resume(root));

  fs::rename(temp.path() + "/away", root);
  // The file may be written before or after the monitor finds the folder again. Either the scan or
  // the new watch must report it.
  writeFile(root + "/written-while-away.txt");
  EXPECT_TRUE(recorder.waitFor({root + "/written-while-away.txt", 1}));
  writeFile(root + "/after.txt");
  EXPECT_TRUE(recorder.waitFor({root + "/after.txt", 1}));
}

TEST_F(WinFolderEventMonitorTest, ResumeWithoutAStopOfThatFolderIsAStart) {
  writeFile(root + "/existing.txt");
  const std::string other = temp.path() + "/other";
  fs::create_directories(other);
  writeFile(other + "/existing.txt");
  // With no earlier stop there is no point to measure changes from, so existing files are not
  // reported and the log says starting, not resuming.
  ASSERT_TRUE(monitor->resume(root));  // never stopped
  EXPECT_TRUE(lines.hasLineEndingWith("Starting file monitor for folder: " + root));
  ASSERT_TRUE(monitor->resume(root));  // running already
  monitor->stop();
  // The stop belonged to root. Its point in time must not be applied to another folder, or
  // existing.txt there would be reported as a change.
  ASSERT_TRUE(monitor->resume(other));  // stopped on another folder
  EXPECT_TRUE(lines.hasLineEndingWith("Starting file monitor for folder: " + other));
  writeFile(other + "/new.txt");
  ASSERT_TRUE(recorder.waitFor({other + "/new.txt", 1}));
  EXPECT_TRUE(recorder.codesOf(root + "/existing.txt").empty());
  EXPECT_TRUE(recorder.codesOf(other + "/existing.txt").empty());
}

// A folder that appears but cannot be watched (here: no read access, as a user without privileges)
// would lose its changes: it is reported as an overflow, after the error line.
TEST(WinFolderEventMonitorUnprivileged, FolderThatCannotBeWatchedIsReportedAsAnOverflow) {
  // The body runs through runUnprivileged because root may read the folder whatever its
  // permissions. It returns a number instead of asserting: 10 to 13 name the step that failed, and
  // 0 is success.
  TempFolder temp;
  // Opens the temporary folder to everyone, so that the body can still create its folders there
  // after giving up root.
  fs::permissions(temp.path(), fs::perms::all);
  const int result = runUnprivileged([&] {
    LineCapture lines;
    const std::string root = temp.path() + "/watched", locked = temp.path() + "/locked";
    fs::create_directories(root);
    fs::create_directories(locked);
    // Not readable, so it cannot be watched; writable, so that it can be moved.
    fs::permissions(locked, fs::perms::owner_write | fs::perms::owner_exec);
    auto pool = std::make_shared<ts::ptl::BroadcastSignalPool>();
    ListRecorder recorder;
    pool->connect(1, [&](const FileEventList& events) { recorder.add(events); });
    // Declared after the recorder and the pool, so an early return destroys the monitor before
    // them.
    WinFolderEventMonitor monitor(pool);
    if (!monitor.start(root)) return 10;
    fs::rename(locked, root + "/locked");
    if (!recorder.waitFor({root, 0})) return 11;
    const auto events = recorder.events();
    const auto moved = std::find(events.begin(), events.end(), Event{root + "/locked", 5});
    const auto overflow = std::find(events.begin(), events.end(), Event{root, 0});
    // The move must be reported no later than the overflow. The overflow is known to be present
    // because the wait above succeeded, so only the move needs a check for absence.
    if (moved == events.end() || moved > overflow) return 12;
    // The 13 in this line is the system error EACCES, from the attempt to watch the unreadable
    // folder.
    if (!lines.hasLineEndingWith("Join IOCP ERROR : 13")) return 13;
    monitor.stop();
    pool->clear();
    return 0;
  });
  // Where privileges cannot be dropped the folder might be readable after all, so the test is
  // skipped instead of failed.
  if (result == kCannotDropPrivileges) GTEST_SKIP() << "cannot give up root";
  EXPECT_EQ(result, 0);
}

}  // namespace
