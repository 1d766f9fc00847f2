/*
 * Tests ManifestWaitTimer first with a clock moved by hand and direct calls of expireDue(), then
 * with the real clock and the timer's own worker. An expiry is armed under a name and runs once
 * its wait has passed, unless it is disarmed, replaced by a new arm() or dropped by stop().
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "portal/ManifestWaitTimer.h"
#include "tests/support/LineCapture.h"
#include "tests/support/PollUntil.h"

namespace {

using std::chrono::seconds;

class ManifestWaitTimerTest : public ::testing::Test {
 protected:
  ManifestWaitTimer::Expiry note(const std::string& name) {
    return [this, name] { fired_.push_back(name); };
  }

  // Declared before timer_, whose clock reads it, so that it is initialised first.
  std::chrono::steady_clock::time_point now_{};
  ManifestWaitTimer timer_{seconds(600), [this] { return now_; }};
  std::vector<std::string> fired_;
};

TEST_F(ManifestWaitTimerTest, EachExpiryRunsOnceWhenItsWaitHasPassed) {
  timer_.arm("a", note("a"));
  now_ += seconds(100);
  timer_.arm("b", note("b"));
  // Now at 599 s, one second short of a's deadline; b, armed at 100 s, is due at 700 s.
  now_ += seconds(499);
  timer_.expireDue();
  EXPECT_TRUE(fired_.empty());
  now_ += seconds(1);
  timer_.expireDue();
  EXPECT_EQ(fired_, std::vector<std::string>{"a"});
  EXPECT_FALSE(timer_.isArmed("a"));
  EXPECT_TRUE(timer_.isArmed("b"));
  now_ += seconds(1000);
  timer_.expireDue();
  timer_.expireDue();
  EXPECT_EQ(fired_, (std::vector<std::string>{"a", "b"}));
}

TEST_F(ManifestWaitTimerTest, DisarmAndRearm) {
  timer_.arm("a", note("first"));
  now_ += seconds(300);
  timer_.arm("a", note("second"));  // a new deadline and expiry
  timer_.arm("b", note("b"));
  timer_.disarm("b");
  timer_.disarm("unknown");
  now_ += seconds(300);
  // At 600 s the first deadline of a has come, but re-arming at 300 s moved it to 900 s.
  timer_.expireDue();
  EXPECT_TRUE(fired_.empty());
  now_ += seconds(300);
  timer_.expireDue();
  EXPECT_EQ(fired_, std::vector<std::string>{"second"});
}

TEST_F(ManifestWaitTimerTest, AnExpiryMayArmAndOneThatThrowsIsLogged) {
  timer_.arm("a", [] { throw std::runtime_error("broken"); });
  timer_.arm("b", [this] {
    fired_.push_back("b");
    timer_.arm("c", note("c"));
  });
  now_ += seconds(600);
  LineCapture capture;
  // The exception from a must not keep b from running, and arm() must work from inside an expiry.
  timer_.expireDue();
  EXPECT_EQ(fired_, std::vector<std::string>{"b"});
  EXPECT_TRUE(capture.hasLineEndingWith("The manifest wait of transfer a failed: broken"));
  EXPECT_TRUE(timer_.isArmed("c"));
}

TEST(ManifestWaitTimer, TheWorkerRunsDueExpiriesAndStopForgetsTheRest) {
  ManifestWaitTimer immediate(seconds(0), [] { return std::chrono::steady_clock::now(); });
  immediate.start();
  std::atomic<int> fired{0};
  immediate.arm("a", [&] { ++fired; });
  EXPECT_TRUE(pollUntil([&] { return fired == 1; }));
  immediate.stop();

  ManifestWaitTimer later(seconds(3600), [] { return std::chrono::steady_clock::now(); });
  later.start();
  later.arm("a", [&] { ++fired; });
  later.stop();  // returns at once, well before the wait
  EXPECT_FALSE(later.isArmed("a"));
  later.start();  // and may start again
  later.stop();
  // The one count is from the first timer; stop() dropped the hour-long wait without running it.
  EXPECT_EQ(fired, 1);
}

}  // namespace
