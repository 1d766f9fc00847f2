#include "http/RetryPolicy.h"

#include <chrono>
#include <cmath>

#include "common/AsyncTimer.h"
#include "http/HttpResponse.h"

namespace rest {

retry_policy::retry_policy() : timer_(std::make_unique<AsyncTimer>()) {}

retry_policy::retry_policy(const retry_policy& other)
    : remainingAttempts_(other.remainingAttempts_.load()),
      maxAttempts_(other.maxAttempts_.load()),
      baseDelay_(other.baseDelay_.load()),
      factor_(2),
      sleep_(other.sleep_),
      timer_(std::make_unique<AsyncTimer>()) {}

retry_policy::~retry_policy() = default;

void retry_policy::setMaxAttempts(std::uint32_t count) {
  maxAttempts_.store(count);
  remainingAttempts_.store(count);
  if (count == 0) {
    timer_->cancel();
  } else {
    timer_->reset();
  }
}

void retry_policy::reset() {
  timer_->reset();
  remainingAttempts_.store(maxAttempts_.load());
}

bool retry_policy::isFinal(std::int32_t statusCode) const {
  return (statusCode < 400 && statusCode != -1) || statusCode == 401 || statusCode == 404;
}

bool retry_policy::isFinalBody(const std::string&) const { return false; }

std::uint32_t retry_policy::nextAttempt() {
  // A plain decrement could write back a count that a cancel has set to 0 meanwhile.
  std::uint32_t remaining = remainingAttempts_.load();
  while (remaining > 0 && !remainingAttempts_.compare_exchange_weak(remaining, remaining - 1)) {
  }
  return remaining > 0 ? remaining - 1 : 0;
}

std::int64_t retry_policy::delayMs() const {
  const std::uint32_t remaining = remainingAttempts_.load();
  const std::uint32_t maximum = maxAttempts_.load();
  if (remaining >= maximum) return 0;
  const auto used = static_cast<std::int32_t>(maximum - remaining);
  if (used <= 0) return 0;
  const double delay = static_cast<double>(baseDelay_.load()) * std::pow(static_cast<double>(factor_), used - 1);
  // Far beyond any sensible wait, and beyond what a 64-bit count holds.
  if (!(delay < 9.2e18)) return INT64_MAX;
  return static_cast<std::int64_t>(delay);
}

void retry_policy::waitBeforeRetry() {
  const auto milliseconds = static_cast<std::uint32_t>(delayMs());
  if (milliseconds != 0) sleepMs(milliseconds);
}

void retry_policy::sleepMs(std::uint32_t milliseconds) {
  if (sleep_) {
    sleep_(milliseconds);
    return;
  }
  timer_->run(std::chrono::milliseconds(milliseconds));
}

bool retry_policy::shouldRetry(const std::shared_ptr<http_response>& response) {
  const std::int32_t status = response ? response->statusCode() : -1;
  const bool final = isFinal(status) || (response && isFinalBody(response->body()));
  if (final) {
    remainingAttempts_.store(0);
    baseDelay_.store(0);
    return false;
  }
  retryStep();
  return true;
}

void retry_policy::retryStep() {
  if (remainingAttempts_.load() == 0) return;
  waitBeforeRetry();
  nextAttempt();
}

}  // namespace rest
