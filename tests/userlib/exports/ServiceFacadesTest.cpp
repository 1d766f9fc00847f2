// The facades that find their module in the ServiceContainer at each call: the application state and
// the ends of the transfer client and the watchdog, over stand-in programs of this run's own names
// (TESSARIN_PROGRAM_NAMES), each ended by process id at the end.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <stdexcept>
#include <string>

#include "common/AppPathConfigurator.h"
#include "common/WinProcessManipulator.h"
#include "modules/base/ServiceContainer.h"
#include "tests/common/StandIn.h"
#include "tests/support/PollUntil.h"
#include "tests/support/TempFolder.h"
#include "userlib/exports/ProcessManipulatorCS.h"
#include "userlib/exports/UserAppStateMachineWin.h"
#include "userlib/messages/UserAppStateMachine.h"

namespace {

// Takes a plain function pointer, which fits both the captureless lambdas and the static facade
// methods. Only std::out_of_range is caught; any other exception fails the test.
std::string lookupFailure(void (*call)()) {
  try {
    call();
  } catch (const std::out_of_range& error) {
    return error.what();
  }
  return "no failure";
}

// Checks the facade before, during and after a registration. The last lookup must fail again,
// which shows that the facade keeps no pointer from the earlier calls.
TEST(UserAppStateMachineWin, ReadsTheRegisteredModuleAtEachCall) {
  ServiceContainer::clear();
  EXPECT_EQ(lookupFailure([] { UserAppStateMachineWin::getState(); }), "invalid map<K, T> key");
  EXPECT_EQ(lookupFailure([] { UserAppStateMachineWin().getStateAsString(5); }), "invalid map<K, T> key");

  UserAppStateMachine machine;
  ServiceContainer::registerInstance<UserAppStateMachine>(&machine);
  EXPECT_EQ(UserAppStateMachineWin::getState(), 0);
  EXPECT_EQ(UserAppStateMachineWin().getStateAsString(5), "active");
  EXPECT_EQ(UserAppStateMachineWin().getStateAsString(2), "paused");
  // The container was given the address of a local object, so it is emptied before that object
  // goes.
  ServiceContainer::clear();
  EXPECT_EQ(lookupFailure([] { UserAppStateMachineWin::getState(); }), "invalid map<K, T> key");
}

// Sets up what the facades look for at each call: the program names in the environment and the
// folder module in the container. TearDown takes both away before the members they came from are
// destroyed.
class ProcessManipulatorCSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceContainer::clear();
    const ProgramNames& names = programs_.names();
    ::setenv(kProgramNamesVariable, ("client=" + names.client + ":watchdog=" + names.watchdog).c_str(), 1);
    ServiceContainer::registerInstance<AppPathConfigurator>(&paths_);
  }
  void TearDown() override {
    ::unsetenv(kProgramNamesVariable);
    ServiceContainer::clear();
  }

  bool running(const std::string& name) const { return !programs_.ids(name).empty(); }

  // Declared first because the next two members are built from its path, and so destroyed last.
  TempFolder folder_;
  standin::Installation programs_{folder_.path()};
  AppPathConfigurator paths_{fileops::FilePath(folder_.path())};
};

TEST_F(ProcessManipulatorCSTest, EndsOnlyTheNamedProgramAndNothingWhenNoneRuns) {
  const ProgramNames& names = programs_.names();
  programs_.install(names.client);
  programs_.install(names.watchdog);
  // Only starts the programs; the facades under test must find them by themselves.
  WinProcessManipulator starter(fileops::FilePath(folder_.path()), names);
  starter.launchWatchdog();
  starter.launchClient();
  // A launched process needs a moment to appear under its name.
  ASSERT_TRUE(pollUntil([&] { return running(names.watchdog) && running(names.client); }));

  ProcessManipulatorCS::terminateTessarinWatchdogProcess();
  // Checked without polling, so the call must return only once the process has gone.
  EXPECT_FALSE(running(names.watchdog));
  EXPECT_TRUE(running(names.client));
  EXPECT_NO_THROW(ProcessManipulatorCS::terminateTessarinWatchdogProcess());

  ProcessManipulatorCS::terminateTessarinClientProcess();
  EXPECT_FALSE(running(names.client));
}

TEST_F(ProcessManipulatorCSTest, WithoutTheFolderModuleTheLookupFails) {
  // Undoes the registration made by SetUp, leaving the program names set.
  ServiceContainer::clear();
  EXPECT_EQ(lookupFailure(ProcessManipulatorCS::terminateTessarinWatchdogProcess), "invalid map<K, T> key");
  EXPECT_EQ(lookupFailure(ProcessManipulatorCS::terminateTessarinClientProcess), "invalid map<K, T> key");
}

}  // namespace
