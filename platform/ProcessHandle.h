#pragma once
// A handle on a running process that stays tied to that process (a pidfd), so that signals and waits
// cannot reach another process that later gets the same id.

#include <chrono>
#include <cstdint>

namespace platform {

class ProcessHandle {
 public:
  ProcessHandle() = default;
  ~ProcessHandle();
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  // Opens process `pid`. Returns 0, or the errno (ESRCH when no such process runs).
  int open(std::uint32_t pid);
  bool isOpen() const { return fd_ >= 0; }

  // Sends SIGKILL. Returns 0 or the errno.
  int kill();

  enum class Wait { ended, timedOut, failed };
  // Waits up to `limit` for the process to end; on `failed`, `error` holds the errno.
  Wait waitForEnd(std::chrono::milliseconds limit, int& error);

  void close();

 private:
  int fd_ = -1;
};

}  // namespace platform
