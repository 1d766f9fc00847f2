/*
 * Polls the socket, and the cancel handle when there is one, in a loop against a deadline fixed on
 * entry, so interrupted polls do not lengthen the whole wait. Cancelling is looked at first and
 * wins when both are ready.
 */
#include "platform/SocketWait.h"

#include <algorithm>
#include <cerrno>

#include <poll.h>

namespace platform {

WaitResult waitForSocket(int fd, WaitFor what, int cancelFd, std::chrono::milliseconds timeout) {
  using clock = std::chrono::steady_clock;
  const bool limited = timeout.count() >= 0;
  const auto deadline = clock::now() + (limited ? timeout : std::chrono::milliseconds(0));
  pollfd fds[2] = {{fd, static_cast<short>(what == WaitFor::reading ? POLLIN : POLLOUT), 0},
                   {cancelFd, POLLIN, 0}};
  const nfds_t count = cancelFd >= 0 ? 2 : 1;
  for (;;) {
    // -1 lets poll wait without limit. A timeout of 0 still polls once, so a socket that is
    // already ready is reported as ready.
    int waitMs = -1;
    if (limited) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
      // Round up so a wait never ends before its time.
      waitMs = left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
    }
    const int rc = ::poll(fds, count, waitMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return WaitResult::failed;
    }
    if (count == 2 && fds[1].revents != 0) return WaitResult::cancelled;
    if (rc == 0) {
      // A single poll is capped at 1 << 30 ms, about 12 days; a longer wait comes back here early
      // and goes round again.
      if (limited && clock::now() >= deadline) return WaitResult::timedOut;
      continue;
    }
    // poll succeeds even for a descriptor that is not open and only flags it, so errno has to be
    // set here.
    if (fds[0].revents & POLLNVAL) {
      errno = EBADF;
      return WaitResult::failed;
    }
    return WaitResult::ready;
  }
}

}  // namespace platform
