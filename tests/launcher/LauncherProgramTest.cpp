// The program TessarinApp.exe itself, copied into a temporary application folder under a name of this
// run's own, in the two runs that end before it looks for any process: beside a launcher that holds
// the lock, and with a log folder it cannot make.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/SingleInstanceLock.h"
#include "tests/common/StandIn.h"
#include "tests/support/FileText.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempFolder.h"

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
