// The repeated-line counter on a clock of the test's: which lines of a cause are written, how many
// each says were left out, what the end of a window reports, and the bound on the causes it keeps.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "logging/RepeatedLines.h"

namespace {

using std::chrono::seconds;
using Ended = std::vector<std::pair<std::string, std::size_t>>;

class RepeatedLinesTest : public ::testing::Test {
 protected:
  logger::RepeatedLines lines_{seconds(60), [this] { return now_; }};
  std::chrono::steady_clock::time_point now_{};
};

TEST_F(RepeatedLinesTest, OneLineOpensAWindowAndTheNextAfterItSaysHowManyWereLeftOut) {
  struct Step {
    int at;              // seconds on the test's clock
    const char* kind;
    const char* detail;
    bool written;
    std::size_t leftOut;
  };
  const Step steps[] = {
      {0, "refused", "", true, 0},    // opens the window of "refused"
      {1, "refused", "", false, 0},
      {59, "refused", "", false, 0},
      {2, "late", "", true, 0},       // another cause has its own window
      {60, "refused", "", true, 2},   // the window has passed: written, with the two left out
      {61, "refused", "", false, 0},
      {200, "refused", "", true, 1},
      {201, "origin", "a", true, 0},  // details of one kind count on their own
      {202, "origin", "b", true, 0},
      {203, "origin", "a", false, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.at) + " " + step.kind + " " + step.detail);
    now_ = std::chrono::steady_clock::time_point(seconds(step.at));
    const logger::RepeatedLines::Verdict verdict = lines_.admit(step.kind, step.detail);
    EXPECT_EQ(verdict.write, step.written);
    EXPECT_EQ(verdict.leftOut, step.leftOut);
  }
  EXPECT_EQ(logger::RepeatedLines::leftOutText(0), "");
  EXPECT_EQ(logger::RepeatedLines::leftOutText(2), " (2 more like it since the last one written)");
}

TEST_F(RepeatedLinesTest, APassedWindowWithLinesLeftOutIsReportedOnce) {
  for (int i = 0; i < 5; ++i) lines_.admit("refused");
  lines_.admit("quiet");
  now_ += seconds(59);
  EXPECT_EQ(lines_.takeEnded(), Ended{});
  now_ += seconds(1);
  EXPECT_EQ(lines_.takeEnded(), (Ended{{"refused", 4}}));
  EXPECT_EQ(lines_.takeEnded(), Ended{});
  // Reported: the next line opens a new window with nothing left out.
  EXPECT_TRUE(lines_.admit("refused").write);
  EXPECT_EQ(lines_.admit("refused").write, false);
}

TEST_F(RepeatedLinesTest, AFloodOfDistinctDetailsSharesTheKindsCount) {
  std::size_t written = 0;
  for (int i = 0; i < 1000; ++i) written += lines_.admit("origin", "o" + std::to_string(i)).write ? 1 : 0;
  // Each of the first details, then one line for all the others.
  EXPECT_EQ(written, logger::RepeatedLines::kMaxDetails + 1);
  now_ += seconds(60);
  const Ended ended = lines_.takeEnded();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0], (std::pair<std::string, std::size_t>{"origin", 1000 - logger::RepeatedLines::kMaxDetails - 1}));
  // The details are forgotten with their windows: new ones count on their own again.
  EXPECT_TRUE(lines_.admit("origin", "fresh").write);
}

}  // namespace
