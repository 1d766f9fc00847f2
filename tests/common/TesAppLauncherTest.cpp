#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/IProcessFinder.h"
#include "common/IProcessManipulator.h"
#include "common/TesAppLauncher.h"
#include "common/WinProcessManipulator.h"
#include "tests/common/StandIn.h"
#include "tests/support/ErrorOf.h"
#include "tests/support/LineCapture.h"
#include "tests/support/TempFolder.h"

using fileops::FilePath;

namespace {

// The three programs as stand-ins of this run's own names in a temporary application folder.
class TesAppLauncherTest : public ::testing::Test {
 protected:
  // The members are already built here, so the folder exists before the copies are made. Both
  // loggers are set to debug because the tests find the launcher's steps in the captured lines.
  TesAppLauncherTest() {
    for (const char* name : {"TesAppLauncher", "IProcessManipulator"}) logger::get_logger(name)->set_level(logger::debug);
    programs_.installAll();
  }
  // Builds a new launcher for each call, so a count after a launch comes from the running
  // processes and not from what an earlier launcher object remembers.
  TesAppLauncher launcher() { return TesAppLauncher(FilePath(base_.path()), names()); }
  const ProgramNames& names() const { return programs_.names(); }
  std::vector<std::uint32_t> ids(const std::string& name) const { return programs_.ids(name); }
  // The index of the first line that ends with `suffix`, lines().size() when none does.
  std::size_t lineIndex(const std::string& suffix) const {
    const auto all = lines_.lines();
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].size() >= suffix.size() && all[i].compare(all[i].size() - suffix.size(), suffix.size(), suffix) == 0)
        return i;
    return all.size();
  }
  std::size_t startLine(const std::string& name) const {
    return lineIndex(name + " is not running. Trying to launch from path: " + programs_.path(name));
  }

  // The order matters: programs_ takes its folder from base_ and is destroyed before it, so
  // processes still running a copy are ended first.
  TempFolder base_;
  standin::Installation programs_{base_.path()};
  LineCapture lines_;
};

TEST_F(TesAppLauncherTest, NoneRunningStartsClientUserAndWatchdogInThatOrder) {
  EXPECT_EQ(launcher().countRunning(), 0u);
  launcher().launchMissing();
  EXPECT_EQ(launcher().countRunning(), 3u);
  const std::size_t client = startLine(names().client), user = startLine(names().user),
                    watchdog = startLine(names().watchdog);
  EXPECT_LT(client, user);
  EXPECT_LT(user, watchdog);
  // A missing line has the index lines().size(). Together with the two comparisons above, this
  // bound proves that all three start lines were found.
  EXPECT_LT(watchdog, lines_.lines().size());
  EXPECT_FALSE(lines_.hasLineContaining("Not all Tessarin App processes are running"));
  for (const std::string* name : {&names().client, &names().user, &names().watchdog}) {
    EXPECT_EQ(ids(*name).size(), 1u) << *name;
    // The program's own path as the sole entry means that it was started without further
    // arguments. The call also waits until the copy has written its record.
    EXPECT_EQ(standin::recordedArguments(programs_.path(*name)), std::vector<std::string>{programs_.path(*name)});
  }
}

TEST_F(TesAppLauncherTest, AllRunningIsLeftAlone) {
  launcher().launchMissing();
  const auto client = ids(names().client), user = ids(names().user), watchdog = ids(names().watchdog);
  // Drops the lines of the first launch, so that the check below sees only what the second one
  // logs.
  lines_.clear();
  launcher().launchMissing();
  EXPECT_TRUE(lines_.hasLineEndingWith(
      "TessarinClient, TessarinUser and TessarinWatchdog are already running. No need to launch them"));
  // Equal ids, not just equal counts, show that the processes were left running rather than
  // replaced.
  EXPECT_EQ(ids(names().client), client);
  EXPECT_EQ(ids(names().user), user);
  EXPECT_EQ(ids(names().watchdog), watchdog);
}

// A partly running application is stopped as a whole and started as a whole.
TEST_F(TesAppLauncherTest, OnlyTheWatchdogRunningRestartsAllThree) {
  WinProcessManipulator(FilePath(base_.path()), names()).launchWatchdog();
  const auto before = ids(names().watchdog);
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(launcher().countRunning(), 1u);
  launcher().launchMissing();
  EXPECT_TRUE(lines_.hasLineEndingWith("Not all Tessarin App processes are running. Restarting"));
  const auto after = ids(names().watchdog);
  ASSERT_EQ(after.size(), 1u);
  // A different id shows that even the watchdog that was already running was ended and started
  // afresh.
  EXPECT_NE(after, before);
  EXPECT_EQ(ids(names().client).size(), 1u);
  EXPECT_EQ(ids(names().user).size(), 1u);
  EXPECT_LT(lineIndex("Not all Tessarin App processes are running. Restarting"), startLine(names().client));
}

TEST_F(TesAppLauncherTest, TwoProcessesOfOneProgramCountOnceAndBothAreStopped) {
  WinProcessManipulator manipulator(FilePath(base_.path()), names());
  manipulator.launch(FilePath(programs_.path(names().client)));
  manipulator.launch(FilePath(programs_.path(names().client)));
  ASSERT_EQ(ids(names().client).size(), 2u);
  // Programs are counted, not processes: two client processes give 1, while stopAll has to end
  // both.
  EXPECT_EQ(launcher().countRunning(), 1u);
  launcher().stopAll();
  EXPECT_TRUE(ids(names().client).empty());
  EXPECT_EQ(launcher().countRunning(), 0u);
}

// A program that cannot be started ends the start-up there, naming it: the ones after it are not started.
TEST_F(TesAppLauncherTest, AProgramThatCannotStartStopsTheOnesAfterIt) {
  // With its file gone, the user program fails as the second of the three starts. The client
  // before it keeps running, and the watchdog is not reached.
  std::filesystem::remove(programs_.path(names().user));
  const std::string error = errorOf<std::runtime_error>([&] { launcher().launchMissing(); });
  // Searching backwards from position 0 can match only at the start, so this compares the
  // beginning of the message and leaves the rest open.
  EXPECT_EQ(error.rfind("Failed to check and launch process \"" + names().user + "\". Could not open process", 0), 0u)
      << error;
  EXPECT_EQ(ids(names().client).size(), 1u);
  EXPECT_TRUE(ids(names().watchdog).empty());
}

// Notes each call in order instead of acting on processes. A terminate that is set to fail is
// recorded before it throws, so the failing call appears in the list too.
class RecordingManipulator : public IProcessManipulator {
 public:
  void terminate(const FilePath& name) override {
    calls.push_back("terminate " + name.getUtf8String());
    if (name.getUtf8String() == failOn) throw std::runtime_error("refused");
  }
  void launchApp(const std::string&) override { calls.push_back("launchApp"); }
  void launchWatchdog() override { calls.push_back("launchWatchdog"); }
  void launchUser() override { calls.push_back("launchUser"); }
  void launchClient() override { calls.push_back("launchClient"); }
  std::vector<std::string> calls;
  std::string failOn;
};

// Any isRunning query throws, so a test that passes with this finder and sees no error also shows
// that the code under test did not ask.
class FailingFinder : public IProcessFinder {
 public:
  bool isRunning(const FilePath&) override { throw std::runtime_error("Could not enum processes"); }
  std::vector<std::uint32_t> findProcessIds(const FilePath&) override { return {}; }
};

TEST(TesAppLauncherOrder, StopAllEndsTheProgramsInOrderAndStopsAtAFailure) {
  auto manipulator = std::make_shared<RecordingManipulator>();
  manipulator->failOn = "TessarinUser.exe";
  EXPECT_EQ(errorOf<std::runtime_error>([&] { TesAppLauncher(manipulator).terminateAll(); }), "refused");
  // The user's failure ends the sequence, so no call for the watchdog follows, and the error
  // reaches the caller with its text unchanged.
  EXPECT_EQ(manipulator->calls,
            (std::vector<std::string>{"terminate TessarinClient.exe", "terminate TessarinUser.exe"}));
}

TEST(TesAppLauncherOrder, AFailedSearchStopsAndStartsNothing) {
  auto manipulator = std::make_shared<RecordingManipulator>();
  TesAppLauncher launcher(manipulator, std::make_shared<FailingFinder>(), ProgramNames(), "");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { launcher.launchMissing(); }),
            "Failed to verify Tessarin App process integrity. Could not enum processes");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { launcher.countRunning(); }),
            "Failed to verify Tessarin App process integrity. Could not enum processes");
  // Not knowing what runs, the launcher may neither stop nor start anything. Both calls above
  // report the finder's error behind the same prefix.
  EXPECT_TRUE(manipulator->calls.empty());
}

// A caller that is one of the three programs ends the other two first and itself last; ending
// itself at its own turn would leave the programs after it running.
TEST(TesAppLauncherOrder, TheCallersOwnProgramIsEndedLast) {
  struct Case {
    const char* caller;
    std::vector<std::string> order;
  };
  // The caller is matched without regard to case: "tessarinuser.exe" moves TessarinUser.exe from
  // second place to last, and the other two keep their order. TessarinApp.exe is none of the
  // three, so it changes nothing.
  const Case cases[] = {
      {"tessarinuser.exe", {"TessarinClient.exe", "TessarinWatchdog.exe", "TessarinUser.exe"}},
      {"TessarinClient.exe", {"TessarinUser.exe", "TessarinWatchdog.exe", "TessarinClient.exe"}},
      {"TessarinWatchdog.exe", {"TessarinClient.exe", "TessarinUser.exe", "TessarinWatchdog.exe"}},
      {"TessarinApp.exe", {"TessarinClient.exe", "TessarinUser.exe", "TessarinWatchdog.exe"}},
      {"", {"TessarinClient.exe", "TessarinUser.exe", "TessarinWatchdog.exe"}},
  };
  for (const Case& c : cases) {
    auto manipulator = std::make_shared<RecordingManipulator>();
    // The failing finder is deliberate here: stopAll must send all three terminate calls without
    // first asking whether a program is running.
    TesAppLauncher(manipulator, std::make_shared<FailingFinder>(), ProgramNames(), c.caller).stopAll();
    std::vector<std::string> expected;
    for (const std::string& name : c.order) expected.push_back("terminate " + name);
    EXPECT_EQ(manipulator->calls, expected) << c.caller;
  }
}

}  // namespace
