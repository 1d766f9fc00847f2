// Log pruning on a temporary folder: modification times set with utimensat against an injected clock,
// the log-name rule, missing and unreadable folders, files that cannot be deleted, and stops.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "client/LogPruneService.h"
#include "tests/support/LineCapture.h"
#include "tests/support/PollUntil.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Unprivileged.h"

using client::LogFilePruner;
using client::LogPruneService;

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kNow = 1766000000;  // seconds since 1970: the injected clock
constexpr std::int64_t kDay = 24 * 60 * 60;

LogFilePruner::Clock fixedClock() {
  return [] { return kNow * LogFilePruner::kTicksPerSecond; };
}

// Sets the modification time of `path` to `age` seconds before the injected clock.
void ageOf(const std::string& path, std::int64_t age) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(kNow - age);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class LogPrunerTest : public ::testing::Test {
 protected:
  void SetUp() override { logger::get_logger("LogFilePruner")->set_level(logger::trace); }
  std::string oldFile(const std::string& name, std::int64_t age) {
    const std::string path = temp.write(name, "line\n");
    ageOf(path, age);
    return path;
  }

  TempFolder temp;
  LineCapture lines;
};

TEST_F(LogPrunerTest, APassDeletesOnlyLogFilesOlderThanTheRetention) {
  const struct {
    const char* name;
    std::int64_t age;
    bool deleted;
  } files[] = {
      {"TessarinClient.log", 8 * kDay, true},
      {"TessarinClient.log.3", 8 * kDay, true},    // a daily archive
      {"notes.txt", 365 * kDay, false},
      {"exact.log", 7 * kDay, false},              // exactly the retention: kept this pass
      {"justover.log", 7 * kDay + 1, true},
      {"fresh.log", kDay, false},
      {"notes.log.txt", 365 * kDay, false},        // ".log" inside the name is not the extension
      {"archive.logs", 365 * kDay, false},
      {".log", 365 * kDay, false},
  };
  for (const auto& file : files) oldFile(file.name, file.age);
  fs::create_directory(temp.file("old.log"));
  oldFile("old.log/inner.log", 365 * kDay);
  ageOf(temp.file("old.log"), 365 * kDay);

  LogFilePruner pruner(fileops::FilePath(temp.path() + "/"), 3600, 7, fixedClock());
  pruner.pruneFolder();
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    EXPECT_EQ(fs::exists(temp.file(file.name)), !file.deleted);
    EXPECT_EQ(lines.hasLineEndingWith("[LogFilePruner-INFO] Expiring log file:" + temp.file(file.name)), file.deleted);
  }
  EXPECT_TRUE(fs::exists(temp.file("old.log/inner.log")));  // subfolders are neither entered nor deleted
  EXPECT_TRUE(lines.hasLineEndingWith("Checking expiry on log file:" + temp.file("exact.log")));
  EXPECT_FALSE(lines.hasLineContaining("Checking expiry on log file:" + temp.file("notes.txt")));
}

TEST_F(LogPrunerTest, AFolderWhosePathHoldsDotLogDoesNotMakeItsFilesLogs) {
  fs::create_directory(temp.file("x.log"));
  oldFile("x.log/readme.txt", 365 * kDay);
  LogFilePruner pruner(fileops::FilePath(temp.file("x.log")), 3600, 7, fixedClock());
  pruner.pruneFolder();
  EXPECT_TRUE(fs::exists(temp.file("x.log/readme.txt")));
}

TEST_F(LogPrunerTest, AMissingFolderIsTriedEveryPassAndAnUnreadableOneEndsTheLoop) {
  LogFilePruner missing(fileops::FilePath(temp.file("Transfers")), 3600, 7, fixedClock());
  missing.pruneFolder();
  missing.pruneFolder();
  std::size_t count = 0;
  for (const auto& line : lines.lines())
    count += line.find("No log files to prune in folder: " + temp.file("Transfers")) != std::string::npos;
  EXPECT_EQ(count, 2u);

  // A file where the folder should be cannot be read as a folder: the loop ends by itself.
  LogFilePruner unreadable(fileops::FilePath(temp.write("Logs", "not a folder")), 3600, 7, fixedClock());
  unreadable.run();
  EXPECT_TRUE(lines.hasLineContaining("[LogFilePruner-ERROR] Prune log file got an error, exit pruner thread: "));
}

TEST_F(LogPrunerTest, AFileThatCannotBeDeletedIsReportedAndTheOthersAreStillHandled) {
  fs::create_directory(temp.file("Logs"));
  oldFile("Logs/a.log", 8 * kDay);
  oldFile("Logs/b.log", 8 * kDay);
  ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(temp.file("Logs").c_str(), 0555), 0);
  const int result = runUnprivileged([&]() -> int {
    LineCapture child;
    LogFilePruner pruner(fileops::FilePath(temp.file("Logs")), 3600, 7, fixedClock());
    pruner.pruneFolder();
    std::size_t failures = 0;
    for (const auto& line : child.lines()) failures += line.find("Failed to prune log file: ") != std::string::npos;
    return failures == 2 ? 0 : 10;
  });
  ::chmod(temp.file("Logs").c_str(), 0755);
  if (result == kCannotDropPrivileges) GTEST_SKIP() << "cannot run as an unprivileged user here";
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(fs::exists(temp.file("Logs/a.log")));
}

TEST_F(LogPrunerTest, TheServicePrunesAtOnceAndStopsDuringTheWait) {
  const std::string old = oldFile("TessarinClient.log", 8 * kDay);
  LogPruneService service(fileops::FilePath(temp.path()), 86400, 7, fixedClock());
  service.start();
  ASSERT_TRUE(pollUntil([&] { return !fs::exists(old); }));
  service.stop();  // the wait of a day ends at once
  service.stop();

  LogPruneService early(fileops::FilePath(temp.path()), 86400, 7, fixedClock());
  early.stop();  // before the thread has begun: it still ends, without a pass
  const std::string kept = oldFile("second.log", 8 * kDay);
  early.start();
  early.stop();
  EXPECT_TRUE(fs::exists(kept));
}

TEST(LogFileName, OnlyLogFilesAndTheirArchives) {
  for (const char* name : {"a.log", "TessarinClient.log", "TessarinClient.log.0", "x.log.12", "a.b.log"})
    EXPECT_TRUE(LogFilePruner::isLogFileName(name)) << name;
  for (const char* name : {".log", "a.log.", "a.log.x", "a.log.1x", "a.logs", "a.txt", "log", "a.LOG.txt", "alog"})
    EXPECT_FALSE(LogFilePruner::isLogFileName(name)) << name;
}

}  // namespace
