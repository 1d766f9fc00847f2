#pragma once
// Decides after each attempt of a request whether its answer is final, and waits out an exponential
// back-off before the next attempt: base delay times factor^(d - 1), d being the attempts used before.
//
// Thread safety: one thread sends (shouldRetry, retryStep, nextAttempt, reset) while another may cancel
// the request with setMaxAttempts(0). The counts are atomic, an attempt used up never brings back a
// cancelled count, and a cancel ends the back-off that the sending thread waits out on the policy's own
// timer (an injected sleep function is not interrupted).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class AsyncTimer;

namespace rest {

class http_response;

class retry_policy {
 public:
  // Waits the given milliseconds; replaces the policy's own timer (tests measure the waits with it).
  using sleep_function = std::function<void(std::uint32_t milliseconds)>;

  retry_policy();
  // Takes over the remaining and maximum attempts, the base delay and the sleep function; the factor
  // is 2 and the copy waits on a timer of its own.
  retry_policy(const retry_policy& other);
  retry_policy& operator=(const retry_policy&) = delete;
  virtual ~retry_policy();

  // Remaining attempts = maximum attempts = count; 0 (a cancel) also ends the back-off waited out now,
  // or else the next one.
  virtual void setMaxAttempts(std::uint32_t count);
  // Final: below 400 (-1, a failed attempt, excepted), 401 and 404.
  virtual bool isFinal(std::int32_t statusCode) const;
  // Whether the body alone makes an answer final; never, here.
  virtual bool isFinalBody(const std::string& body) const;
  // Uses up one attempt (none below 0); returns the remaining attempts.
  virtual std::uint32_t nextAttempt();
  virtual std::int64_t delayMs() const;
  // Sleeps delayMs, unless its low 32 bits are 0.
  virtual void waitBeforeRetry();
  virtual void sleepMs(std::uint32_t milliseconds);

  // Remaining attempts = maximum attempts, for a new send; a cancel that no back-off took is dropped.
  void reset();
  std::uint32_t remainingAttempts() const { return remainingAttempts_.load(); }
  std::uint32_t maxAttempts() const { return maxAttempts_.load(); }
  void setBaseDelay(std::uint32_t milliseconds) { baseDelay_.store(milliseconds); }
  std::uint32_t baseDelay() const { return baseDelay_.load(); }
  void setSleep(sleep_function sleep) { sleep_ = std::move(sleep); }

  // After an answered attempt: false when the answer is final (no attempts remain then, and later
  // retries of this object go without delay); otherwise waits, uses up an attempt and returns true.
  // The body is read for isFinalBody, so pass a clone whose body stays readable.
  bool shouldRetry(const std::shared_ptr<http_response>& response);
  // After an attempt that brought no answer: waits and uses up an attempt while attempts remain.
  void retryStep();

 protected:
  std::atomic<std::uint32_t> remainingAttempts_{3};
  std::atomic<std::uint32_t> maxAttempts_{3};

 private:
  std::atomic<std::uint32_t> baseDelay_{100};
  std::uint32_t factor_ = 2;
  sleep_function sleep_;
  std::unique_ptr<AsyncTimer> timer_;  // made with the policy: a cancel may come before the first wait
};

}  // namespace rest
