#include <gtest/gtest.h>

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

// A periodic job stopped at any moment (waiting, working or not yet started) leaves its loop at once.
TEST(AsyncTimer, PeriodicJobStopsWhereverTheCancelLands) {
  for (int round = 0; round < 200; ++round) {
    AsyncTimer timer;
    std::atomic<bool> running{true};
    std::atomic<int> work{0};
    std::thread job([&] {
      for (;;) {
        const auto result = timer.run(round % 2 ? std::chrono::microseconds(50) : std::chrono::microseconds(600'000'000));
        if (result == AsyncTimer::Cancelled) break;
        if (result == AsyncTimer::Expired) ++work;
      }
    });
    if (round % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    running = false;
    timer.cancel();
    job.join();
  }
}
