#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/TesAppLauncher.h"
#include "common/VersionCheckerWin.h"
#include "common/WinProcessManipulator.h"
#include "common/WinProtocolHandlerRegistration.h"
#include "common/WinTaskSchedulerRegistration.h"
#include "config/IExclusionListMigration.h"
#include "config/JsonConfig.h"
#include "launcher/InstallerArgHandler.h"
#include "platform/ProcessHandle.h"
#include "tests/common/StandIn.h"
#include "tests/support/FileText.h"
#include "tests/support/LineCapture.h"
#include "tests/support/RecordingReporter.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Unprivileged.h"

namespace {

namespace fs = std::filesystem;
using fileops::FilePath;

// One file name serves both places a commit puts a shortcut: the autostart folder and the
// applications folder.
const std::string kShortcut = "Tessarin App.desktop";

// Notes the calls in order and moves no files, so a test can tell that the migration ran, that it
// was skipped, or that its two steps changed places.
class RecordingExclusionLists : public IExclusionListMigration {
 public:
  void separateManifestAndExclusionFolders() override { calls.push_back("separate"); }
  void removeUploadExclusionLists() override { calls.push_back("removeUpload"); }
  std::vector<std::string> calls;
};

std::string version() { return VersionCheckerWin().getCurrentVersion(); }

// Expected event of the fullExeInstall form. The codes used below are 1 update-fail, 2
// update-cancel, 3 update-success, 7 install-success and 8 uninstall-success.
RecordedEvent status(int code) { return RecordedEvent::install(code, version()); }
RecordedEvent schemeEvent(const std::string& action) {
  return RecordedEvent::event("TessarinAppInstall", action, version());
}

using test_files::read;
using test_files::write;

// The launcher's folder with stand-ins of this run's own names for the four programs, the user's
// folders, registry (with the URL scheme and the task) and the update backup in the test's folder.
class InstallerCommandsTest : public ::testing::Test {
 protected:
  // The members are built before this body runs, so root_ and programs_ are usable here. The last
  // argument of setenv replaces values that an earlier test's fixture left in the process.
  InstallerCommandsTest() {
    ::setenv("TESSARIN_REGISTRY_FILE", root_.file("registry.json").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", root_.file("config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", root_.file("data").c_str(), 1);
    ::setenv("HOME", root_.file("home").c_str(), 1);
    ::unsetenv("APPDATA");
    // At debug level these loggers let through the lines that the tests look for in lines_.
    for (const char* name : {"InstallerArgHandler", "TesAppLauncher", "IProcessManipulator"})
      logger::get_logger(name)->set_level(logger::debug);
    programs_.installAll();
    write(app_ + "/clienticon.ico", "icon");
  }

  // Each call builds a new handler over the same config_ and lists_, so their state carries over
  // between commands of one test. Without an argument it reports to reporter_.
  std::unique_ptr<InstallerArgHandler> handler(std::shared_ptr<IGAReporter> reporter = nullptr) {
    return std::make_unique<InstallerArgHandler>(reporter ? reporter : reporter_, config_, lists_, FilePath(app_),
                                                 names());
  }
  const ProgramNames& names() const { return programs_.names(); }
  // Lies under the folder set as XDG_CONFIG_HOME, outside app_, so deleting the application folder
  // does not touch it.
  std::string backup() const { return root_.file("config/Tessarin_backup"); }
  std::string shortcut(const char* folder) const { return root_.file(folder) + "/" + kShortcut; }
  // Counts the client, user and watchdog programs, so 3 means all are up. A launcher is not
  // counted: the uninstall test expects 0 before it ends the one it started.
  unsigned running() { return TesAppLauncher(FilePath(app_), names()).countRunning(); }
  // Reads the store anew on each call, under the task name derived from app_. The result is empty
  // when no such task is registered, so tests assert it before they dereference it.
  std::optional<platform::ScheduledTaskDefinition> task() const {
    return platform::TaskSchedulerStore().find(WinTaskSchedulerRegistration(FilePath(app_)).taskName());
  }
  WinProtocolHandlerRegistration scheme() const {
    // The installed launcher, under the run's own name, is what the page's URL opens.
    return WinProtocolHandlerRegistration(WinProtocolHandlerRegistration::kScheme, FilePath(app_), names());
  }
  // The application as after a commit, switched off again.
  void stopEverything() { TesAppLauncher(FilePath(app_), names()).stopAll(); }

  // Must stay the first member: app_, and through it programs_ and config_, are initialised from
  // it, and it is destroyed after them.
  TempFolder root_;
  const std::string app_ = root_.file("app");
  standin::Installation programs_{app_};
  std::shared_ptr<RecordingReporter> reporter_ = std::make_shared<RecordingReporter>();
  std::shared_ptr<JsonConfig> config_ = std::make_shared<JsonConfig>(FilePath(app_ + "/TessarinClient.json"));
  std::shared_ptr<RecordingExclusionLists> lists_ = std::make_shared<RecordingExclusionLists>();
  LineCapture lines_;
};

// A plain file at the backup's path must count as no backup, so both cases expect the events and
// steps of a first install.
TEST_F(InstallerCommandsTest, CommitOfAFirstInstallRegistersAndStartsTheApplication) {
  struct Case {
    const char* name;
    bool backupIsAFile;
  };
  for (const Case c : {Case{"no backup", false}, Case{"a backup that is a file", true}}) {
    SCOPED_TRACE(c.name);
    // Drops the scheme and the task of the previous case; otherwise the second commit would not
    // start from an unregistered application.
    fs::remove(root_.file("registry.json"));
    if (c.backupIsAFile) write(backup(), "not a folder");
    reporter_->clear();
    lists_->calls.clear();

    handler()->handle({"commit", "fullExeInstall"});
    EXPECT_TRUE(lines_.hasLineEndingWith("Handling install"));
    // The whole list is compared, so an extra event or another order fails too. A first install
    // reports no protocol-handler-missing, unlike an update.
    EXPECT_EQ(reporter_->events(), (std::vector<RecordedEvent>{status(7), schemeEvent("protocol-handler-create")}));
    EXPECT_TRUE(scheme().isValid());
    EXPECT_TRUE(fs::exists(shortcut("config/autostart")));
    EXPECT_TRUE(fs::exists(shortcut("data/applications")));
    EXPECT_EQ(lists_->calls, (std::vector<std::string>{"separate", "removeUpload"}));
    EXPECT_EQ(running(), 3u);
    ASSERT_TRUE(task());
    EXPECT_TRUE(task()->enabled);
    // ISO 8601 for 15 minutes, that is 900 seconds.
    EXPECT_EQ(task()->interval, "PT15M");
    EXPECT_EQ(task()->command, app_ + "/" + names().app) << "the task runs the launcher installed";
    EXPECT_EQ(config_->getUpdateChecked(), "");  // only the installer package's form puts checks off
    // Processes left running would make the next case's commit skip the exclusion lists, and its
    // check of lists_ would fail.
    stopEverything();
  }
}

// Writing a file below the backup's path creates the folder, which makes this commit an update.
// The registry is still empty, so the scheme is first reported missing and then created.
TEST_F(InstallerCommandsTest, CommitOfAnUpdateRepairsTheRegistrationAndRemovesTheLeftovers) {
  write(backup() + "/TessarinClient.json", "{}");
  write(app_ + "/Updates/TessarinApp_Installer_2.0.0.exe", "x");
  write(app_ + "/Updates_started/TessarinApp_Installer_2.0.0.exe", "x");
  handler()->handle({"commit", "fullExeInstall"});
  EXPECT_TRUE(lines_.hasLineEndingWith("Handling update"));
  EXPECT_EQ(reporter_->events(), (std::vector<RecordedEvent>{status(3), schemeEvent("protocol-handler-missing"),
                                                             schemeEvent("protocol-handler-create")}));
  EXPECT_TRUE(scheme().isValid());
  for (const std::string& gone : {backup(), app_ + "/Updates", app_ + "/Updates_started"})
    EXPECT_FALSE(fs::exists(gone)) << gone;
  EXPECT_EQ(running(), 3u);
}

TEST_F(InstallerCommandsTest, TheInstallerPackagesCommitPutsUpdateChecksFarAhead) {
  // The handler reads the clock somewhere between the two times, so a run across midnight may
  // store either day; both are accepted below.
  const std::time_t before = std::time(nullptr);
  handler()->handle({"commit", "msiInstall"});
  const std::time_t after = std::time(nullptr);
  EXPECT_EQ(reporter_->events().at(0), RecordedEvent::event("TessarinAppInstall", "install-success-msi", version()));

  // A second object loads the file from disk, so the test passes only if the commit saved the date
  // and did not merely set it in config_.
  JsonConfig stored{FilePath(app_ + "/TessarinClient.json")};
  ASSERT_TRUE(stored.load());
  const std::string checked = stored.getUpdateChecked();
  auto day = [](std::time_t at) {
    // Adds 7300 days of 24 hours, 630720000 seconds, which fits a 32-bit int. From noon on
    // 2024-01-01 this gives 2043-12-27: 20 years less the five leap days between.
    at += 7300 * 24 * 3600;
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", std::localtime(&at));
    return std::string(text);
  };
  // Searching backwards from position 0 can match only at the start, so this compares the date and
  // ignores whatever follows it.
  EXPECT_TRUE(checked.rfind(day(before), 0) == 0 || checked.rfind(day(after), 0) == 0) << checked;
}

// One running program is enough for a commit to leave the exclusion lists alone.
TEST_F(InstallerCommandsTest, CommitWhileAProcessRunsLeavesTheListsAndRestartsAllThree) {
  WinProcessManipulator(FilePath(app_), names()).launchWatchdog();
  const auto watchdog = programs_.ids(names().watchdog);
  ASSERT_EQ(watchdog.size(), 1u);
  handler()->handle({"commit", "fullExeInstall"});
  EXPECT_TRUE(lists_->calls.empty());
  EXPECT_TRUE(lines_.hasLineEndingWith("Not all Tessarin App processes are running. Restarting"));
  EXPECT_EQ(running(), 3u);
  // A new process id shows that the running watchdog was ended and started again, not merely
  // joined by the two missing programs.
  EXPECT_NE(programs_.ids(names().watchdog), watchdog);
}

// The backup goes only when all of it came back; the version it holds then runs on.
TEST_F(InstallerCommandsTest, RollbackOfAnUpdatePutsTheBackupBackAndStartsIt) {
  write(app_ + "/TessarinClient.json", "{\"from\": \"the update\"}");
  write(app_ + "/Updates/TessarinApp_Installer_2.0.0.exe", "x");
  write(app_ + "/Updates_started/TessarinApp_Installer_2.0.0.exe", "x");
  fs::create_directories(backup());
  fs::copy(app_, backup(), fs::copy_options::recursive);
  write(backup() + "/TessarinClient.json", "{\"from\": \"before\"}");
  write(backup() + "/lib/removed-by-the-update.so", "old");
  // The copy took the two update folders along; left in the backup, they would be part of what the
  // rollback puts back.
  fs::remove_all(backup() + "/Updates");
  fs::remove_all(backup() + "/Updates_started");

  handler()->handle({"rollback", "fullExeInstall"});
  EXPECT_TRUE(lines_.hasLineEndingWith("Handling update rollback"));
  EXPECT_EQ(reporter_->events(), std::vector<RecordedEvent>{status(2)});
  EXPECT_EQ(read(app_ + "/TessarinClient.json"), "{\"from\": \"before\"}");
  EXPECT_EQ(read(app_ + "/lib/removed-by-the-update.so"), "old");
  for (const std::string& gone : {backup(), app_ + "/Updates", app_ + "/Updates_started"})
    EXPECT_FALSE(fs::exists(gone)) << gone;
  EXPECT_EQ(running(), 3u);
  ASSERT_TRUE(task());
  EXPECT_TRUE(task()->enabled);
}

// A copy that leaves anything behind fails the rollback: the backup, the only whole copy, stays.
TEST_F(InstallerCommandsTest, RollbackWhoseCopyFailsKeepsTheBackup) {
  write(backup() + "/TessarinClient.json", "{\"from\": \"before\"}");
  write(backup() + "/lib/library.so", "old");
  // Mode 0755 lets another user enter and read these folders, so the rollback can see and read the
  // backup and fails only when it writes.
  for (const std::string& folder : {root_.path(), root_.file("config"), backup(), backup() + "/lib"})
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(app_.c_str(), 0755), 0);  // root's: the unprivileged user cannot write into it

  // The body answers by number: 0 when all holds, otherwise 10 to 13 for the first check that
  // failed, which the message at the end explains.
  const int result = runUnprivileged([&]() -> int {
    LineCapture lines;
    auto reporter = std::make_shared<RecordingReporter>();
    handler(reporter)->handle({"rollback", "fullExeInstall"});
    if (reporter->events() != std::vector<RecordedEvent>{status(1)}) return 10;
    if (!lines.hasLineEndingWith("Error rolling back update. Cannot copy files back to install directory")) return 11;
    if (read(backup() + "/lib/library.so") != "old") return 12;
    if (running() != 0) return 13;
    return 0;
  });
  if (result == kCannotDropPrivileges) GTEST_SKIP() << "cannot run as an unprivileged user here";
  EXPECT_EQ(result, 0) << "10: events, 11: no error line, 12: backup gone, 13: processes started";
}

TEST_F(InstallerCommandsTest, RollbackOfAFirstInstallTouchesNothing) {
  std::vector<std::string> before;
  // Takes every path below the root, so a file or folder that the rollback creates, removes or
  // renames shows up in the comparison.
  for (const auto& entry : fs::recursive_directory_iterator(root_.path())) before.push_back(entry.path().string());
  handler()->handle({"rollback", "msiInstall"});
  EXPECT_TRUE(lines_.hasLineEndingWith("Handling install rollback"));
  EXPECT_EQ(reporter_->events(), std::vector<RecordedEvent>{RecordedEvent::event("TessarinAppInstall",
                                                                                 "install-cancel-msi", version())});
  std::vector<std::string> after;
  for (const auto& entry : fs::recursive_directory_iterator(root_.path())) after.push_back(entry.path().string());
  EXPECT_EQ(after, before);
  EXPECT_EQ(running(), 0u);
  EXPECT_TRUE(lists_->calls.empty());
}

// Here a running program's file can be deleted: the launcher that runs the uninstall goes with its
// folder.
TEST_F(InstallerCommandsTest, UninstallRemovesEverythingTheApplicationRegistered) {
  handler()->handle({"commit", "fullExeInstall"});
  ASSERT_TRUE(task());
  WinProcessManipulator(FilePath(app_), names()).launchApp("");
  const auto launcherIds = programs_.ids(names().app);
  ASSERT_EQ(launcherIds.size(), 1u);
  // Opened while the launcher's id is at hand; the test ends the process through this handle after
  // the uninstall has deleted its program file.
  platform::ProcessHandle runningLauncher;
  ASSERT_EQ(runningLauncher.open(launcherIds[0]), 0);
  // Drops the events of the commit, so that the final check sees those of the uninstall alone.
  reporter_->clear();

  handler()->handle({"uninstall", ""});
  EXPECT_TRUE(lines_.hasLineEndingWith("Handling uninstall"));
  EXPECT_FALSE(scheme().exists());
  EXPECT_FALSE(fs::exists(root_.file("data/applications/tessarin-tesclient.desktop")));
  EXPECT_FALSE(fs::exists(shortcut("config/autostart")));
  EXPECT_FALSE(fs::exists(shortcut("data/applications")));
  EXPECT_FALSE(fs::exists(app_));
  EXPECT_FALSE(task());
  EXPECT_EQ(running(), 0u);
  EXPECT_EQ(reporter_->events(), std::vector<RecordedEvent>{status(8)});

  int error = 0;
  ASSERT_EQ(runningLauncher.kill(), 0);
  runningLauncher.waitForEnd(std::chrono::seconds(20), error);
}

// One missing program is enough to keep the whole folder, the remaining programs included. The
// uninstall still reports success, code 8.
TEST_F(InstallerCommandsTest, UninstallKeepsAFolderThatIsNoInstallation) {
  fs::remove(app_ + "/" + names().watchdog);
  write(app_ + "/documents/letter.txt", "keep me");
  handler()->handle({"uninstall", ""});
  EXPECT_TRUE(lines_.hasLineEndingWith("Not deleting folder \"" + app_ +
                                       "\": it does not hold the Tessarin App programs, so it is no installation folder"));
  EXPECT_EQ(read(app_ + "/documents/letter.txt"), "keep me");
  EXPECT_TRUE(fs::exists(app_ + "/" + names().app));
  EXPECT_EQ(reporter_->events(), std::vector<RecordedEvent>{status(8)});
}

TEST_F(InstallerCommandsTest, CommandsMatchExactly) {
  // Only the capital letter differs from a valid command. With msiInstall a real commit would have
  // stored a date, which gives the last check its meaning.
  handler()->handle({"Commit", "msiInstall"});
  EXPECT_TRUE(lines_.hasLineEndingWith("Cannot handle command: Commit"));
  EXPECT_TRUE(reporter_->events().empty());
  EXPECT_FALSE(fs::exists(root_.file("registry.json")));
  EXPECT_EQ(running(), 0u);
  EXPECT_EQ(config_->getUpdateChecked(), "");
}

}  // namespace
