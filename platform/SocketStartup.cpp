/*
 * Answers the start-up result from two process-wide atomics: a test's code while one is set, else
 * 0.
 */
#include "platform/SocketStartup.h"

#include <atomic>

namespace platform {

namespace {
std::atomic<int> forcedResult{0};
std::atomic<bool> forced{false};
}  // namespace

int startSockets() { return forced.load() ? forcedResult.load() : 0; }

void stopSockets() {}

void setSocketStartupResultForTest(std::optional<int> result) {
  // The code is stored before the flag, so a startSockets on another thread that sees the flag
  // newly set also reads this code.
  forcedResult.store(result.value_or(0));
  forced.store(result.has_value());
}

}  // namespace platform
