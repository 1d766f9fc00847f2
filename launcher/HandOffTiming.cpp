/*
 * Copies the timing set and gives each empty member its real-time default, so that a caller can
 * invoke all three on the result unconditionally.
 */
#include "launcher/HandOffTiming.h"

#include <thread>

HandOffTiming HandOffTiming::completed() const {
  HandOffTiming timing = *this;
  if (!timing.now) timing.now = [] { return std::chrono::steady_clock::now(); };
  if (!timing.sleep) timing.sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
  if (!timing.waitForAnswer)
    timing.waitForAnswer = [](AsyncTimer& timer, std::chrono::milliseconds duration) { return timer.run(duration); };
  return timing;
}
