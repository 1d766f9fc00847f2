/*
 * Follows one forked child through a process handle: open, a wait that times out, kill, a wait
 * that succeeds, and calls after the end.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/ProcessHandle.h"

using platform::ProcessHandle;

TEST(ProcessHandle, KillsAndWaitsForItsProcess) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ProcessHandle process;
  ASSERT_EQ(process.open(static_cast<std::uint32_t>(child)), 0);
  int error = -1;
  EXPECT_EQ(process.waitForEnd(std::chrono::milliseconds(1), error), ProcessHandle::Wait::timedOut);
  EXPECT_EQ(process.kill(), 0);
  // The child has ended but is not yet reaped, so its exit status is still there for waitpid
  // below.
  EXPECT_EQ(process.waitForEnd(std::chrono::seconds(20), error), ProcessHandle::Wait::ended);
  EXPECT_EQ(error, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  // The handle stays on the ended process: nothing reaches a later process with the same id.
  EXPECT_EQ(process.kill(), ESRCH);
  ProcessHandle gone;
  // Reaping released the id, so opening it finds no process.
  EXPECT_EQ(gone.open(static_cast<std::uint32_t>(child)), ESRCH);
  EXPECT_EQ(gone.kill(), EBADF);
}
