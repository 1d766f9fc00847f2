#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <string>

#include "platform/FreeDiskSpace.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Unprivileged.h"

namespace {

// A file system of a known size (a 1 MiB tmpfs) in a mount namespace of a child's own, so that no
// other mount of the machine is touched and the mount ends with the child. Only root may mount; the
// child's exit code is the number of the first check that failed, 0 when all held.
TEST(FreeDiskSpace, IsTheSpaceOfTheFileSystemThatHoldsTheFolderOrWillHoldIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting the test's file system needs root";
  TempFolder root;
  const std::string mount = root.file("small");
  ASSERT_EQ(::mkdir(mount.c_str(), 0755), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(100);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(101);
    if (::mount("tessarin-test", mount.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0) ::_exit(102);
    std::uint64_t bytes = 0;
    const std::uint64_t whole = 1u << 20;
    if (platform::freeDiskSpace(mount, bytes) != 0 || bytes != whole) ::_exit(1);
    // Not made yet: measured at the mount, not at the file system above it.
    bytes = 0;
    if (platform::freeDiskSpace(mount + "/Tessarin/deeper/", bytes) != 0 || bytes != whole) ::_exit(2);
    std::ofstream(mount + "/quarter", std::ios::binary) << std::string(whole / 4, 'x');
    if (platform::freeDiskSpace(mount + "/Tessarin", bytes) != 0 || bytes != whole - whole / 4) ::_exit(3);
    // A file where a folder would be: measured at the file, on the same file system.
    if (platform::freeDiskSpace(mount + "/quarter/below", bytes) != 0 || bytes != whole - whole / 4) ::_exit(4);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) >= 100) GTEST_SKIP() << "no private mount here (step " << WEXITSTATUS(status) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the check that failed";
}

TEST(FreeDiskSpace, FailuresOtherThanAMissingFolderAreReported) {
  TempFolder root;
  std::uint64_t bytes = 7;
  EXPECT_EQ(platform::freeDiskSpace(root.path(), bytes), 0);
  struct statvfs status {};
  ASSERT_EQ(::statvfs(root.path().c_str(), &status), 0);
  EXPECT_LE(bytes, static_cast<std::uint64_t>(status.f_blocks) * status.f_frsize);

  // A folder that the user may not enter: the error, and nothing measured.
  const std::string closed = root.file("closed");
  ASSERT_EQ(::mkdir(closed.c_str(), 0), 0);
  ::chmod(root.path().c_str(), 0755);
  const int result = runUnprivileged([&] {
    std::uint64_t unchanged = 7;
    const int failure = platform::freeDiskSpace(closed + "/Tessarin", unchanged);
    return failure == EACCES && unchanged == 7 ? 0 : 1;
  });
  if (result == kCannotDropPrivileges) GTEST_SKIP() << "cannot run as an unprivileged user here";
  EXPECT_EQ(result, 0);
}

}  // namespace
