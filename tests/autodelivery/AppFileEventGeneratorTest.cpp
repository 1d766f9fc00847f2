/*
 * Drives WinAppFileEventGenerator with real files in a temporary folder and checks the path lists
 * it broadcasts on signal 3, the delays it asks of its scheduler and the lines it logs. Most tests
 * hand a batch straight to handlePendingEvents, change the files, then run the queued check and
 * its retry by hand with runNext, so the recorded delays of 1 and 90 seconds are never waited for.
 * Accepted lists travel through the signal pool into a Collector; signal 3 is disconnected before
 * the lists are read, which lets pending deliveries finish. The last tests enter through signals 2
 * and 1 instead, the final one with a running scheduler.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "autodelivery/FileActivity.h"
#include "autodelivery/FileEventScheduler.h"
#include "autodelivery/WinAppFileEventGenerator.h"
#include "config/JsonConfig.h"
#include "modules/TaskScheduler.h"
#include "modules/base/ServiceContainer.h"
#include "tests/autodelivery/RecordingTaskScheduler.h"
#include "tests/support/Collector.h"
#include "tests/support/LineCapture.h"
#include "tests/support/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using PathList = AppFileEventGenerator::PathList;

const char* const kGrowing = "File size still growing. Not adding to transfer queue yet: ";
// The two blanks before the path belong to the logged text, here and in the next message; the
// tests append a path and compare literally.
const char* const kWillRetry = "File complete OS check failed. Will retry  ";
const char* const kWillNotTransfer = "File complete OS check failed. Will not transfer:  ";

class AppFileEventGeneratorTest : public ::testing::Test {
 protected:
  AppFileEventGeneratorTest() {
    config = std::make_unique<JsonConfig>(fileops::FilePath(configFolder.write("TessarinClient.json", "{}")));
    config->load();
    ServiceContainer::registerInstance<IJsonConfig>(config.get());
    // The lowest level, so that no line a test looks for is filtered out by its severity.
    logger::get_logger("AppFileEventGenerator")->set_level(logger::trace);
    // A subfolder rather than the temporary folder itself: tests delete and recreate it between
    // cases, and "/../escape" has somewhere outside to point to.
    root = folder.path() + "/up";
    fs::create_directory(root);
    pool->connect(3, [this](const PathList& paths) { broadcast.add(paths); });
  }
  // The container was given a raw pointer while the fixture keeps ownership, so it is emptied
  // here, before the config member is destroyed.
  ~AppFileEventGeneratorTest() override { ServiceContainer::clear(); }

  std::string path(const std::string& name) const { return root + "/" + name; }
  void write(const std::string& name, const std::string& content = "content") const {
    // The temporary stream closes at the end of the statement, so the file has no open writer
    // afterwards. Tests that need a held file keep a stream of their own. An existing file is
    // truncated and rewritten.
    std::ofstream(path(name), std::ios::binary) << content;
  }
  FileEvent event(const std::string& name, std::uint32_t code) const { return FileEvent{fileops::FilePath(path(name)), code}; }
  // Every list that reached signal 3, as names below the root, once the deliveries have run.
  std::vector<std::vector<std::string>> allBroadcast() {
    // This disconnects the fixture's collector for good, so a test calls it once, after its last
    // task has run.
    pool->remove(3);
    std::vector<std::vector<std::string>> result;
    for (const PathList& list : broadcast.values()) {
      result.emplace_back();
      // The extra 1 skips the separator: with root "/t/up", the path "/t/up/new/x" becomes
      // "new/x".
      for (const auto& p : list) result.back().push_back(p.getUtf8String().substr(root.size() + 1));
    }
    return result;
  }

  TempFolder folder, configFolder;
  std::string root;
  std::unique_ptr<JsonConfig> config;
  std::shared_ptr<ts::ptl::BroadcastSignalPool> pool = std::make_shared<ts::ptl::BroadcastSignalPool>();
  RecordingTaskScheduler tasks;
  Collector<PathList> broadcast;
};

using Names = std::vector<std::string>;
using Lists = std::vector<Names>;

// One batch, one check (and a retry where one is scheduled): what is broadcast and logged.
TEST_F(AppFileEventGeneratorTest, ReadinessOfOneBatch) {
  // One row of the table. The delays are the complete list requested of the scheduler, in order:
  // {} means nothing was left to check, {1} a check without a retry, {1, 90} a check that failed
  // and its retry. In the expected lists the outer level is one entry per broadcast and the inner
  // one keeps the order of the paths.
  struct Case {
    const char* name;
    std::function<void()> before;       // the folder as the batch is sorted
    std::vector<FileEvent> events;
    std::function<void()> beforeCheck;  // what happens within the second
    std::vector<std::uint32_t> delays;
    Lists expected;
    std::string line;                   // a line the case logs, "" for none
  };
  // The events are built here, before any file of a case exists, so they can carry no more than
  // path and code. The files appear when the loop calls the case's first function, after it has
  // emptied the root.
  const Case cases[] = {
      {"quick copy", [&] { write("a.pdf"); }, {event("a.pdf", 1), event("a.pdf", 3)}, [] {}, {1}, {{"a.pdf"}}, ""},
      {"still growing", [&] { write("a.pdf"); }, {event("a.pdf", 1)}, [&] { write("a.pdf", "longer content"); }, {1}, {},
       kGrowing + path("a.pdf")},
      {"new folder with files",
       [&] { fs::create_directory(path("new")); write("new/x"); write("new/y"); },
       {event("new", 1), event("new/x", 1), event("new/y", 1)}, [] {}, {1}, {{"new/x", "new/y"}}, ""},
      {"empty new folder", [&] { fs::create_directory(path("empty")); }, {event("empty", 1)}, [] {}, {1}, {{"empty"}}, ""},
      {"folder moved in with its content",
       [&] { fs::create_directories(path("moved/deep")); write("moved/deep/z"); },
       {event("moved", 5)}, [] {}, {1}, {{"moved/deep/z"}}, ""},
      {"folder moved in with links, a FIFO and an empty folder: its files and the empty folder",
       [&] {
         fs::create_directories(path("job/empty"));
         write("job/a");
         // A link is left out whether it leads to a file, a folder or nowhere. Following the one
         // to /etc would offer files from outside the root.
         fs::create_symlink("/etc/hostname", path("job/file-link"));
         fs::create_directory_symlink("/etc", path("job/folder-link"));
         fs::create_symlink(path("job/nowhere"), path("job/dangling"));
         ::mkfifo(path("job/pipe").c_str(), 0600);
       },
       {event("job", 5)}, [] {}, {1}, {{"job/a", "job/empty"}},
       "Not a regular file or folder, left out of the transfer: " + path("job/pipe")},
      {"created and removed in one window", [] {}, {event("gone", 1), event("gone", 3), event("gone", 2)}, [] {}, {}, {},
       "No events in queue"},
      {"rename", [&] { write("new.txt"); }, {event("old.txt", 1), event("old.txt", 4), event("new.txt", 5)}, [] {}, {1},
       {{"new.txt"}}, ""},
      {"two letter cases", [&] { write("A"); write("a"); }, {event("A", 1), event("a", 1)}, [] {}, {1}, {{"A", "a"}}, ""},
      {"removed and made again: at its new place", [&] { write("a"); write("b"); },
       {event("a", 1), event("b", 1), event("a", 3), event("a", 2), event("a", 1), event("b", 3)}, [] {}, {1},
       {{"b", "a"}}, ""},
      {"removed between sort and check", [&] { write("b"); }, {event("b", 1)}, [&] { fs::remove(path("b")); }, {1}, {},
       kGrowing + path("b")},
      {"excluded names in any case", [&] { write("Thumbs.DB"); write("DESKTOP.ini"); },
       {event("Thumbs.DB", 1), event("DESKTOP.ini", 3)}, [] {}, {}, {}, "No events in queue"},
      {"overflow record and unknown codes dropped", [] {}, {event("c", 0), event("c", 9)}, [] {}, {}, {},
       "No events in queue"},
      {"already gone when sorted", [] {}, {event("never", 1)}, [] {}, {1, 90}, {},
       kWillNotTransfer + path("never")},
  };
  // Each case gets an empty root and its own scheduler, pool and collector, so no task or list of
  // an earlier case can be counted in a later one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::create_directory(root);
    RecordingTaskScheduler own;
    Collector<PathList> lists;
    auto ownPool = std::make_shared<ts::ptl::BroadcastSignalPool>();
    ownPool->connect(3, [&](const PathList& paths) { lists.add(paths); });
    LineCapture capture;
    {
      // The generator lives in this block only, so it is destroyed before the lists are read.
      WinAppFileEventGenerator generator(ownPool, own, fileops::FilePath(root));
      c.before();
      generator.handlePendingEvents(c.events);
      // Runs between sorting and check, where a change of size must be noticed: "still growing"
      // replaces the 7 bytes of "content" with the 14 of "longer content", so the check refuses
      // the file.
      c.beforeCheck();
      // Drains the queue, including a retry that a check adds while the loop runs.
      while (own.runNext()) {
      }
    }
    ownPool->remove(3);
    Lists got;
    for (const PathList& list : lists.values()) {
      got.emplace_back();
      for (const auto& p : list) got.back().push_back(p.getUtf8String().substr(root.size() + 1));
    }
    // The delays tell apart two kinds of missing file. One removed after sorting counts as changed
    // and gets no retry, hence {1}; one already gone when sorted fails the completeness check
    // instead and is tried again, hence {1, 90}.
    EXPECT_EQ(own.delays(), c.delays);
    EXPECT_EQ(got, c.expected);
    if (!c.line.empty()) {
      EXPECT_TRUE(capture.hasLineContaining(c.line)) << c.line;
    }
  }
}

// Follows a file through a failed check and a failed retry. After the second failure nothing
// remains scheduled for it, and a new event is what brings it back.
TEST_F(AppFileEventGeneratorTest, AFileHeldOpenIsRetriedOnceThenDroppedUntilItsWriterCloses) {
  WinAppFileEventGenerator generator(pool, tasks, fileops::FilePath(root));
  write("held.bin");
  // Opened before the batch is sorted and never written to, so the size holds and it is the open
  // writer that makes the check fail.
  auto writer = std::make_unique<std::ofstream>(path("held.bin"), std::ios::app);
  LineCapture capture;
  generator.handlePendingEvents({event("held.bin", 1)});
  ASSERT_TRUE(tasks.runNext());  // the check
  EXPECT_TRUE(capture.hasLineEndingWith(kWillRetry + path("held.bin")));
  EXPECT_TRUE(capture.hasLineEndingWith("Retrying os file complete check in 90 seconds"));
  EXPECT_EQ(tasks.delays(), (std::vector<std::uint32_t>{1, 90}));
  ASSERT_TRUE(tasks.runNext());  // the retry
  EXPECT_TRUE(capture.hasLineEndingWith(kWillNotTransfer + path("held.bin")));
  EXPECT_EQ(broadcast.size(), 0u);

  writer.reset();  // the close comes back as a change
  generator.handlePendingEvents({event("held.bin", 3)});
  ASSERT_TRUE(tasks.runNext());
  // The fresh batch passed its first check, and the old retry was already used up, so the queue
  // must be empty.
  EXPECT_FALSE(tasks.runNext());
  EXPECT_EQ(allBroadcast(), (Lists{{"held.bin"}}));
}

// Covers the overlap of two batches: the close arrives while the retry of the first batch is still
// queued. Both tasks then concern the same finished file, and one of them has to give way or the
// file would be offered twice.
TEST_F(AppFileEventGeneratorTest, OneCloseBeforeTheRetryGivesOneBroadcast) {
  WinAppFileEventGenerator generator(pool, tasks, fileops::FilePath(root));
  write("held.bin");
  auto writer = std::make_unique<std::ofstream>(path("held.bin"), std::ios::app);
  generator.handlePendingEvents({event("held.bin", 1)});
  ASSERT_TRUE(tasks.runNext());  // held: retry pending
  writer.reset();
  generator.handlePendingEvents({event("held.bin", 3)});  // the close, in the next window
  // Capturing starts after the second batch was handed over, so the "retry dropped" line must come
  // from a running task: the retry stays queued and gives up when its turn comes.
  LineCapture capture;
  while (tasks.runNext()) {
  }
  // 1 and 90 belong to the first batch, the last 1 to the check of the second.
  EXPECT_EQ(tasks.delays(), (std::vector<std::uint32_t>{1, 90, 1}));
  EXPECT_TRUE(capture.hasLineContaining("retry dropped: " + path("held.bin")));
  EXPECT_EQ(allBroadcast(), (Lists{{"held.bin"}}));
}

// What the monitor heard of a file (its FileActivity) before one batch of it, by the way the file
// came and what was lost: whether the check offers it, else whether the retry does (the file changed
// between the two, or not). A creation or a modification holds a file until its close-after-write;
// a move in or a scan's find does not; after a loss a held file, and one the rescan found, waits for
// its close or for its size and time to hold from the check to the retry, as does a file created and
// never written (no close follows a hard link).
TEST_F(AppFileEventGeneratorTest, WhatTheMonitorHeardDecidesUntilTheCloseAfterWrite) {
  using C = FileActivity::Change;
  // One history of a file and its outcome. When the check is expected to offer the file, the retry
  // flag stays false, because no retry may then exist.
  struct Case {
    const char* name;
    std::vector<C> heard;
    bool changedBeforeRetry;
    bool offeredAtCheck, offeredAtRetry;
  };
  // The order of the changes matters, not just which ones occurred. In {created, closedAfterWrite,
  // created} the close frees the file and the second creation holds it again, so the check refuses
  // it and the retry, finding it unchanged, offers it.
  const Case cases[] = {
      {"created, nothing written, unchanged to the retry (a hard link)", {C::created}, false, false, true},
      {"created, nothing written, written before the retry", {C::created}, true, false, false},
      {"created and written, not closed", {C::created, C::modified}, false, false, false},
      {"created and closed after writing", {C::created, C::closedAfterWrite}, false, true, false},
      {"closed, then created again, nothing written", {C::created, C::closedAfterWrite, C::created}, false, false, true},
      {"closed, then created and written again", {C::created, C::closedAfterWrite, C::created, C::modified}, false, false,
       false},
      {"moved in", {C::appeared}, false, true, false},
      {"moved in over a file being written", {C::modified, C::appeared}, false, true, false},
      {"moved in, then written", {C::appeared, C::modified}, false, false, false},
      {"written, changes lost, unchanged to the retry", {C::modified, C::lost}, false, false, true},
      {"created, changes lost, unchanged to the retry", {C::created, C::lost}, false, false, true},
      {"written, changes lost, rewritten before the retry", {C::modified, C::lost}, true, false, false},
      {"found by the rescan after a loss, unchanged", {C::lost, C::unsure}, false, false, true},
      {"found by the rescan after a loss, rewritten", {C::lost, C::unsure}, true, false, false},
      {"written again after the loss", {C::modified, C::lost, C::modified}, false, false, false},
      {"closed after the loss", {C::modified, C::lost, C::closedAfterWrite}, false, true, false},
      {"a loss with nothing held", {C::closedAfterWrite, C::lost}, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::create_directory(root);
    // The file on disk is the same closed file in each case, so a different result at the check
    // can come only from the noted history.
    write("f.bin");
    RecordingTaskScheduler own;
    Collector<PathList> lists;
    auto ownPool = std::make_shared<ts::ptl::BroadcastSignalPool>();
    ownPool->connect(3, [&](const PathList& paths) { lists.add(paths); });
    auto activity = std::make_shared<FileActivity>();
    // Notes are filed under the wide string of the same path that the event carries.
    for (const C change : c.heard) activity->note(fileops::FilePath(path("f.bin")).getWideString(), change);
    WinAppFileEventGenerator generator(ownPool, own, fileops::FilePath(root));
    generator.watchActivity(activity);
    generator.handlePendingEvents({event("f.bin", 3)});
    ASSERT_TRUE(own.runNext());  // the check
    // Disconnecting lets the check's delivery finish, which makes the count below final. The
    // collector is connected again afterwards to hear the retry.
    ownPool->remove(3);
    EXPECT_EQ(lists.size(), c.offeredAtCheck ? 1u : 0u);
    ownPool->connect(3, [&](const PathList& paths) { lists.add(paths); });
    if (c.changedBeforeRetry) {
      // A rewrite of the same size: only the time tells.
      const auto before = fs::last_write_time(path("f.bin"));
      write("f.bin", "CONTENT");
      // The rewrite could fall on the same timestamp as the first write if the clock of the file
      // system is coarse. Moving the time on by one second makes the difference certain.
      fs::last_write_time(path("f.bin"), before + std::chrono::seconds(1));
    }
    const bool retried = own.runNext();
    // A retry exists exactly when the check did not offer the file.
    EXPECT_EQ(retried, !c.offeredAtCheck);
    ownPool->remove(3);
    // The collector has counted since the check, so a file offered there must still stand at 1; a
    // second offer would make it 2.
    EXPECT_EQ(lists.size(), (c.offeredAtCheck || c.offeredAtRetry) ? 1u : 0u);
  }
}

// The batch names just the folder, yet one held file two levels down keeps the whole folder back,
// including the finished done.txt. The log names the folder, and the files arrive together in one
// list.
TEST_F(AppFileEventGeneratorTest, AFolderWaitsForEveryFileBelowIt) {
  WinAppFileEventGenerator generator(pool, tasks, fileops::FilePath(root));
  fs::create_directories(path("job/sub"));
  write("job/sub/part.bin");
  write("job/done.txt");
  auto writer = std::make_unique<std::ofstream>(path("job/sub/part.bin"), std::ios::app);
  generator.handlePendingEvents({event("job", 1)});
  LineCapture capture;
  ASSERT_TRUE(tasks.runNext());
  EXPECT_TRUE(capture.hasLineEndingWith(kWillRetry + path("job")));
  EXPECT_EQ(broadcast.size(), 0u);
  writer.reset();
  ASSERT_TRUE(tasks.runNext());  // the retry finds it closed
  EXPECT_EQ(allBroadcast(), (Lists{{"job/done.txt", "job/sub/part.bin"}}));
}

// For a folder, stability covers its content: it held one file when sorted and two at the check,
// so nothing is offered.
TEST_F(AppFileEventGeneratorTest, AFolderStillFillingIsNotBroadcastHalfFull) {
  WinAppFileEventGenerator generator(pool, tasks, fileops::FilePath(root));
  fs::create_directory(path("job"));
  write("job/first");
  generator.handlePendingEvents({event("job", 1)});
  write("job/second");  // arrives in the next window
  LineCapture capture;
  ASSERT_TRUE(tasks.runNext());
  EXPECT_TRUE(capture.hasLineEndingWith(kGrowing + path("job")));
  // Growth schedules no retry, unlike a file that is still held open.
  EXPECT_FALSE(tasks.runNext());
  EXPECT_TRUE(allBroadcast().empty());
}

// Tries several ways out of the root. "linked-folder/secret" and "/../escape" both begin with the
// root as text, so comparing prefixes would let them in; the first leaves through a link, the
// second through "..". The plain file shows that the rest of the batch survives.
TEST_F(AppFileEventGeneratorTest, LinksAndPathsOutsideTheRootAreDropped) {
  TempFolder outside;
  outside.write("secret", "outside content");
  fs::create_directory_symlink(outside.path(), path("linked-folder"));
  fs::create_symlink(outside.file("secret"), path("linked-file"));
  write("plain");
  WinAppFileEventGenerator generator(pool, tasks, fileops::FilePath(root));
  LineCapture capture;
  generator.handlePendingEvents({event("linked-folder", 1), event("linked-folder/secret", 1), event("linked-file", 1),
                                 FileEvent{fileops::FilePath(root + "/../escape"), 1}, event("plain", 1)});
  while (tasks.runNext()) {
  }
  EXPECT_EQ(allBroadcast(), (Lists{{"plain"}}));
  EXPECT_TRUE(capture.hasLineEndingWith("Symbolic link in the monitored folder, not adding to transfer queue: " +
                                        path("linked-file")));
  EXPECT_TRUE(capture.hasLineEndingWith("Path lies outside the monitored folder, not adding to transfer queue: " +
                                        path("linked-folder/secret")));
}

// A folder goes when another entry lies below it: "a" because of "a/b", and "a/b" because of
// "a/b/f". The names "a b" and "a-file" are there because blank and "-" sort before "/", which
// puts them between "a" and "a/b"; comparing sorted neighbours alone would miss that pair. The
// survivors keep their order.
TEST_F(AppFileEventGeneratorTest, NestedEntriesLeaveNoFolderThatHoldsAnother) {
  for (const char* name : {"a", "a/b", "a b", "c", "ab"}) fs::create_directory(path(name));
  write("a/b/f");
  write("a-file");
  WinAppFileEventGenerator generator(pool, tasks, fileops::FilePath(root));
  FileEventList events;
  for (const char* name : {"a", "a b", "a/b", "c", "a/b/f", "ab", "a-file", "missing", "missing/x"})
    events.push_back(event(name, 0));
  // Called directly, so the code 0, which handlePendingEvents would drop, plays no part here.
  generator.removeNestedEvents(events);
  Names left;
  for (const FileEvent& e : events) left.push_back(e.path.getUtf8String().substr(root.size() + 1));
  // "missing" is no folder, so it stays beside its would-be content.
  EXPECT_EQ(left, (Names{"a b", "c", "a/b/f", "ab", "a-file", "missing", "missing/x"}));
}

TEST_F(AppFileEventGeneratorTest, ComparePathsTakesTheSeparator) {
  fs::create_directory(path("dir"));
  struct Case {
    char16_t separator;
    std::string a, b;
    std::int32_t expected;
  };
  // The result is 1 when the first path is a folder holding the second, 2 for the reverse and 0
  // otherwise. Zero covers equal paths, a mere common prefix ("dir" and "dirx/f"), a parent that
  // does not exist on disk ("nodir") and a separator other than the generator's.
  const Case cases[] = {
      {u'/', path("dir"), path("dir/f"), 1}, {u'/', path("dir/f"), path("dir"), 2},  {u'/', path("dir"), path("dirx/f"), 0},
      {u'/', path("dir"), path("dir"), 0},   {u'/', path("nodir"), path("nodir/f"), 0},
      {u'\\', path("dir"), path("dir\\f"), 1}, {u'\\', path("dir"), path("dir/f"), 0},
  };
  for (const Case& c : cases) {
    WinAppFileEventGenerator generator(pool, tasks, fileops::FilePath(root), c.separator);
    EXPECT_EQ(generator.comparePaths(fileops::FilePath(c.a), fileops::FilePath(c.b)), c.expected) << c.a << " " << c.b;
  }
}

// A generator whose open test counts its calls: a check that reached it after release would show.
class CountingGenerator : public WinAppFileEventGenerator {
 public:
  using WinAppFileEventGenerator::WinAppFileEventGenerator;
  // Released here because the override and the counter are gone once the base destructor runs; a
  // check arriving in between would find a half-destroyed object.
  ~CountingGenerator() override { release(); }
  // Failing each time forces the retry that the test wants left over.
  bool isFileComplete(const fileops::FilePath&) override {
    ++*calls;
    return false;
  }
  // Shared, so the test can read the count after the generator is destroyed.
  std::shared_ptr<int> calls = std::make_shared<int>(0);
};

// Separates the two ways of ending: stop leaves an already scheduled check working, while release
// cuts queued tasks off from the object.
TEST_F(AppFileEventGeneratorTest, ChecksScheduledAtStopRunButNeverReachAReleasedGenerator) {
  write("f");
  std::shared_ptr<int> calls;
  {
    CountingGenerator generator(pool, tasks, fileops::FilePath(root));
    calls = generator.calls;
    generator.start();
    generator.handlePendingEvents({event("f", 1)});
    generator.stop();
    ASSERT_TRUE(tasks.runNext());  // still runs after stop
    EXPECT_EQ(*calls, 1);
    EXPECT_EQ(tasks.pendingCount(), 1u);  // its retry
  }
  // The retry outlives the generator. It still runs, hence true, but the count stays at 1 because
  // it no longer reaches isFileComplete.
  ASSERT_TRUE(tasks.runNext());
  EXPECT_EQ(*calls, 1);
}

TEST_F(AppFileEventGeneratorTest, ListsArriveOnSignalTwo) {
  write("f");
  WinAppFileEventGenerator generator(pool, tasks, fileops::FilePath(root));
  generator.start();
  pool->broadcast(2, FileEventList{event("f", 1)});
  // The broadcast is delivered through a queue. Without the wait in stop, runNext could find no
  // check scheduled yet.
  generator.stop();  // the queued delivery has run
  ASSERT_TRUE(tasks.runNext());
  EXPECT_EQ(allBroadcast(), (Lists{{"f"}}));
}

// With the real scheduler and the default window: a file copied by cp is offered about three seconds
// after its first change (two of coalescing, one of stability).
TEST_F(AppFileEventGeneratorTest, CopiedFileReachesSignalThreeAfterAboutThreeSeconds) {
  // One scheduler second lasts 100 ms here, which shortens the delays without changing their
  // numbers.
  TaskScheduler scheduler(std::chrono::milliseconds(100));
  scheduler.start();
  TempFolder source;
  source.write("report.pdf", std::string(1 << 20, 'x'));
  WinAppFileEventGenerator generator(pool, scheduler, fileops::FilePath(root));
  // Links the chain: it takes the changes from signal 1 and passes them on, coalesced, to the
  // generator on signal 2. The interval is the default, since the fixture's config is an empty
  // object.
  FileEventScheduler coalescer(static_cast<std::int32_t>(config->getMinEventInterval()), pool, scheduler);
  generator.start();
  coalescer.start();
  const std::string command = "cp '" + source.file("report.pdf") + "' '" + path("report.pdf") + "'";
  // system returns after cp has ended, so the copy is complete and closed before its events are
  // sent.
  ASSERT_EQ(std::system(command.c_str()), 0);
  // Started after the copy, so the time of cp itself is not measured.
  const auto first = std::chrono::steady_clock::now();
  pool->broadcast(1, FileEventList{event("report.pdf", 1), event("report.pdf", 3)});
  ASSERT_TRUE(broadcast.waitFor(1));
  const auto elapsed = std::chrono::steady_clock::now() - first;
  // Stopped in the direction of the flow, with the scheduler last because the other two place
  // their tasks on it.
  coalescer.stop();
  generator.stop();
  scheduler.stop();
  // Three scheduler seconds of 100 ms each.
  EXPECT_GE(elapsed, std::chrono::milliseconds(250));
  // A retry alone would take 90 times 100 ms, or 9 seconds, so staying under 2 proves that the
  // first check accepted the file.
  EXPECT_LT(elapsed, std::chrono::milliseconds(2000));
  EXPECT_EQ(allBroadcast(), (Lists{{"report.pdf"}}));
}

}  // namespace
