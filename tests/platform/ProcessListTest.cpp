#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/ProcessList.h"
#include "tests/support/PollUntil.h"
#include "tests/support/Unprivileged.h"

namespace {

// The user of a process is the one who runs it now: a child that gave up root reads as uid 65534, an
// ended one is not found.
TEST(ProcessList, TheUserOfAProcessIsItsRealUserId) {
  std::uint32_t uid = 12345;
  EXPECT_EQ(platform::processUserId(static_cast<std::uint32_t>(::getpid()), uid), 0);
  EXPECT_EQ(uid, static_cast<std::uint32_t>(::getuid()));
  EXPECT_EQ(platform::currentUserId(), static_cast<std::uint32_t>(::getuid()));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(kCannotDropPrivileges);
    for (;;) ::pause();
  }
  const auto id = static_cast<std::uint32_t>(child);
  if (::geteuid() == 0) {
    EXPECT_TRUE(pollUntil([&] { return platform::processUserId(id, uid) == 0 && uid == 65534; })) << uid;
  } else {
    EXPECT_EQ(platform::processUserId(id, uid), 0);
    EXPECT_EQ(uid, static_cast<std::uint32_t>(::getuid()));
  }
  ::kill(child, SIGKILL);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_EQ(platform::processUserId(id, uid), ENOENT);
}

}  // namespace
