#pragma once
// HandOffTiming: the clock, the pauses and the wait for an answer of one browser hand-off
// (ProtocolHandlerLauncher with its WSLauncherConnector). The defaults are the steady clock, real
// sleeps and the answer timer's own wait; tests install a virtual clock and waits, so that no test
// waits out a real pause or ack timeout.

#include <chrono>
#include <functional>

#include "common/AsyncTimer.h"

struct HandOffTiming {
  // Default: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
  // The pauses between connection attempts and after each wait for an answer. Default: sleeps.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Waits on the answer timer at most the duration; its cancel (an answer arrived) ends the wait
  // early. Default: timer.run(duration).
  std::function<AsyncTimer::State(AsyncTimer& timer, std::chrono::milliseconds duration)> waitForAnswer;

  // The defaults filled in where a member is empty.
  HandOffTiming completed() const;
};
