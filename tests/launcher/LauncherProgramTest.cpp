// The program TessarinApp.exe itself, copied into a temporary application folder under a name of this
// run's own, in the two runs that end before it looks for any process: beside a launcher that holds
// the lock, and with a log folder it cannot make.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/SingleInstanceLock.h"
#include "tests/common/StandIn.h"
#include "tests/support/FileText.h"
#include "platform/DetachedProcess.h"
#include "platform/ProcessList.h"
#include "tests/support/PollUntil.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Unprivileged.h"

namespace {

namespace fs = std::filesystem;

using test_files::read;

class LauncherProgram : public ::testing::Test {
 protected:
  LauncherProgram() {
    ::setenv("XDG_RUNTIME_DIR", root_.file("run").c_str(), 1);
    ::setenv("TESSARIN_MESSAGEBOX_LOG", root_.file("boxes.log").c_str(), 1);
    ::setenv("TESSARIN_REGISTRY_FILE", root_.file("registry.json").c_str(), 1);
    fs::create_directories(root_.file("run"));
    ::chmod(root_.file("run").c_str(), 0700);
    // Nothing of the user's own desktop: the lock, keys and stores stay in the test's folder.
    ::setenv("XDG_CONFIG_HOME", root_.file("config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", root_.file("data").c_str(), 1);
    ::unsetenv("APPDATA");
    fs::create_directories(app_);
    fs::copy_file(TESSARIN_LAUNCHER_PROGRAM, program_);
  }

  TempFolder root_;
  const std::string app_ = root_.file("app");
  const std::string program_ = app_ + "/" + standin::uniqueName("TessarinApp");
};

}  // namespace

TEST_F(LauncherProgram, EndsAtOnceWhileAnotherLauncherRuns) {
  platform::SingleInstanceLock first("com.tessarin.MurvaleLauncher");
  ASSERT_TRUE(first.acquire());
  const ProgramResult result = runProgram(program_, {"--autoRestart"});
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_FALSE(fs::exists(app_ + "/Logs"));
  EXPECT_FALSE(fs::exists(root_.file("boxes.log")));
}

TEST_F(LauncherProgram, AFailureBeforeTheLogIsTheMessageBoxAndExitCodeOne) {
  std::ofstream(app_ + "/Logs") << "not a folder";
  const std::string output = root_.file("output.txt");
  const ProgramResult result = runProgram(program_, {}, output);
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.exitCode, 1);
  const std::string box = "Tessarin App executable failed to handle error. invalid log path: " +
                          fs::canonical(app_).string() + "/Logs is a file, not a folder\n";
  EXPECT_EQ(read(root_.file("boxes.log")), box);
  EXPECT_EQ(read(output), box);  // standard error
}

// The program takes its programs' names from TESSARIN_PROGRAM_NAMES, as the install helper does; a text
// that names no programs fails before the log, whatever the mode.
TEST_F(LauncherProgram, ProgramNamesThatAreNotValidAreAFailureBeforeTheLog) {
  ::setenv("TESSARIN_PROGRAM_NAMES", "client=a/b.exe", 1);
  const ProgramResult result = runProgram(program_, {"--checkRunning"});
  ::unsetenv("TESSARIN_PROGRAM_NAMES");
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_FALSE(fs::exists(app_ + "/Logs"));
  const std::string box = read(root_.file("boxes.log"));
  EXPECT_EQ(box.rfind("Tessarin App executable failed to handle error. TESSARIN_PROGRAM_NAMES is not valid: ", 0), 0u)
      << box;
}

// The shipped program carries no test hook: it reads no program names from the environment, so the same
// text that stops the tests' variant is not even looked at.
TEST_F(LauncherProgram, TheShippedProgramReadsNoProgramNames) {
  const std::string shipped = app_ + "/" + standin::uniqueName("TessarinApp-shipped");
  fs::copy_file(TESSARIN_SHIPPED_LAUNCHER_PROGRAM, shipped);
  ::setenv("TESSARIN_PROGRAM_NAMES", "client=a/b.exe", 1);
  const ProgramResult result = runProgram(shipped, {"--checkRunning"});
  ::unsetenv("TESSARIN_PROGRAM_NAMES");
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_FALSE(fs::exists(root_.file("boxes.log")));
  // It went on with the application's own names, which are not in this folder.
  EXPECT_NE(read(app_ + "/Logs/TessarinApp.log").find("TessarinClient.exe"), std::string::npos);
}

// The message box file is a test seam: the shipped program shows its box on standard error alone and
// writes no file, however the variable names one; the tests' variant appends to it.
TEST_F(LauncherProgram, TheShippedProgramWritesNoMessageBoxFile) {
  struct Case {
    const char* name;
    std::string program;
    bool written;
  };
  for (const Case& c : {Case{"the tests' variant", TESSARIN_LAUNCHER_PROGRAM, true},
                        Case{"the shipped program", TESSARIN_SHIPPED_LAUNCHER_PROGRAM, false}}) {
    SCOPED_TRACE(c.name);
    fs::remove(root_.file("boxes.log"));
    const std::string copy = app_ + "/" + standin::uniqueName("TessarinApp-box");
    fs::copy_file(c.program, copy);
    fs::remove_all(app_ + "/Logs");
    std::ofstream(app_ + "/Logs") << "not a folder";
    const std::string output = root_.file("output.txt");
    const ProgramResult result = runProgram(copy, {}, output);
    fs::remove(app_ + "/Logs");
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 1);
    const std::string box = "Tessarin App executable failed to handle error. invalid log path: " +
                            fs::canonical(app_).string() + "/Logs is a file, not a folder\n";
    EXPECT_EQ(read(output), box);  // standard error
    EXPECT_EQ(fs::exists(root_.file("boxes.log")), c.written);
    if (c.written) {
      EXPECT_EQ(read(root_.file("boxes.log")), box);
    }
  }
}

namespace {

// The processes, by id, whose program file is `copy` (a canonical path): what the test looks at is its own.
std::vector<std::uint32_t> processesOf(const std::string& copy) {
  std::vector<std::uint32_t> found;
  const std::string name = fs::path(copy).filename().string();
  for (const std::uint32_t id : WinProcessFinder().findProcessIds(fileops::FilePath(name))) {
    std::string image;
    if (platform::processImagePath(id, image) == 0 && image == copy) found.push_back(id);
  }
  return found;
}

}  // namespace

// Two installations of the same programs, under the same names, in two folders, and (as root) a program
// of that name in a third folder that another user runs. Each installation's --checkRunning and
// --autoRestart start, count and end its own programs only.
TEST_F(LauncherProgram, EachInstallationCountsAndEndsOnlyItsOwnPrograms) {
  ::chmod(root_.path().c_str(), 0755);
  const ProgramNames names{standin::uniqueName("TesApp"), standin::uniqueName("TesClient"),
                           standin::uniqueName("TesUser"), standin::uniqueName("TesWatchdog")};
  ::setenv("TESSARIN_PROGRAM_NAMES",
           ("app=" + names.app + ":client=" + names.client + ":user=" + names.user + ":watchdog=" + names.watchdog)
               .c_str(),
           1);
  std::vector<std::string> copies;  // every stand-in copy, ended by id at the end
  struct Folder {
    std::string path;
    std::string launcher;
    std::vector<std::string> programs;  // client, user, watchdog
  };
  std::vector<Folder> installations;
  for (const char* folder : {"first", "second"}) {
    Folder made{root_.file(folder), "", {}};
    fs::create_directories(made.path);
    made.launcher = made.path + "/" + names.app;
    fs::copy_file(TESSARIN_LAUNCHER_PROGRAM, made.launcher);
    for (const std::string* name : {&names.client, &names.user, &names.watchdog}) {
      standin::install(made.path, *name);
      made.programs.push_back(fs::canonical(made.path + "/" + *name).string());
      copies.push_back(made.programs.back());
    }
    installations.push_back(made);
  }
  const Folder& first = installations[0];
  const Folder& second = installations[1];
  struct Cleanup {
    std::vector<std::string>& copies;
    pid_t other = -1;
    ~Cleanup() {
      ::unsetenv("TESSARIN_PROGRAM_NAMES");
      for (const std::string& copy : copies) standin::endProcessesOf(copy);
      if (other > 0) {
        ::kill(other, SIGKILL);
        ::waitpid(other, nullptr, 0);
      }
    }
  } cleanup{copies};

  // The second installation runs; so does, as root, another user's program of the client's name.
  for (const std::string& program : second.programs) ASSERT_EQ(platform::startDetachedProcess(program, {program}), 0);
  for (const std::string& program : second.programs) ASSERT_TRUE(pollUntil([&] { return processesOf(program).size() == 1; }));
  std::string otherCopy;
  if (::geteuid() == 0) {
    otherCopy = fs::canonical(standin::install(root_.file("theirs"), names.client)).string();
    copies.push_back(otherCopy);
    cleanup.other = spawnUnprivileged({otherCopy});
    ASSERT_GT(cleanup.other, 0);
    std::uint32_t uid = 0;
    ASSERT_TRUE(pollUntil([&] {
      return processesOf(otherCopy).size() == 1 && platform::processUserId(cleanup.other, uid) == 0 && uid == 65534;
    }));
  }
  const auto snapshot = [](const Folder& folder) {
    std::vector<std::vector<std::uint32_t>> ids;
    for (const std::string& program : folder.programs) ids.push_back(processesOf(program));
    return ids;
  };
  const auto othersUntouched = [&](const std::vector<std::vector<std::uint32_t>>& secondBefore) {
    EXPECT_EQ(snapshot(second), secondBefore);
    if (!otherCopy.empty()) {
      EXPECT_EQ(processesOf(otherCopy), std::vector<std::uint32_t>{static_cast<std::uint32_t>(cleanup.other)});
    }
  };
  const auto oneEach = [&](const Folder& folder) {
    return pollUntil([&] {
      const auto ids = snapshot(folder);
      return std::all_of(ids.begin(), ids.end(), [](const auto& found) { return found.size() == 1; });
    });
  };
  const auto run = [](const Folder& folder, const std::string& option) {
    const ProgramResult result = runProgram(folder.launcher, {option});
    EXPECT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 0);
  };
  const auto secondRunning = snapshot(second);

  // Nothing of the first runs: it starts all three, whatever runs elsewhere under those names.
  run(first, "--checkRunning");
  ASSERT_TRUE(oneEach(first));
  othersUntouched(secondRunning);
  const auto firstStarted = snapshot(first);

  // Its watchdog gone: the first's three are restarted, no other program is ended.
  ::kill(static_cast<pid_t>(firstStarted[2][0]), SIGKILL);
  ASSERT_TRUE(pollUntil([&] { return processesOf(first.programs[2]).empty(); }));
  run(first, "--checkRunning");
  ASSERT_TRUE(oneEach(first));
  EXPECT_NE(snapshot(first)[0], firstStarted[0]) << "the first's client was restarted";
  othersUntouched(secondRunning);

  // The second's own three run: its check changes nothing, of its own or the first's.
  const auto firstRunning = snapshot(first);
  run(second, "--checkRunning");
  EXPECT_EQ(snapshot(second), secondRunning);
  EXPECT_EQ(snapshot(first), firstRunning);

  // A restart of the first ends and starts the first's only.
  run(first, "--autoRestart");
  ASSERT_TRUE(oneEach(first));
  EXPECT_NE(snapshot(first)[0], firstRunning[0]);
  othersUntouched(secondRunning);
}
