#pragma once
// The socket library's process start-up and clean-up. Sockets need no start-up here: startSockets
// answers 0 (success) unless a test has set a result to answer instead, and stopSockets does nothing.

#include <optional>

namespace platform {

// 0 on success, else the error code of the failed start-up.
int startSockets();
void stopSockets();

// Test seam: the result every later startSockets answers; std::nullopt restores the default.
void setSocketStartupResultForTest(std::optional<int> result);

}  // namespace platform
