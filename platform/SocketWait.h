#pragma once
// Waits on one socket with poll(), watching a cancel handle at the same time.

#include <chrono>

namespace platform {

enum class WaitResult { ready, timedOut, cancelled, failed };

enum class WaitFor { reading, writing };

// Waits until fd is readable (or writable), cancelFd (when >= 0) is readable, or timeout has passed.
// A negative timeout waits without limit. A hang-up or error on fd counts as ready, so the next
// receive or send reports it. On failed, errno holds the poll error.
WaitResult waitForSocket(int fd, WaitFor what, int cancelFd, std::chrono::milliseconds timeout);

}  // namespace platform
