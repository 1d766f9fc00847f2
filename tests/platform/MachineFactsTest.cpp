/*
 * Checks what the platform layer reports about its surroundings: environment variables, the
 * program's own path, machine identity and readable type names. The environment test changes the
 * real process environment, so each step builds on the variables the previous one left. The
 * identity test compares answers between a parent and its forked child.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "platform/Environment.h"
#include "platform/ExecutablePath.h"
#include "platform/MachineIdentity.h"
#include "platform/TypeName.h"

namespace {

// All the work happens in the constructor and nothing is restored later: the names stay unset
// after the object is gone.
struct Unset {
  explicit Unset(std::initializer_list<const char*> names) {
    for (const char* name : names) unsetenv(name);
  }
};

}  // namespace

TEST(Environment, WindowsVariablesFallBackToLinuxOnes) {
  Unset clear{"USERPROFILE", "APPDATA", "HOMEDRIVE", "XDG_CONFIG_HOME", "TESSARIN_NOT_SET"};
  setenv("HOME", "/home/me", 1);
  EXPECT_EQ(platform::environmentVariable("USERPROFILE"), "/home/me");
  EXPECT_EQ(platform::environmentVariable("APPDATA"), "/home/me/.config");
  // Answers with an empty text, while an unknown name gives nullopt.
  EXPECT_EQ(platform::environmentVariable("HOMEDRIVE"), "");
  EXPECT_EQ(platform::environmentVariable("TESSARIN_NOT_SET"), std::nullopt);

  setenv("XDG_CONFIG_HOME", "/home/me/cfg", 1);
  EXPECT_EQ(platform::environmentVariable("APPDATA"), "/home/me/cfg");
  // An empty Windows variable counts as unset.
  setenv("USERPROFILE", "", 1);
  EXPECT_EQ(platform::environmentVariable("USERPROFILE"), "/home/me");
  setenv("USERPROFILE", "/profile", 1);
  setenv("APPDATA", "/roaming", 1);
  EXPECT_EQ(platform::environmentVariable("USERPROFILE"), "/profile");
  EXPECT_EQ(platform::environmentVariable("APPDATA"), "/roaming");

  // With HOME gone too, there is nothing left to derive either folder from.
  Unset none{"USERPROFILE", "APPDATA", "XDG_CONFIG_HOME", "HOME"};
  EXPECT_EQ(platform::environmentVariable("USERPROFILE"), std::nullopt);
  EXPECT_EQ(platform::environmentVariable("APPDATA"), std::nullopt);
}

TEST(ExecutablePath, IsTheRunningTestProgram) {
  std::string path;
  ASSERT_EQ(platform::executablePath(path), 0);
  EXPECT_EQ(path.substr(path.rfind('/') + 1), "test_platform");
  EXPECT_EQ(path.front(), '/');
}

TEST(MachineIdentity, SameAnswersInAnotherProcess) {
  const auto mac = platform::firstAdapterMacAddress();
  const auto serial = platform::systemVolumeSerial();
  ASSERT_TRUE(serial.has_value());
  // The address is optional, the serial above is not.
  if (mac) {
    bool allZero = true;
    for (auto b : *mac) allZero = allZero && b == 0;
    EXPECT_FALSE(allZero);
  }
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child reports through its exit code and leaves by _exit, so it neither runs the remaining
  // tests nor flushes buffers copied from the parent.
  if (pid == 0) ::_exit(platform::firstAdapterMacAddress() == mac && platform::systemVolumeSerial() == serial ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

namespace outer {
struct Inner {};
}  // namespace outer

TEST(TypeName, Demangles) {
  EXPECT_EQ(platform::demangledTypeName(typeid(outer::Inner)), "outer::Inner");
  EXPECT_EQ(platform::demangledTypeName(typeid(int)), "int");
}
