// The dialog factory, the application state and the ending of the programs through the built
// library, outside any controller: the modules they look up are registered here only by the early
// registration (ContainerRegistrationWindows).

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/TempFolder.h"
#include "tests/userlib/abi/AbiTest.h"

extern char** environ;

namespace userlib_test {
namespace {

using Owned = std::unique_ptr<void, void (*)(void*)>;

const Report kNotRegistered = Report::application("invalid map<K, T> key");

}  // namespace

TEST_F(AbiTest, TheApplicationStateNeedsItsModule) {
  EXPECT_EQ(ABI(CSharp_UserAppStateMachineWin_getState)(), 0);
  Owned machine(ABI(CSharp_new_UserAppStateMachineWin)(), ABI(CSharp_delete_UserAppStateMachineWin));
  EXPECT_EQ(ABI(CSharp_UserAppStateMachineWin_getStateAsString)(machine.get(), 1), nullptr);
  EXPECT_EQ(reports(), (std::vector<Report>{kNotRegistered, kNotRegistered}));
}

TEST_F(AbiTest, ADialogFactoryWithoutADialog) {
  Owned factory(ABI(CSharp_new_DialogFactory)(), ABI(CSharp_delete_DialogFactory));
  for (const std::int32_t type : {0, 3})
    EXPECT_EQ(textOf(ABI(CSharp_DialogFactory_dialogTypeToString)(factory.get(), type)), "undefined");
  EXPECT_EQ(textOf(ABI(CSharp_DialogFactory_dialogTypeToString)(factory.get(), 2)), "folder-select");
  EXPECT_EQ(ABI(CSharp_DialogFactory_initDialog)(factory.get(), 3), 0);
  EXPECT_EQ(ABI(CSharp_DialogFactory_getDialogType)(factory.get()), 0);
  EXPECT_EQ(ABI(CSharp_DialogFactory_isOpen)(factory.get()), 0);
  ABI(CSharp_DialogFactory_bringToFront)(factory.get());
  ABI(CSharp_DialogFactory_close)(factory.get());
  Owned result(ABI(CSharp_DialogFactory_showDialog)(factory.get(), 0), ABI(CSharp_delete_FileSelectResult));
  ASSERT_NE(result.get(), nullptr);
  EXPECT_EQ(ABI(CSharp_FileSelectResult_dialogResult_get)(result.get()), 0);
  EXPECT_EQ(ABI(CSharp_StringVec_size)(ABI(CSharp_FileSelectResult_fileList_get)(result.get())), 0u);
  EXPECT_EQ(ABI(CSharp_DialogFactory_getDialogType)(factory.get()), 0);
  EXPECT_TRUE(reports().empty());
}

// The watchdog ended by name: a copy of the stand-in program under this run's own name (given to the
// library as TESSARIN_PROGRAM_NAMES) in the application folder, which the early registration leaves to
// be the running program's own (this test program's folder), started and collected here by its process
// id. A copy of the same name in another folder, another installation's, is left running.
TEST_F(AbiTest, TerminatingTheWatchdogEndsItsProcesses) {
  ABI(CSharp_ProcessManipulatorCS_terminateTessarinWatchdogProcess)();
  EXPECT_EQ(reports(), std::vector<Report>{kNotRegistered});  // no application folder registered

  TempFolder folder;
  const std::string name = "TessarinWatchdog-abi-" + std::to_string(::getpid()) + ".exe";
  const std::string program = (std::filesystem::canonical("/proc/self/exe").parent_path() / name).string();
  const std::string elsewhere = folder.file(name);
  std::filesystem::copy_file(TESSARIN_STANDIN, program, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(TESSARIN_STANDIN, elsewhere);
  struct Removed {
    const std::string& path;
    ~Removed() { std::filesystem::remove(path); }
  } removed{program};
  ::setenv("TESSARIN_PROGRAM_NAMES", ("watchdog=" + name).c_str(), 1);
  Owned registration(ABI(CSharp_new_ContainerRegistrationWindows)(), ABI(CSharp_delete_ContainerRegistrationWindows));
  ABI(CSharp_ContainerRegistrationWindows_registerAll)(registration.get());

  recorder().clear();
  ABI(CSharp_ProcessManipulatorCS_terminateTessarinWatchdogProcess)();  // none running
  EXPECT_TRUE(reports().empty());

  const auto spawn = [](const std::string& path) {
    char* arguments[] = {const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = -1;
    return ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, arguments, environ) == 0 ? pid : -1;
  };
  // posix_spawn returns once the child runs the program (glibc waits for its exec).
  const pid_t watchdog = spawn(program);
  const pid_t other = spawn(elsewhere);
  ASSERT_GT(watchdog, 0);
  ASSERT_GT(other, 0);
  ABI(CSharp_ProcessManipulatorCS_terminateTessarinWatchdogProcess)();
  int status = 0;
  while (::waitpid(watchdog, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0) << "another installation's watchdog was ended";
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  EXPECT_TRUE(reports().empty());
  ABI(CSharp_ContainerRegistrationWindows_unregister)();
  ::unsetenv("TESSARIN_PROGRAM_NAMES");
}

}  // namespace userlib_test
