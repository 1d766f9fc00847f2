#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "http/HttpResponse.h"
#include "http/NoRetryPolicy.h"
#include "http/RetryPolicy.h"

namespace {

std::shared_ptr<rest::http_response> answer(int status, const std::string& body = "") {
  auto in = std::make_shared<std::stringstream>("HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: " +
                                                std::to_string(body.size()) + "\r\n\r\n" + body);
  return rest::http_response(in).clone();
}

// Runs attempts as the request layer does: while attempts remain, answer with the next status (-1: the
// attempt failed without an answer). Returns the number of attempts.
int run(rest::retry_policy& policy, const std::vector<int>& statuses) {
  int attempts = 0;
  while (policy.remainingAttempts() > 0 && attempts < static_cast<int>(statuses.size())) {
    const int status = statuses[attempts++];
    if (status == -1) {
      policy.retryStep();
    } else if (!policy.shouldRetry(answer(status))) {
      break;
    }
  }
  return attempts;
}

struct RecordedSleep {
  std::vector<std::uint32_t> waits;
  rest::retry_policy::sleep_function function() {
    return [this](std::uint32_t ms) { waits.push_back(ms); };
  }
};

}  // namespace

TEST(RetryPolicy, FinalStatuses) {
  rest::retry_policy policy;
  for (int status : {200, 204, 302, 399, 401, 404, 100, 0}) EXPECT_TRUE(policy.isFinal(status)) << status;
  for (int status : {400, 403, 405, 429, 500, 503, -1}) EXPECT_FALSE(policy.isFinal(status)) << status;
}

TEST(RetryPolicy, WaitsGrowAfterEachFailure) {
  RecordedSleep sleep;
  rest::retry_policy policy;
  policy.setSleep(sleep.function());
  policy.reset();
  EXPECT_EQ(run(policy, {503, 503, 503, 503}), 3);
  EXPECT_EQ(sleep.waits, (std::vector<std::uint32_t>{100, 200}));
  EXPECT_EQ(policy.remainingAttempts(), 0u);

  // Failures without an answer count and wait the same way.
  sleep.waits.clear();
  policy.reset();
  EXPECT_EQ(run(policy, {-1, 500, -1}), 3);
  EXPECT_EQ(sleep.waits, (std::vector<std::uint32_t>{100, 200}));
}

TEST(RetryPolicy, BaseDelayAndAttempts) {
  RecordedSleep sleep;
  rest::retry_policy policy;
  policy.setSleep(sleep.function());
  policy.setBaseDelay(50);
  policy.setMaxAttempts(5);
  EXPECT_EQ(run(policy, {503, 503, 503, 503, 503}), 5);
  EXPECT_EQ(sleep.waits, (std::vector<std::uint32_t>{50, 100, 200, 400}));

  policy.setMaxAttempts(0);
  EXPECT_EQ(run(policy, {503}), 0);
}

TEST(RetryPolicy, FinalAnswerEndsAtOnce) {
  RecordedSleep sleep;
  rest::retry_policy policy;
  policy.setSleep(sleep.function());
  EXPECT_EQ(run(policy, {200}), 1);
  EXPECT_TRUE(sleep.waits.empty());
  EXPECT_EQ(policy.remainingAttempts(), 0u);

  // The final answer cleared the base delay, which a reset does not restore.
  policy.reset();
  EXPECT_EQ(run(policy, {503, 503, 503}), 3);
  EXPECT_TRUE(sleep.waits.empty());

  rest::retry_policy second;
  second.setSleep(sleep.function());
  EXPECT_EQ(run(second, {503, 404, 503}), 2);
  EXPECT_TRUE(sleep.waits.empty());  // the wait after the first failure is 0
}

TEST(RetryPolicy, FinalBody) {
  struct BodyPolicy : rest::retry_policy {
    bool isFinalBody(const std::string& body) const override { return body.find("do not retry") != std::string::npos; }
  };
  RecordedSleep sleep;
  BodyPolicy policy;
  policy.setSleep(sleep.function());
  auto busy = answer(503, "busy");
  EXPECT_TRUE(policy.shouldRetry(busy));
  EXPECT_EQ(busy->body(), "busy");  // the clone's body is still readable
  EXPECT_FALSE(policy.shouldRetry(answer(500, "error: do not retry")));
  EXPECT_EQ(policy.remainingAttempts(), 0u);
  EXPECT_FALSE(policy.shouldRetry(nullptr) && policy.remainingAttempts() != 0);
}

TEST(RetryPolicy, CopyKeepsCountsAndSleep) {
  RecordedSleep sleep;
  rest::retry_policy master;
  master.setSleep(sleep.function());
  master.setBaseDelay(10);
  master.setMaxAttempts(4);
  rest::retry_policy copy(master);
  EXPECT_EQ(copy.remainingAttempts(), 4u);
  EXPECT_EQ(copy.maxAttempts(), 4u);
  EXPECT_EQ(run(copy, {503, 503, 503, 503}), 4);
  EXPECT_EQ(sleep.waits, (std::vector<std::uint32_t>{10, 20, 40}));
  EXPECT_EQ(master.remainingAttempts(), 4u);
}

TEST(RetryPolicy, HugeAttemptCountsDoNotOverflowTheDelay) {
  rest::retry_policy policy;
  policy.setMaxAttempts(3000);
  for (int i = 0; i < 2000; ++i) policy.nextAttempt();
  EXPECT_EQ(policy.delayMs(), INT64_MAX);
}

TEST(RetryPolicy, OwnTimerWaits) {
  rest::retry_policy policy;
  policy.setBaseDelay(2);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(policy, {503, 503}), 2);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2));
}

// A cancel from another thread (the request's cancel sets the attempts to 0) ends the back-off that the
// sending thread waits out, and no attempt follows it.
TEST(RetryPolicy, CancelEndsTheBackOffAtOnce) {
  rest::retry_policy policy;
  policy.setBaseDelay(3600 * 1000);  // an hour: only the cancel ends this wait
  policy.setMaxAttempts(3);
  policy.nextAttempt();  // one attempt used: the next back-off is the base delay
  std::promise<void> waiting;
  auto step = std::async(std::launch::async, [&] {
    waiting.set_value();
    policy.retryStep();
  });
  waiting.get_future().wait();
  // Whether it comes before or during the wait, the cancel ends it.
  policy.setMaxAttempts(0);
  ASSERT_EQ(step.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(policy.remainingAttempts(), 0u);
}

// Cancels and attempts used up on two threads at once: the cancel is never undone by a decrement.
TEST(RetryPolicy, AttemptsUsedUpBesideACancelStayCancelled) {
  for (int round = 0; round < 200; ++round) {
    rest::retry_policy policy;
    policy.setMaxAttempts(1000000);
    std::atomic<bool> cancelled{false};
    std::thread sender([&] {
      while (!cancelled.load()) policy.nextAttempt();
      for (int i = 0; i < 100; ++i) policy.nextAttempt();
    });
    policy.setMaxAttempts(0);
    cancelled.store(true);
    sender.join();
    ASSERT_EQ(policy.remainingAttempts(), 0u) << "round " << round;
  }
}

// A cancel that found no back-off waiting is dropped once attempts are given again: the next back-off
// waits.
TEST(RetryPolicy, AttemptsGivenAfterACancelWaitAgain) {
  rest::retry_policy policy;
  policy.setBaseDelay(20);
  policy.setMaxAttempts(0);
  policy.setMaxAttempts(3);
  policy.reset();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(policy, {503, 503}), 2);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST(NoRetryPolicy, MakesOneAttempt) {
  RecordedSleep sleep;
  rest::no_retry_policy policy;
  policy.setSleep(sleep.function());
  EXPECT_EQ(policy.remainingAttempts(), 1u);
  EXPECT_EQ(run(policy, {503, 503, 503}), 1);
  // A synchronous send resets the policy first: still one attempt.
  policy.reset();
  EXPECT_EQ(run(policy, {503, 503, 503}), 1);
  policy.reset();
  EXPECT_EQ(run(policy, {-1, -1}), 1);
  EXPECT_TRUE(sleep.waits.empty());

  // Cancelling a request does not change it.
  policy.reset();
  policy.setMaxAttempts(0);
  EXPECT_EQ(policy.remainingAttempts(), 1u);
  rest::no_retry_policy copy(policy);
  copy.reset();
  EXPECT_EQ(run(copy, {503, 503}), 1);
}
