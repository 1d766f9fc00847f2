/*
 * Runs the log-clearing and log-saving services against a temporary Logs folder and checks what
 * they leave there. The fixture registers an AppPathConfigurator for that folder in
 * ServiceContainer, and clearing cannot run without it. Clearing is driven through a subclass
 * whose launcher ends in a recorder, so the tests see which programs would be stopped and whether
 * the flag files were there first. The order of file creation comes from inotify, the archive is
 * read back with Poco's Zip classes, and the services' log lines are caught by LineCapture.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <sys/inotify.h>
#include <unistd.h>

#include <Poco/Zip/ZipArchive.h>
#include <Poco/Zip/ZipStream.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>

#include "common/AppPathConfigurator.h"
#include "common/IProcessManipulator.h"
#include "common/TesAppLauncher.h"
#include "logging/files/ClearLogService.h"
#include "logging/files/CompressLogService.h"
#include "modules/base/ServiceContainer.h"
#include "tests/support/LineCapture.h"
#include "tests/support/TempFolder.h"

using fileops::FilePath;
namespace stdfs = std::filesystem;

namespace {

// The order counts: creationOrder results are compared with this whole list, and one test takes
// everything after the first entry as what remains to be created.
const std::vector<std::string> kFlagNames = {".delete.TessarinApp.log", ".delete.TessarinWatchdog.log",
                                             ".delete.TessarinUser.log", ".delete.TessarinClient.log"};

// Records each termination and which flag files were in place when it came.
class RecordingManipulator : public IProcessManipulator {
 public:
  explicit RecordingManipulator(std::string logs) : logs_(std::move(logs)) {}
  void terminate(const FilePath& name) override {
    terminated.push_back(name.getUtf8String());
    // One flag missing at one termination turns the result false for good, so a true value means
    // that all four flags were there before the first program was stopped.
    for (const auto& flag : kFlagNames) allFlagsThere = allFlagsThere && stdfs::exists(logs_ + "/" + flag);
  }
  void launchApp(const std::string&) override {}
  void launchWatchdog() override {}
  void launchUser() override {}
  void launchClient() override {}

  std::vector<std::string> terminated;
  // Stays true when nothing is terminated, so it proves something only together with a check of
  // the terminated list.
  bool allFlagsThere = true;

 private:
  std::string logs_;
};

class ClearLogServiceWithFakeProcesses : public ClearLogService {
 public:
  explicit ClearLogServiceWithFakeProcesses(std::shared_ptr<RecordingManipulator> manipulator)
      : manipulator_(std::move(manipulator)) {}
  // A real TesAppLauncher is built around the recorder, so the launcher's own code runs too.
  // Launchers from repeated calls share one recorder, and its list grows over several runs.
  std::shared_ptr<TesAppLauncher> createLauncher() override { return std::make_shared<TesAppLauncher>(manipulator_); }

 private:
  std::shared_ptr<RecordingManipulator> manipulator_;
};

// The names of the files created in `folder`, in creation order, while `action` runs.
template <typename Action> std::vector<std::string> creationOrder(const std::string& folder, Action action) {
  // Non-blocking, so that the read loop below ends with an error once the queue is empty instead
  // of waiting for further events.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(watch, 0);
  // A name appears when it is created or renamed into the folder (a file replaced whole comes by
  // rename); a temporary name that goes again (renamed away, deleted) is not one of them.
  EXPECT_GE(::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE), 0);
  // The watch is already in place here; the kernel queues the events while the action runs, and
  // they are read afterwards.
  action();
  std::vector<std::string> names;
  alignas(inotify_event) char buffer[8192];
  for (ssize_t got; (got = ::read(watch, buffer, sizeof buffer)) > 0;)
    for (char* at = buffer; at < buffer + got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->len && (event->mask & (IN_CREATE | IN_MOVED_TO))) names.emplace_back(event->name);
      // For example, x.tmp created and then renamed to a.log gives a create, a moved-from and a
      // moved-to event: x.tmp is added, erased, and a.log appended, leaving just a.log.
      if (event->len && (event->mask & (IN_MOVED_FROM | IN_DELETE)))
        names.erase(std::remove(names.begin(), names.end(), std::string(event->name)), names.end());
      // Events vary in size: len counts the name with its null padding, so the step to the next
      // event must use it and not the length of the string.
      at += sizeof(inotify_event) + event->len;
    }
  ::close(watch);
  return names;
}

class LogServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A base folder whose own path contains ".log": only file names decide what is archived.
    base_ = temp_.file("my.logs");
    logs_ = base_ + "/Logs";
    stdfs::create_directories(logs_);
    ServiceContainer::registerInstance(&configurator_);
  }
  // The container was given the address of a fixture member, so the entry has to go before the
  // fixture is destroyed.
  void TearDown() override { ServiceContainer::unregister<AppPathConfigurator>(); }

  void write(const std::string& relative, const std::string& content) {
    const stdfs::path path = stdfs::path(logs_) / relative;
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  // A missing file reads as an empty string, the same as an empty one.
  std::string read(const std::string& relative) {
    std::ifstream in(stdfs::path(logs_) / relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The entries of the archive with their contents.
  std::map<std::string, std::string> archived() {
    std::ifstream in(logs_ + "/DebugLogs.zip", std::ios::binary);
    Poco::Zip::ZipArchive archive(in);
    std::map<std::string, std::string> entries;
    for (auto it = archive.headerBegin(); it != archive.headerEnd(); ++it) {
      // Reading an entry moves the position of its stream, so each entry gets a stream of its own.
      std::ifstream again(logs_ + "/DebugLogs.zip", std::ios::binary);
      Poco::Zip::ZipInputStream entry(again, it->second);
      entries[it->first] = std::string(std::istreambuf_iterator<char>(entry), std::istreambuf_iterator<char>());
      EXPECT_EQ(it->second.getCompressionMethod(), Poco::Zip::ZipCommon::CM_DEFLATE) << it->first;
    }
    return entries;
  }

  TempFolder temp_;
  std::string base_;
  std::string logs_;
  // Initialised before SetUp fills base_ and logs_, hence the spelled-out paths here and in the
  // next member. temp_ must stay declared above both, and manipulator_ above clear_.
  AppPathConfigurator configurator_{FilePath(temp_.file("my.logs"))};
  std::shared_ptr<RecordingManipulator> manipulator_ = std::make_shared<RecordingManipulator>(temp_.file("my.logs/Logs"));
  ClearLogServiceWithFakeProcesses clear_{manipulator_};
  // Three programs in the order they are stopped, against four flags: TessarinApp gets a flag but
  // is not terminated.
  const std::vector<std::string> programs_{"TessarinClient.exe", "TessarinUser.exe", "TessarinWatchdog.exe"};
};

}  // namespace

TEST_F(LogServicesTest, ClearLogsWritesTheFourFlagsInOrderThenEndsTheProcesses) {
  LineCapture lines;
  logger::get_logger("ClearLogService")->set_level(logger::info);
  EXPECT_EQ(creationOrder(logs_, [&] { clear_.run(); }), kFlagNames);
  for (const auto& flag : kFlagNames) EXPECT_EQ(read(flag), " ") << flag;
  EXPECT_EQ(manipulator_->terminated, programs_);
  EXPECT_TRUE(manipulator_->allFlagsThere);
  EXPECT_TRUE(lines.hasLineEndingWith("Creating flag files for Tessarin app processes"));
}

TEST_F(LogServicesTest, ClearLogsKeepsAFlagOfAnEarlierRequest) {
  write(".delete.TessarinApp.log", "earlier");
  // The flag already there causes no event, neither by creation nor by a rename over it, so the
  // list starts at the second name.
  EXPECT_EQ(creationOrder(logs_, [&] { clear_.run(); }),
            std::vector<std::string>(kFlagNames.begin() + 1, kFlagNames.end()));
  EXPECT_EQ(read(".delete.TessarinApp.log"), "earlier");
  EXPECT_EQ(manipulator_->terminated, programs_);

  // A second request finds every flag in place and stops the programs again.
  clear_.run();
  // Three programs in each of two runs, recorded in the same list.
  EXPECT_EQ(manipulator_->terminated.size(), 6u);
}

TEST_F(LogServicesTest, ClearLogsStopsNothingWhenAFlagCannotBeWritten) {
  LineCapture lines;
  // Without the folder the first flag already fails; the service must then neither create the
  // folder nor go on to the terminations.
  stdfs::remove_all(logs_);
  clear_.run();
  EXPECT_TRUE(lines.hasLineEndingWith("-ERROR] Unable to create " + logs_ + "/.delete.TessarinApp.log"));
  EXPECT_TRUE(manipulator_->terminated.empty());
  EXPECT_FALSE(stdfs::exists(logs_));
}

TEST_F(LogServicesTest, ClearLogsNeedsTheApplicationFolder) {
  ServiceContainer::unregister<AppPathConfigurator>();
  EXPECT_THROW(clear_.run(), std::out_of_range);
  EXPECT_TRUE(manipulator_->terminated.empty());
}

TEST_F(LogServicesTest, SaveLogsPacksTheLogFilesUnderTheirBareNames) {
  LineCapture lines;
  logger::get_logger("CompressLogService")->set_level(logger::trace);
  for (const char* name : {"TessarinUser.log", "TessarinUser.log.0", "TessarinClient.log", ".delete.TessarinApp.log"})
    write(name, std::string("content of ") + name);
  write("notes.txt", "not a log");
  write("DebugLogs.zip", "an old archive, replaced");
  write("old.log/inside.log", "a folder directly in Logs is not entered");
  write("Transfers/t0.log", "transfer 0");
  write("Transfers/a/t1.log", "first t1");
  write("Transfers/b/t1.log", "second t1");
  write("Transfers/b/readme.txt", "not a log");
  stdfs::create_directories(logs_ + "/Transfers/c/folder.log");  // a folder with a log-like name

  CompressLogService().compressLogs();

  const auto entries = archived();
  std::set<std::string> names;
  for (const auto& [name, content] : entries) names.insert(name);
  // Four files directly in Logs, t0.log and the two t1.log make seven. The text files, the old
  // archive, inside.log and the folder named folder.log are left out.
  EXPECT_EQ(names.size(), 7u);
  for (const char* name : {"TessarinUser.log", "TessarinUser.log.0", "TessarinClient.log", ".delete.TessarinApp.log"})
    EXPECT_EQ(entries.count(name) ? entries.at(name) : "", std::string("content of ") + name);
  EXPECT_EQ(entries.count("t0.log") ? entries.at("t0.log") : "", "transfer 0");
  // Two transfer logs of one name: both kept, the second named after its place in the Logs folder.
  ASSERT_EQ(entries.count("t1.log"), 1u);
  // Which t1.log is met first depends on the directory order, so both outcomes are accepted. If
  // the one in a comes first it keeps the bare name, and the other becomes Transfers_b_t1.log, its
  // path below Logs with underscores for slashes.
  const bool aFirst = entries.at("t1.log") == "first t1";
  const std::string other = aFirst ? "Transfers_b_t1.log" : "Transfers_a_t1.log";
  EXPECT_EQ(entries.count(other) ? entries.at(other) : "", aFirst ? "second t1" : "first t1");

  EXPECT_TRUE(lines.hasLineEndingWith("Compressing log files"));
  EXPECT_TRUE(lines.hasLineEndingWith("adding file to archive: " + logs_ + "/TessarinClient.log"));
  EXPECT_TRUE(lines.hasLineEndingWith("Successfully compressed log files"));
  EXPECT_FALSE(lines.hasLineContaining("Error compressing"));
}

TEST_F(LogServicesTest, SaveLogsWithoutTransfersFolderTakesTheLogsFolderOnly) {
  LineCapture lines;
  logger::get_logger("CompressLogService")->set_level(logger::debug);
  write("TessarinApp.log", "app");
  CompressLogService().compressLogs();
  // Comparing the whole map also shows that the archive, written into the folder being packed,
  // does not contain itself.
  EXPECT_EQ(archived(), (std::map<std::string, std::string>{{"TessarinApp.log", "app"}}));
  EXPECT_TRUE(lines.hasLineEndingWith("Nothing to compress, Transfer directory does not exist"));
}

TEST_F(LogServicesTest, SaveLogsReportsAFailureWithoutThrowing) {
  LineCapture lines;
  // With no Logs folder there is nowhere to write the archive; the failure must end as an error
  // line and not reach the caller as an exception.
  stdfs::remove_all(logs_);
  EXPECT_NO_THROW(CompressLogService().compressLogs());
  EXPECT_TRUE(lines.hasLineContaining("-ERROR] Error compressing log files: "));
}
