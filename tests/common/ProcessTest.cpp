#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "common/ProgramNames.h"
#include "common/WinProcessFinder.h"
#include "common/WinProcessManipulator.h"
#include "platform/CommandLine.h"
#include "platform/ProcessHandle.h"
#include "platform/ProcessList.h"
#include "tests/common/StandIn.h"
#include "tests/support/ErrorOf.h"
#include "tests/support/LineCapture.h"
#include "tests/support/PollUntil.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Unprivileged.h"

using fileops::FilePath;

namespace {

// Every program a test starts is a copy of the stand-in in the test's own folder under a name of this
// run's own; the manipulator under test knows the application's programs by such names. At the end
// of the test every process that still runs one of the copies is ended by its process id, after its
// program file was seen to be that copy: nothing else on the machine is touched.
class ProcessTest : public ::testing::Test {
 protected:
  ProcessTest()
      : names_{standin::uniqueName("TesApp"), standin::uniqueName("TesClient"), standin::uniqueName("TesUser"),
               standin::uniqueName("TesWatchdog")},
        manipulator_(FilePath(base_.path()), names_) {}
  void TearDown() override {
    for (const std::string& copy : installed_) standin::endProcessesOf(copy);
  }
  std::string install(const std::string& name, const std::string& sub = "") {
    const std::string copy = standin::install(sub.empty() ? base_.path() : base_.file(sub), name);
    installed_.push_back(std::filesystem::canonical(copy).string());
    return copy;
  }

  TempFolder base_;
  const ProgramNames names_;
  WinProcessManipulator manipulator_;
  WinProcessFinder finder_;
  std::vector<std::string> installed_;
};

}  // namespace

TEST(CommandLine, SplitsByTheMicrosoftRuntimeRules) {
  struct Case {
    const char* text;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {"", {}},
      {" \t ", {}},
      {"a b\tc", {"a", "b", "c"}},
      {"\"two words\" x", {"two words", "x"}},
      {"\"\"", {""}},
      {"x\"\"y", {"xy"}},
      {"\"a\"\"b\"", {"a\"b"}},
      {"a\\\"b", {"a\"b"}},
      {"a\\\\\\\"b", {"a\\\"b"}},
      {"a\\\\\"b c\"", {"a\\b c"}},
      {"c:\\dir\\ x", {"c:\\dir\\", "x"}},
      {"\"c:\\dir\\\\\"", {"c:\\dir\\"}},
      {"\"open ended", {"open ended"}},
      {"gr\xC3\xBC\xC3\x9F" "e \"\xE6\x97\xA5 \xE6\x9C\xAC\"", {"gr\xC3\xBC\xC3\x9F" "e", "\xE6\x97\xA5 \xE6\x9C\xAC"}},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::splitCommandLineArguments(c.text), c.arguments) << c.text;
}

TEST_F(ProcessTest, ClientIsLaunchedOnceAndTerminatedWithinTheWait) {
  LineCapture lines;
  logger::get_logger("IProcessManipulator")->set_level(logger::debug);
  const std::string& name = names_.client;
  const std::string client = install(name);

  manipulator_.launchClient();
  EXPECT_EQ(standin::recordedArguments(client), std::vector<std::string>{client});
  const auto ids = finder_.findProcessIds(FilePath(name));
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_TRUE(lines.hasLineEndingWith(name + " is not running. Trying to launch from path: " + client));

  manipulator_.launchClient();
  EXPECT_TRUE(lines.hasLineEndingWith(name + " is already running. No need to launch"));
  EXPECT_EQ(finder_.findProcessIds(FilePath(name)), ids);

  const auto before = std::chrono::steady_clock::now();
  manipulator_.terminate(FilePath(name));
  EXPECT_LT(std::chrono::steady_clock::now() - before, WinProcessManipulator::kTerminateWait);
  EXPECT_FALSE(finder_.isRunning(FilePath(name)));
  EXPECT_TRUE(lines.hasLineEndingWith("1 process(es) called " + name + " running"));
  EXPECT_TRUE(lines.hasLineEndingWith(name + " is running. Trying to terminate process with ID: " + std::to_string(ids[0])));
}

// Every program is started from the application folder under its name, and only when no process of
// that name runs (the launcher whether or not).
TEST_F(ProcessTest, EachProgramStartsFromTheApplicationFolderUnderItsName) {
  const std::string watchdog = install(names_.watchdog);
  const std::string user = install(names_.user);
  manipulator_.launchWatchdog();
  manipulator_.launchUser();
  EXPECT_EQ(standin::recordedArguments(watchdog), std::vector<std::string>{watchdog});
  EXPECT_EQ(standin::recordedArguments(user), std::vector<std::string>{user});
  manipulator_.launchWatchdog();
  EXPECT_EQ(finder_.findProcessIds(FilePath(names_.watchdog)).size(), 1u);
}

TEST_F(ProcessTest, ProgramsAreFoundByWholeFileNameWithoutRegardToCase) {
  const std::string name = standin::uniqueName("TesStandIn");
  const std::string exact = install(name);
  const std::string longer = install("prefix-" + name);
  const std::string upper = install(name, "OTHER");  // a second copy, same name, another folder
  manipulator_.launch(FilePath(exact));
  manipulator_.launch(FilePath(longer));
  manipulator_.launch(FilePath(upper));

  std::string shouted = name;
  std::transform(shouted.begin(), shouted.end(), shouted.begin(), ::toupper);
  const auto ids = finder_.findProcessIds(FilePath(shouted));
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(finder_.findProcessIds(FilePath("prefix-" + name)).size(), 1u);
  EXPECT_TRUE(finder_.findProcessIds(FilePath(name.substr(1))).empty());
  EXPECT_TRUE(finder_.findProcessIds(FilePath(exact)).empty()) << "a path is not a file name";

  // The installation's process of that name is ended; the one whose name merely contains it is not,
  // nor the copy of another folder.
  manipulator_.terminate(FilePath(name));
  EXPECT_EQ(finder_.findProcessIds(FilePath(name)).size(), 1u);
  EXPECT_FALSE(WinProcessFinder(FilePath(base_.path())).isRunning(FilePath(name)));
  EXPECT_TRUE(finder_.isRunning(FilePath("prefix-" + name)));
}

// What an installation ends is its own: this user's processes whose program file of that name (letter
// case ignored) lies in the application folder. The same program in another folder, and as root also
// a process of it that another user runs, are left alone and do not fail the call.
TEST_F(ProcessTest, TerminateEndsOnlyThisUsersProgramsInTheApplicationFolder) {
  const std::string name = standin::uniqueName("TesClient");
  const std::string installed = install(name);
  const std::string elsewhere = install(name, "OTHER");
  const std::string installedPath = std::filesystem::canonical(installed).string();
  manipulator_.launch(FilePath(installed));
  manipulator_.launch(FilePath(elsewhere));
  ASSERT_FALSE(standin::recordedArguments(installed).empty());
  ASSERT_FALSE(standin::recordedArguments(elsewhere).empty());
  pid_t otherUser = -1;
  if (::geteuid() == 0) {
    ::chmod(base_.path().c_str(), 0755);
    otherUser = spawnUnprivileged({installed});
    ASSERT_GT(otherUser, 0);
    std::uint32_t uid = 0;
    std::string image;
    ASSERT_TRUE(pollUntil([&] {
      return platform::processImagePath(otherUser, image) == 0 && image == installedPath &&
             platform::processUserId(otherUser, uid) == 0 && uid == 65534;
    }));
  }
  ASSERT_EQ(finder_.findProcessIds(FilePath(name)).size(), otherUser > 0 ? 3u : 2u);

  std::string shouted = name;
  std::transform(shouted.begin(), shouted.end(), shouted.begin(), ::toupper);
  EXPECT_NO_THROW(manipulator_.terminate(FilePath(shouted)));
  std::vector<std::string> left;
  for (const std::uint32_t id : finder_.findProcessIds(FilePath(name))) {
    std::string image;
    if (platform::processImagePath(id, image) == 0)
      left.push_back(static_cast<pid_t>(id) == otherUser ? "other user" : image);
  }
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected{std::filesystem::canonical(elsewhere).string()};
  if (otherUser > 0) expected.insert(expected.begin(), "other user");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  if (otherUser > 0) {
    ::kill(otherUser, SIGKILL);
    ::waitpid(otherUser, nullptr, 0);
  }
}

TEST_F(ProcessTest, ArgumentTextArrivesSplitByTheWindowsRules) {
  const std::string app = install(names_.app);
  manipulator_.launchApp("plain \"two words\" a\\\"b \"c:\\dir\\\\\" gr\xC3\xBC\xC3\x9F" "e \"\"");
  EXPECT_EQ(standin::recordedArguments(app),
            (std::vector<std::string>{app, "plain", "two words", "a\"b", "c:\\dir\\", "gr\xC3\xBC\xC3\x9F" "e", ""}));
}

TEST_F(ProcessTest, StartFailuresNameTheProgramArgumentsAndCode) {
  const std::string missing = base_.file("missing.exe");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { manipulator_.startProcess(FilePath(missing), ""); }),
            "Could not open process \"" + missing + "\" with args \"\". Windows Error: 2");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { manipulator_.startProcess(FilePath(missing), "-x \"y\""); }),
            "Could not open process \"" + missing + "\" with args \"-x \"y\"\". Windows Error: 2");

  const std::string name = standin::uniqueName("TesMissing");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { manipulator_.launchIfNotRunning(FilePath(missing), FilePath(name)); }),
            "Failed to check and launch process \"" + name + "\". Could not open process \"" + missing +
                "\" with args \"\". Windows Error: 2");

  const std::string notExecutable = base_.write("plain.exe", "text");
  ::chmod(notExecutable.c_str(), 0644);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { manipulator_.launch(FilePath(notExecutable)); }),
            "Could not open process \"" + notExecutable + "\" with args \"\". Windows Error: 13");
}

TEST_F(ProcessTest, TerminatingAProgramThatDoesNotRunIsNoError) {
  LineCapture lines;
  logger::get_logger("IProcessManipulator")->set_level(logger::debug);
  const std::string name = standin::uniqueName("TesAbsent");
  EXPECT_NO_THROW(manipulator_.terminate(FilePath(name)));
  EXPECT_TRUE(lines.hasLineEndingWith("0 process(es) called " + name + " running"));
}

namespace {

// Hands terminate() a fixed id, as a search whose process ended and whose id was taken over since.
class StaleIdManipulator : public WinProcessManipulator {
 public:
  StaleIdManipulator(const FilePath& base, std::uint32_t id) : WinProcessManipulator(base), id_(id) {}

 protected:
  std::vector<std::uint32_t> runningProcessIds(const FilePath&) override { return {id_}; }

 private:
  std::uint32_t id_;
};

}  // namespace

// A process that terminate() cannot identify through its handle (here one that forbids reading its
// program file, as ssh-agent and setuid programs do) is not the one the search found: it is left alone.
TEST_F(ProcessTest, TerminateLeavesAProcessItCannotIdentifyAlone) {
  const int result = runUnprivileged([&]() -> int {
    const pid_t other = ::fork();
    if (other < 0) return 10;
    if (other == 0) {
      ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
      for (;;) ::pause();
    }
    std::string image;
    const bool hidden = pollUntil([&] { return platform::processImagePath(other, image) == EACCES; });
    int code = hidden ? 0 : 11;
    if (code == 0) {
      try {
        StaleIdManipulator(FilePath(base_.path()), static_cast<std::uint32_t>(other))
            .terminate(FilePath(names_.client));
      } catch (const std::exception&) {
        code = 12;
      }
      int status = 0;
      if (code == 0 && ::waitpid(other, &status, WNOHANG) != 0) code = 13;  // it was killed
    }
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    return code;
  });
  if (result == kCannotDropPrivileges) GTEST_SKIP() << "cannot run as an unprivileged user here";
  EXPECT_EQ(result, 0) << "10: no fork, 11: program file still readable, 12: terminate threw, 13: process killed";
}

