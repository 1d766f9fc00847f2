#pragma once
// The clock, the waits and the time limits of one call to the service's web API (APIRequest) with its
// retries. A transfer gives its publication waits that a cancel of the transfer ends; tests install a
// virtual clock and waits, so that no test waits out a real retry delay.

#include <chrono>
#include <functional>

namespace Plx {

struct RetryTiming {
  std::function<std::chrono::steady_clock::time_point()> now;  // default: the steady clock
  // Waits the given time; false when the transfer was cancelled (meanwhile or before). Default: sleeps.
  std::function<bool(std::chrono::milliseconds)> wait;
  std::chrono::milliseconds budget{60000};        // the whole call
  std::chrono::milliseconds attemptLimit{20000};  // one attempt
};

}  // namespace Plx
