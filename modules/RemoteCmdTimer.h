#pragma once
// RemoteCmdTimer: the time-out of one sent request. start() begins a worker thread that waits the
// duration (whole seconds of `secondLength` each, one second except in tests; 0 or less expires at
// once) and then calls the expiry callback with the
// command id on that worker; cancel() ends the wait (also one not begun yet), and the callback is not
// called. The destructor cancels and joins the worker; on the worker itself it lets the worker go
// instead of joining it. Logger "RemoteCmdTimer" ("timer error for command with id: <id>" when the
// wait fails).

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "common/AsyncTimer.h"
#include "logging/Logger.h"

class RemoteCmdTimer {
 public:
  using ExpiryCallback = std::function<void(const std::string&)>;

  RemoteCmdTimer(std::string commandId, ExpiryCallback onExpiry, std::int32_t durationSeconds,
                 std::chrono::milliseconds secondLength = std::chrono::seconds(1));
  RemoteCmdTimer(const RemoteCmdTimer&) = delete;
  RemoteCmdTimer& operator=(const RemoteCmdTimer&) = delete;
  virtual ~RemoteCmdTimer();

  // std::system_error when the worker cannot be created. A second start does nothing.
  void start();
  void cancel();

 private:
  void run();

  AsyncTimer timer_;
  const std::int32_t duration_;
  const std::chrono::milliseconds secondLength_;
  std::thread worker_;
  ExpiryCallback onExpiry_;
  const std::string commandId_;
  LoggerPtr log_;
};
