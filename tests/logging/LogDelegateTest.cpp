#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <Poco/Logger.h>
#include <Poco/SplitterChannel.h>

#include "common/FileStatWin.h"
#include "common/WinAppPathResolver.h"
#include "config/IJsonConfig.h"
#include "logging/Logger.h"
#include "logging/files/LogDelegate.h"
#include "logging/files/LogDelegateWindows.h"
#include "logging/files/LogInit.h"
#include "modules/base/ServiceContainer.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FreshLoggerName.h"
#include "tests/support/StubJsonConfig.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Unprivileged.h"

using fileops::FilePath;
namespace stdfs = std::filesystem;

namespace {

std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class LogDelegateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The start's level (trace) on every logger, as in a process whose first start this is: an earlier
    // test's level on the start's own logger would keep its test line away.
    logger::set_all_loggers_level(logger::trace);
    base = temp.file("app");
    logs = base + "/Logs";
    stdfs::create_directories(logs);
  }
  std::string logText(const std::string& program = "TessarinUser") { return readFile(logs + "/" + program + ".log"); }

  TempFolder temp;
  std::string base, logs;
};

}  // namespace

TEST_F(LogDelegateTest, StartsTheProgramLogInTheLogsFolder) {
  LogDelegate delegate("TessarinUser");
  EXPECT_EQ(delegate.getFlagFile().getUtf8String(), ".delete.TessarinUser.log");
  EXPECT_EQ(delegate.getLogLevelName(), "trace");
  delegate.startLog(FilePath(base), FilePath("Logs"), "");
  EXPECT_EQ(delegate.getLogLevelName(), "info");
  // A logger made after the start (of a name no other test or run uses): the start's prefix and level.
  const std::string after = freshLoggerName("AfterTheStart");
  logger::get_logger(after)->info("hello ", 42);
  EXPECT_FALSE(logger::get_logger(after)->is_enabled(logger::debug));

  const std::string text = logText();
  const std::string pid = std::to_string(::getpid());
  // The start's own logger keeps the program prefix of the process's first start (another test's).
  const std::regex line("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} [0-9a-f]+  \\S+\\[" + pid +
                        "\\] \\[LogDelegate-INFO\\] testing logger file access\n");
  EXPECT_TRUE(std::regex_search(text, line)) << text;
  EXPECT_NE(text.find(" TessarinUser[" + pid + "] [" + after + "-INFO] hello 42\n"), std::string::npos) << text;

  Poco::Logger& root = Poco::Logger::root();
  EXPECT_EQ(root.getLevel(), 8);
  auto* splitter = dynamic_cast<Poco::SplitterChannel*>(root.getChannel().get());
  ASSERT_NE(splitter, nullptr);
  EXPECT_EQ(splitter->count(), 1);
}

TEST_F(LogDelegateTest, LogFolderIsJoinedToTheBaseUnlessAbsolute) {
  LogInit init("TessarinUser");
  EXPECT_EQ(init.getLogFolder().getUtf8String(), "/tmp/logs");
  EXPECT_EQ(init.getLogFileName(), "TessarinUser.log");
  init.setBasePath(FilePath(base));
  init.setLogFolder(FilePath("Logs"));
  EXPECT_EQ(init.getLogFolder().getUtf8String(), logs);
  init.setLogFolder(FilePath(temp.file("other/Logs")));
  EXPECT_EQ(init.getLogFolder().getUtf8String(), temp.file("other/Logs"));

  LogDelegate delegate("TessarinUser");
  delegate.startLog(FilePath(base), FilePath(temp.file("other/Logs")), "");
  EXPECT_NE(readFile(temp.file("other/Logs/TessarinUser.log")).find("testing logger file access"), std::string::npos);
  EXPECT_FALSE(stdfs::exists(logs + "/TessarinUser.log"));
  EXPECT_EQ(logger::log_file_path(), temp.file("other/Logs/TessarinUser.log"));
}

// The logs name the user's files and transfers: the Logs folder and the program's log file are the
// user's alone, also when an older version left them readable; a shared sticky folder (as /tmp) that
// is named as the log folder keeps its mode.
TEST_F(LogDelegateTest, TheLogFolderAndFileAreTheUsersAlone) {
  const auto modeOf = [](const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0u;
  };
  struct Case {
    const char* name;
    bool before;  // the folder and the file are there already, readable by everyone
  };
  for (const Case c : {Case{"new", false}, Case{"left readable", true}}) {
    stdfs::remove_all(base);
    if (c.before) {
      stdfs::create_directories(logs);
      temp.write("app/Logs/TessarinUser.log", "# Log file created/rotated Sat, 01 Jan 2050 00:00:00 GMT\n");
      ASSERT_EQ(::chmod(logs.c_str(), 0755), 0);
      ASSERT_EQ(::chmod((logs + "/TessarinUser.log").c_str(), 0644), 0);
    }
    LogDelegate("TessarinUser").startLog(FilePath(base), FilePath("Logs"), "");
    EXPECT_EQ(modeOf(logs), 0700u) << c.name;
    EXPECT_EQ(modeOf(logs + "/TessarinUser.log"), 0600u) << c.name;
  }
  const std::string shared = temp.file("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  LogInit init("TessarinUser");
  init.setLogFolder(FilePath(shared));
  init.prepareLogFolder();
  EXPECT_EQ(modeOf(shared), 01777u);
}

TEST_F(LogDelegateTest, RotatesDaily) {
  temp.write("app/Logs/TessarinUser.log", "# Log file created/rotated Sat, 01 Jan 2000 00:00:00 GMT\nold line\n");
  LogDelegate("TessarinUser").startLog(FilePath(base), FilePath("Logs"), "");
  EXPECT_NE(readFile(logs + "/TessarinUser.log.0").find("old line"), std::string::npos);
  const std::string text = logText();
  EXPECT_EQ(text.find("old line"), std::string::npos);
  EXPECT_NE(text.find("testing logger file access"), std::string::npos);
}

TEST_F(LogDelegateTest, ClearFlagDeletesExactlyThatProgramsLogs) {
  // The base folder's own name holds the log file name: only entries of the program itself may go.
  base = temp.file("TessarinUser.log-home");
  logs = base + "/Logs";
  stdfs::create_directories(logs);
  for (const char* name : {".delete.TessarinUser.log", "TessarinUser.log", "TessarinUser.log.0", "TessarinUser.log.1",
                           "TessarinClient.log", ".delete.TessarinClient.log", ".delete.TessarinApp.log", "notes.txt"})
    temp.write(std::string("TessarinUser.log-home/Logs/") + name, "old\n");
  LogDelegate("TessarinUser").startLog(FilePath(base), FilePath("Logs"), "");
  EXPECT_EQ(namesIn(logs), (std::set<std::string>{"TessarinUser.log", "TessarinClient.log", ".delete.TessarinClient.log",
                                                  ".delete.TessarinApp.log", "notes.txt"}));
  EXPECT_EQ(logText().find("old"), std::string::npos);
  EXPECT_EQ(logText().find("error clearing logs"), std::string::npos);
}

TEST_F(LogDelegateTest, ClearingWithAPatternTakesTheTransferLogsToo) {
  for (const char* name : {".delete.TessarinClient.log", "TessarinClient.log", "TessarinUser.log", "Transfers/t1.log"}) {
    stdfs::create_directories(stdfs::path(logs + "/" + name).parent_path());
    temp.write(std::string("app/Logs/") + name, "old\n");
  }
  LogDelegate("TessarinClient").startLog(FilePath(base), FilePath("Logs"), logs + "/Transfers");
  EXPECT_EQ(namesIn(logs), (std::set<std::string>{"TessarinClient.log", "TessarinUser.log"}));
  EXPECT_EQ(logText("TessarinClient").find("old"), std::string::npos);
}

TEST_F(LogDelegateTest, WithoutFlagNothingIsDeleted) {
  temp.write("app/Logs/TessarinUser.log.0", "old\n");
  temp.write("app/Logs/TessarinUser.log", "old\n");
  LogDelegate("TessarinUser").startLog(FilePath(base), FilePath("Logs"), "");
  EXPECT_EQ(namesIn(logs), (std::set<std::string>{"TessarinUser.log", "TessarinUser.log.0"}));
  EXPECT_EQ(logText().rfind("old\n", 0), 0u);
}

TEST_F(LogDelegateTest, UnusableFoldersFailWithTheirMessages) {
  // No channel from an earlier test's start: a start that fails must leave none behind.
  Poco::Logger::root().setChannel(nullptr);
  temp.write("file", "x");
  struct Case {
    std::string base, folder, message;
  };
  for (const Case& c : {Case{temp.file("file"), "Logs", "invalid log path \"" + temp.file("file") + "\" is a file, not a folder"},
                        Case{temp.path(), "file", "invalid log path: " + temp.file("file") + " is a file, not a folder"},
                        Case{temp.file("file/app"), "Logs", "failed to create folder \"" + temp.file("file/app") + "\""}}) {
    LogDelegate delegate("TessarinUser");
    try {
      delegate.startLog(FilePath(c.base), FilePath(c.folder), "");
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(delegate.getLogLevelName(), "trace");
  }
  EXPECT_EQ(Poco::Logger::root().getChannel().get(), nullptr);
}

// The launcher starts the transfer client and the watchdog at the same moment, and on the first start
// neither finds the "Logs" folder: the one whose creation the other's came before still starts.
TEST_F(LogDelegateTest, ProgramsThatCreateTheLogFolderAtOnceAllStart) {
  constexpr int kPrograms = 6;
  int failedRounds = 0;
  std::mutex failureMutex;
  std::string failure;
  for (int round = 0; round < 100; ++round) {
    const std::string folder = temp.file("race" + std::to_string(round));
    std::atomic<int> ready{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> programs;
    for (int i = 0; i < kPrograms; ++i) {
      programs.emplace_back([&] {
        LogInit init("TessarinUser");
        init.setBasePath(FilePath(folder));
        init.setLogFolder(FilePath("Logs"));
        ++ready;
        while (ready.load() < kPrograms) {
        }
        try {
          init.prepareLogFolder();
        } catch (const std::runtime_error& e) {
          ++failed;
          std::lock_guard<std::mutex> lock(failureMutex);
          failure = e.what();
        }
      });
    }
    for (std::thread& program : programs) program.join();
    failedRounds += failed.load() > 0;
    EXPECT_TRUE(stdfs::is_directory(folder + "/Logs"));
  }
  EXPECT_EQ(failedRounds, 0) << failure;
}

TEST_F(LogDelegateTest, LogFileThatCannotBeOpenedLeavesTheStartRunning) {
  stdfs::create_directory(logs + "/TessarinUser.log");  // a folder where the file should be
  LogDelegate delegate("TessarinUser");
  EXPECT_NO_THROW(delegate.startLog(FilePath(base), FilePath("Logs"), ""));
  EXPECT_EQ(delegate.getLogLevelName(), "info");
  const std::uint64_t before = logger::failed_line_count();
  EXPECT_FALSE(logger::get_logger("Later")->info("each later line tries again and is counted"));
  EXPECT_EQ(logger::failed_line_count(), before + 1);

  // Once the obstacle is gone, the next line opens the file.
  stdfs::remove(logs + "/TessarinUser.log");
  EXPECT_TRUE(logger::get_logger("Later")->info("written once the file can be opened"));
  EXPECT_NE(logText().find("written once the file can be opened"), std::string::npos);
}

// With the log file on a full file system, nothing throws: the start-up still reports the log as
// inaccessible (its test line fails), and every operation of FilePath and FileStat, whose failures write
// log lines, gives its designed failure result.
TEST_F(LogDelegateTest, FullDiskLogNeverThrows) {
  stdfs::create_symlink("/dev/full", logs + "/TessarinUser.log");
  const std::uint64_t before = logger::failed_line_count();
  ::testing::internal::CaptureStderr();
  LogDelegate delegate("TessarinUser");
  EXPECT_NO_THROW(delegate.startLog(FilePath(base), FilePath("Logs"), ""));
  const std::string reported = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(reported.find("a log line could not be written"), std::string::npos) << reported;
  EXPECT_EQ(logger::failed_line_count(), before + 1);  // the test line

  for (const char* name : {"FilePath", "FileStat"}) logger::get_logger(name)->set_level(logger::trace);
  temp.write("plain", "x");
  stdfs::create_symlink("loop", temp.file("loop"));  // a link to itself: its status cannot be read
  const std::uint64_t beforeOperations = logger::failed_line_count();
  ::testing::internal::CaptureStderr();
  const FilePath missing(temp.file("missing")), copies(temp.file("copies"));
  using fileops::FileStatWin;
  // Each gives true when the operation returned its designed failure.
  const std::vector<std::pair<const char*, std::function<bool()>>> operations = {
      {"FilePath::createFolder", [&] { return !FilePath(temp.file("plain/sub")).createFolder(); }},
      {"FilePath::exists", [&] { return !FilePath(temp.file("loop/x")).exists(); }},
      {"FilePath::remove", [&] { return !FilePath("/proc/self/comm").remove(); }},
      {"FilePath::renameFolder", [&] { return !FilePath(missing).renameFolder(FilePath(temp.file("elsewhere"))); }},
      {"FileStat status", [&] { return FileStatWin(FilePath(temp.file("loop/x"))).getFileType() == 0; }},
      {"FileStat::isFolder", [&] { return !FileStatWin(FilePath(temp.file("loop/x"))).isFolder(); }},
      {"FileStat::getSize", [&] { return FileStatWin(missing).getSize() == 0; }},
      {"FileStat::calculateFolderSize", [&] { return FileStatWin(missing).calculateFolderSize(missing) == 0; }},
      {"FileStat::copyTo", [&] { return FileStatWin(missing).copyTo(FilePath("copy"), copies).getUtf8String().empty(); }},
      {"FileStat::copyFolder", [&] { return !FileStatWin(missing).copyFolder(copies); }},
      {"FileStat::hasWriteAccess", [&] { return !FileStatWin(FilePath(temp.file("plain/sub"))).hasWriteAccess(); }},
      {"FileStat::hasReadAccess", [&] { return FileStatWin(missing).hasReadAccess(); }},
  };
  for (const auto& operation : operations) {
    bool designed = false;
    EXPECT_NO_THROW(designed = operation.second()) << operation.first;
    EXPECT_TRUE(designed) << operation.first;
  }
  ::testing::internal::GetCapturedStderr();
  EXPECT_GE(logger::failed_line_count() - beforeOperations, 8u);  // every failure above wrote a line
}

TEST_F(LogDelegateTest, LevelChangesReachEveryLogger) {
  auto early = logger::get_logger("Early");
  LogDelegate delegate("TessarinUser");
  delegate.startLog(FilePath(base), FilePath("Logs"), "");
  auto later = logger::get_logger("Later");
  delegate.updateLogLevel("debug");
  EXPECT_EQ(delegate.getLogLevelName(), "debug");
  EXPECT_EQ(Poco::Logger::root().getLevel(), 7);
  for (const auto& log : {early, later, logger::get_logger("LogDelegate")}) {
    EXPECT_TRUE(log->is_enabled(logger::debug)) << log->name();
    EXPECT_FALSE(log->is_enabled(logger::trace)) << log->name();
  }
  later->debug("debug now");
  EXPECT_NE(logText().find("[Later-DEBUG] debug now"), std::string::npos);

  later->set_level(logger::error);
  const std::string before = logText();
  for (const char* name : {"debug", "verbose", ""}) delegate.updateLogLevel(name);
  EXPECT_FALSE(later->is_enabled(logger::debug));
  EXPECT_EQ(delegate.getLogLevelName(), "debug");
  EXPECT_EQ(logText(), before);
  delegate.updateLogLevel("error");
  EXPECT_FALSE(early->is_enabled(logger::warning));
  EXPECT_EQ(Poco::Logger::root().getLevel(), 3);
}

TEST_F(LogDelegateTest, UnprivilegedFailures) {
  ASSERT_EQ(::chmod(temp.path().c_str(), 0777), 0);
  const int result = runUnprivileged([&]() -> int {
    // A clear request whose files cannot be deleted: the log starts and names the failure.
    const std::string locked = temp.file("locked");
    stdfs::create_directories(locked + "/Logs");
    for (const char* name : {".delete.TessarinUser.log", "TessarinUser.log", "TessarinUser.log.0"})
      std::ofstream(locked + "/Logs/" + name) << "old\n";
    ::chmod((locked + "/Logs").c_str(), 0555);
    LogDelegate delegate("TessarinUser");
    delegate.startLog(FilePath(locked), FilePath("Logs"), "");
    if (namesIn(locked + "/Logs").size() != 3) return 10;
    const std::string text = readFile(locked + "/Logs/TessarinUser.log");
    if (text.find("-ERROR] error clearing logs :Failed to clear all the log files\n") == std::string::npos) return 11;

    // A read-only log file in a read-only folder is made writable again by the start.
    const std::string readOnly = temp.file("readonly");
    stdfs::create_directories(readOnly + "/Logs");
    std::ofstream(readOnly + "/Logs/TessarinUser.log") << "old\n";
    ::chmod((readOnly + "/Logs/TessarinUser.log").c_str(), 0444);
    ::chmod((readOnly + "/Logs").c_str(), 0555);
    LogDelegate second("TessarinUser");
    second.startLog(FilePath(readOnly), FilePath("Logs"), "");
    if (::access((readOnly + "/Logs").c_str(), W_OK) != 0) return 12;
    if (::access((readOnly + "/Logs/TessarinUser.log").c_str(), W_OK) != 0) return 13;
    logger::get_logger("Later")->info("written after the repair");
    if (readFile(readOnly + "/Logs/TessarinUser.log").find("written after the repair") == std::string::npos) return 14;
    ::chmod((locked + "/Logs").c_str(), 0755);
    return 0;
  });
  if (result == kCannotDropPrivileges) GTEST_SKIP() << "cannot run as an unprivileged user here";
  EXPECT_EQ(result, 0);
}

using FakeConfig = StubJsonConfig;

TEST(LogDelegateWindows, DebugModeFollowsTheConfiguredLevel) {
  try {
    LogDelegateWindows::isDebugModeEnabled();
    ADD_FAILURE() << "no error without a configuration";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "invalid map<K, T> key");
  }
  FakeConfig info("info"), trace("trace");
  ServiceContainer::registerInstance<IJsonConfig>(&info);
  EXPECT_FALSE(LogDelegateWindows::isDebugModeEnabled());
  ServiceContainer::registerInstance<IJsonConfig>(&trace);
  EXPECT_TRUE(LogDelegateWindows::isDebugModeEnabled());
  ServiceContainer::unregister<IJsonConfig>();
}

// In a child process: the start sets the process's program prefix, levels and channels, which the
// other tests of this process must not inherit (a program starts its log once).
TEST(LogDelegateWindows, StartsInTheLogsFolderBesideTheProgram) {
  const std::string name = "TessarinUserTest" + std::to_string(::getpid());
  const std::string folder = WinAppPathResolver().getExecutableFolder().getUtf8String() + "/Logs";
  EXPECT_EQ(LogDelegateWindows::getLogPath(), folder);
  const std::string file = folder + "/" + name + ".log";
  ChildProcess child([&]() -> std::string {
    logger::set_all_loggers_level(logger::error);  // the level of a process that loaded no configuration
    LogDelegateWindows delegate(name);  // its logger exists before the start and keeps its flags
    delegate.startLog();
    delegate.logError("failed");
    delegate.logInfo("hidden");
    logger::set_global_log_level(logger::info);  // as the configuration store does when it loads
    delegate.logInfo("shown");
    delegate.logWarning("warned");
    delegate.logDebug("hidden");
    delegate.logTrace("hidden");
    const std::string text = readFile(file);
    stdfs::remove(file);
    // The lines' own part: an earlier test of the parent may have set a program prefix.
    for (const std::string& line : {" [" + name + "-ERROR] failed\n", " [" + name + "-INFO] shown\n",
                                    " [" + name + "-WARN] warned\n"})
      if (text.find(line) == std::string::npos) return "no line '" + line + "' in:\n" + text;
    if (text.find("hidden") != std::string::npos) return "a hidden line in:\n" + text;
    return "";
  });
  EXPECT_EQ(child.result(), "");
}
