/*
 * Holds one pidfd, a descriptor that stays tied to its process even when the process number is
 * reused, and uses it to kill that process and to wait for its end. open must succeed first;
 * without a descriptor, kill and waitForEnd report EBADF. Closing the handle does not end the
 * process.
 */
#include "platform/ProcessHandle.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

namespace platform {

ProcessHandle::~ProcessHandle() { close(); }

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int ProcessHandle::open(std::uint32_t pid) {
  // The old descriptor goes first, so a failed open leaves the handle empty.
  close();
  // Called through syscall(): older C libraries have no wrapper.
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u);
  if (fd < 0) return errno;
  fd_ = static_cast<int>(fd);
  return 0;
}

// Success means the signal was sent; waitForEnd tells when the process has ended.
int ProcessHandle::kill() {
  if (fd_ < 0) return EBADF;
  return ::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0u) == 0 ? 0 : errno;
}

ProcessHandle::Wait ProcessHandle::waitForEnd(std::chrono::milliseconds limit, int& error) {
  error = 0;
  if (fd_ < 0) {
    error = EBADF;
    return Wait::failed;
  }
  using clock = std::chrono::steady_clock;
  // A fixed deadline keeps interrupted polls from lengthening the wait.
  const clock::time_point deadline = clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    pollfd entry{fd_, POLLIN, 0};
    // A pidfd becomes readable when its process has ended.
    const int timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
    const int ready = ::poll(&entry, 1, timeout);
    if (ready > 0) return Wait::ended;
    if (ready == 0) {
      // poll can return early, because the cast rounds 0.4 ms down to 0 and the clamp cuts very
      // long limits, so the clock decides.
      if (clock::now() >= deadline) return Wait::timedOut;
      continue;
    }
    if (errno != EINTR) {
      error = errno;
      return Wait::failed;
    }
  }
}

void ProcessHandle::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace platform
