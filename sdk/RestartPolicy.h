#pragma once
// The restart rules of a transfer run: which exit codes restart, and how long the run waits before the
// next attempt. Pure functions; the wait itself goes through a DelayProvider so that a test (or a host)
// can replace the designed delays.

#include <cstdint>
#include <functional>

namespace Plx {

// Milliseconds before the attempt after attempt n (n from 1): min(30000, max(10000, 2^n * 1000 +
// n * 1000)); attempts 1 to 5 give 10000, 10000, 11000, 20000, 30000, and any n from 5 on 30000.
int64_t restartDelay(int attempt);

// Whether an attempt ending with code restarts, given the transfer state at the time: codes 63 (load
// balancer probe failed) and 65 (pre-transfer validation) unless the state is CANCELING or CANCELED;
// any other code only from FAILURE and when it is none of 15, 17, 33, 58, 59, 60, 64.
bool shouldRestart(int code, int state);

// The delay of attempt n in milliseconds; the default is restartDelay.
using DelayProvider = std::function<int64_t(int attempt)>;

}  // namespace Plx
