#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "common/AsyncTimer.h"
#include "tests/support/LineCapture.h"
#include "tests/support/PollUntil.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Runs `timer.run(duration)` on another thread.
std::future<AsyncTimer::State> runAsync(AsyncTimer& timer, Clock::duration duration) {
  return std::async(std::launch::async, [&timer, duration] { return timer.run(duration); });
}

}  // namespace

TEST(AsyncTimer, ExpiresAfterItsTimeAgainAndAgain) {
  AsyncTimer timer;
  for (auto wait : {30ms, 20ms}) {
    const auto start = Clock::now();
    EXPECT_EQ(timer.run(wait), AsyncTimer::Expired);
    EXPECT_GE(Clock::now() - start, wait);
  }
  EXPECT_EQ(timer.run(std::chrono::seconds(0)), AsyncTimer::Expired);
  EXPECT_EQ(timer.run(-5ms), AsyncTimer::Expired);
  EXPECT_EQ(timer.state(), AsyncTimer::Armed);
}

TEST(AsyncTimer, CancelEndsAWaitingRunAtOnceAndTheNextRunWaitsAgain) {
  AsyncTimer timer;
  const auto start = Clock::now();
  auto result = runAsync(timer, std::chrono::minutes(10));
  ASSERT_TRUE(pollUntil([&] { return timer.state() == AsyncTimer::Armed; }));
  timer.cancel();
  EXPECT_EQ(result.get(), AsyncTimer::Cancelled);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(timer.state(), AsyncTimer::Cancelled);

  const auto again = Clock::now();
  EXPECT_EQ(timer.run(40ms), AsyncTimer::Expired);
  EXPECT_GE(Clock::now() - again, 40ms);
}

TEST(AsyncTimer, CancelWithNoRunPendingIsKeptForTheNextRun) {
  LineCapture capture;
  logger::get_logger("AsyncTimer")->set_level(logger::debug);
  AsyncTimer timer;
  timer.cancel();
  EXPECT_FALSE(capture.hasLineContaining("already cancelled"));
  timer.cancel();
  EXPECT_TRUE(capture.hasLineEndingWith("[AsyncTimer-DEBUG] AsyncTimer: timer already cancelled"));
  EXPECT_EQ(timer.run(std::chrono::hours(24)), AsyncTimer::Cancelled);  // at once
  EXPECT_EQ(timer.run(10ms), AsyncTimer::Expired);                      // that cancel is spent

  timer.cancel();
  timer.reset();  // drops the kept cancel
  EXPECT_EQ(timer.state(), AsyncTimer::Idle);
  EXPECT_EQ(timer.run(10ms), AsyncTimer::Expired);
}

// A periodic job stopped at any moment (waiting, working or not yet started) leaves its loop with the
// cancel's result, soon: a cancel that lands while the job works is kept for its next run, so at most
// the run that was already ending when the cancel came can still expire. A job whose cancel were lost
// would keep running (short period) or wait out its ten minutes (long period); the bounded wait turns
// either into a failure instead of a hang.
TEST(AsyncTimer, PeriodicJobStopsWhereverTheCancelLands) {
  for (int round = 0; round < 200; ++round) {
    const bool shortPeriod = round % 2 == 1;
    AsyncTimer timer;
    std::atomic<bool> cancelled{false};
    std::atomic<int> expired{0}, expiredAfterCancel{0}, cancels{0}, errors{0};
    std::promise<void> left;
    std::thread job([&] {
      for (;;) {
        const auto result = timer.run(shortPeriod ? std::chrono::microseconds(50) : std::chrono::minutes(10));
        if (result == AsyncTimer::Cancelled) {
          ++cancels;
          break;
        }
        if (result == AsyncTimer::Expired) {
          ++expired;
          if (cancelled) ++expiredAfterCancel;
        } else {
          ++errors;
        }
      }
      left.set_value();
    });
    if (round % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    timer.cancel();
    cancelled = true;
    const bool leftInTime = left.get_future().wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(leftInTime) << "round " << round << ": the cancel was lost";
    while (!leftInTime && cancels == 0) {  // release the job so the test can end
      timer.cancel();
      std::this_thread::sleep_for(1ms);
    }
    job.join();
    EXPECT_EQ(cancels, 1) << round;
    EXPECT_EQ(errors, 0) << round;
    EXPECT_LE(expiredAfterCancel, 1) << round;
    if (!shortPeriod) {
      EXPECT_EQ(expired, 0) << round;
    }
    EXPECT_EQ(timer.state(), AsyncTimer::Cancelled) << round;
  }
}
