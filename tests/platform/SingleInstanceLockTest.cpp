// The single-instance lock: one holder at a time (also among processes started together), released
// with its holder, and never in a folder or file that another user could have put there.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/SingleInstanceLock.h"
#include "tests/support/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using platform::SingleInstanceLock;

constexpr const char* kName = "com.tessarin.MurvaleLauncher";

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    fs::create_directories(runtime_);
    ::chmod(runtime_.c_str(), 0700);
  }
  std::string lockFolder() const { return runtime_ + "/tessarin"; }

  TempFolder root_;
  const std::string runtime_ = root_.file("run");
};

mode_t modeOf(const std::string& path) {
  struct stat status {};
  ::lstat(path.c_str(), &status);
  return status.st_mode & 07777;
}

}  // namespace

TEST_F(SingleInstance, OneHolderAtATimeAndReleasedWithIt) {
  SingleInstanceLock first(kName);
  ASSERT_TRUE(first.acquire());
  EXPECT_TRUE(first.acquire());  // again: still held
  EXPECT_EQ(first.path(), lockFolder() + "/" + kName + ".lock");
  EXPECT_EQ(modeOf(lockFolder()), 0700u);
  EXPECT_EQ(modeOf(first.path()), 0600u);
  {
    SingleInstanceLock second(kName);
    EXPECT_FALSE(second.acquire());
    EXPECT_FALSE(second.held());
    SingleInstanceLock other("another.name");
    EXPECT_TRUE(other.acquire());
  }
  first.release();
  SingleInstanceLock third(kName);
  EXPECT_TRUE(third.acquire());
}

// Processes that all try at once: exactly one gets the lock. Each keeps what it got until all have
// tried. The pipes: "start" lets them go together, "done" counts the tries, "hold" lets them end.
TEST_F(SingleInstance, ProcessesStartedTogetherNeverBothHoldIt) {
  constexpr int kProcesses = 8;
  int start[2], done[2], hold[2];
  ASSERT_EQ(::pipe(start), 0);
  ASSERT_EQ(::pipe(done), 0);
  ASSERT_EQ(::pipe(hold), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(start[1]);
      ::close(hold[1]);
      ::close(done[0]);
      char byte;
      if (::read(start[0], &byte, 1) != 0) ::_exit(3);
      int result = 2;
      {
        SingleInstanceLock lock(kName);
        try {
          result = lock.acquire() ? 0 : 1;
        } catch (...) {
        }
        if (::write(done[1], "x", 1) != 1) ::_exit(4);
        if (::read(hold[0], &byte, 1) != 0) ::_exit(5);
      }
      ::_exit(result);
    }
    children.push_back(child);
  }
  ::close(start[0]);
  ::close(done[1]);
  ::close(hold[0]);
  ::close(start[1]);
  char byte;
  for (int i = 0; i < kProcesses; ++i) EXPECT_EQ(::read(done[0], &byte, 1), 1);
  ::close(done[0]);
  ::close(hold[1]);
  int holders = 0, refused = 0;
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    holders += WEXITSTATUS(status) == 0;
    refused += WEXITSTATUS(status) == 1;
  }
  EXPECT_EQ(holders, 1);
  EXPECT_EQ(refused, kProcesses - 1);
}

TEST_F(SingleInstance, FoldersAndFilesOthersCouldHavePlacedAreRefused) {
  struct Case {
    const char* what;
    std::function<void(const std::string& folder)> prepare;
  };
  const Case cases[] = {
      {"a group-writable folder", [](const std::string& folder) {
         fs::create_directories(folder);
         ::chmod(folder.c_str(), 0770);
       }},
      {"a world-writable folder", [](const std::string& folder) {
         fs::create_directories(folder);
         ::chmod(folder.c_str(), 0707);
       }},
      {"a folder that is a symbolic link", [&](const std::string& folder) {
         fs::create_directories(root_.file("elsewhere"));
         fs::create_directory_symlink(root_.file("elsewhere"), folder);
       }},
      {"a folder that is a file", [](const std::string& folder) { std::ofstream(folder) << "x"; }},
      {"a lock file that is a symbolic link", [&](const std::string& folder) {
         fs::create_directories(folder);
         ::chmod(folder.c_str(), 0700);
         std::ofstream(root_.file("target")) << "x";
         fs::create_symlink(root_.file("target"), folder + "/" + kName + ".lock");
       }},
      {"a lock file that is a folder", [](const std::string& folder) {
         fs::create_directories(folder + "/" + kName + ".lock");
         ::chmod(folder.c_str(), 0700);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(lockFolder());
    c.prepare(lockFolder());
    SingleInstanceLock lock(kName);
    try {
      lock.acquire();
      ADD_FAILURE() << "taken";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Cannot take the lock ", 0), 0u) << e.what();
    }
    EXPECT_FALSE(lock.held());
  }
  // Owned by another user (possible to set up as root only).
  if (::geteuid() == 0) {
    fs::remove_all(lockFolder());
    fs::create_directories(lockFolder());
    ::chmod(lockFolder().c_str(), 0700);
    ASSERT_EQ(::chown(lockFolder().c_str(), 65534, 65534), 0);
    SingleInstanceLock lock(kName);
    EXPECT_THROW(lock.acquire(), std::runtime_error);
  }
}

// Without a runtime folder the lock lies in the application's data folder, never in /tmp.
TEST_F(SingleInstance, WithoutARuntimeFolderTheDataFolderHoldsIt) {
  ::unsetenv("XDG_RUNTIME_DIR");
  ::unsetenv("APPDATA");
  ::setenv("XDG_CONFIG_HOME", root_.file("config").c_str(), 1);
  SingleInstanceLock lock(kName);
  ASSERT_TRUE(lock.acquire());
  EXPECT_EQ(lock.path(), root_.file("config") + "/Tessarin/" + kName + ".lock");
}

// A runtime folder that cannot serve (the variable inherited across su or sudo, an ssh session without
// a session manager, a shared folder) is passed over for the data folder, as an unset one is: the lock
// is taken, and never in that folder.
TEST_F(SingleInstance, AnUnusableRuntimeFolderFallsBackToTheDataFolder) {
  ::unsetenv("APPDATA");
  ::setenv("XDG_CONFIG_HOME", root_.file("config").c_str(), 1);
  const std::string fallback = root_.file("config") + "/Tessarin/" + kName + ".lock";
  struct Case {
    const char* what;
    std::function<std::string()> runtime;  // the variable's value, the folder prepared
  };
  std::vector<Case> cases = {
      {"a missing folder", [&] { return root_.file("gone"); }},
      {"a relative path", [&] {
         fs::create_directories(root_.file("relative"));
         ::chmod(root_.file("relative").c_str(), 0700);
         return std::string("relative");
       }},
      {"a folder others may enter", [&] {
         fs::create_directories(root_.file("open"));
         ::chmod(root_.file("open").c_str(), 0755);
         return root_.file("open");
       }},
      {"a shared folder such as /tmp", [&] {
         fs::create_directories(root_.file("tmp"));
         ::chmod(root_.file("tmp").c_str(), 01777);
         return root_.file("tmp");
       }},
      {"/tmp itself", [] { return std::string("/tmp"); }},
      {"a symbolic link to a private folder", [&] {
         fs::create_directories(root_.file("private"));
         ::chmod(root_.file("private").c_str(), 0700);
         fs::create_directory_symlink(root_.file("private"), root_.file("link"));
         return root_.file("link");
       }},
      {"a file", [&] {
         std::ofstream(root_.file("plain")) << "x";
         ::chmod(root_.file("plain").c_str(), 0600);
         return root_.file("plain");
       }},
  };
  // Another user's private folder (possible to set up as root only).
  if (::geteuid() == 0)
    cases.push_back({"another user's private folder", [&] {
                       fs::create_directories(root_.file("theirs"));
                       ::chmod(root_.file("theirs").c_str(), 0700);
                       if (::chown(root_.file("theirs").c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown";
                       return root_.file("theirs");
                     }});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string runtime = c.runtime();
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    SingleInstanceLock lock(kName);
    EXPECT_NO_THROW(EXPECT_TRUE(lock.acquire()));
    EXPECT_EQ(lock.path(), fallback);
    if (runtime != "/tmp") {
      EXPECT_FALSE(fs::exists(runtime + "/tessarin"));
    }
  }
}
