#include "http/RetryPolicy.h"

#include <chrono>
#include <cmath>

#include "common/AsyncTimer.h"
#include "http/HttpResponse.h"

namespace rest {

retry_policy::retry_policy() = default;

retry_policy::retry_policy(const retry_policy& other)
    : remainingAttempts_(other.remainingAttempts_),
      maxAttempts_(other.maxAttempts_),
      baseDelay_(other.baseDelay_),
      factor_(2),
      sleep_(other.sleep_) {}

retry_policy::~retry_policy() = default;

void retry_policy::setMaxAttempts(std::uint32_t count) { remainingAttempts_ = maxAttempts_ = count; }

bool retry_policy::isFinal(std::int32_t statusCode) const {
  return (statusCode < 400 && statusCode != -1) || statusCode == 401 || statusCode == 404;
}

bool retry_policy::isFinalBody(const std::string&) const { return false; }

std::uint32_t retry_policy::nextAttempt() {
  if (remainingAttempts_ > 0) --remainingAttempts_;
  return remainingAttempts_;
}

std::int64_t retry_policy::delayMs() const {
  const auto used = static_cast<std::int32_t>(maxAttempts_ - remainingAttempts_);
  if (used <= 0) return 0;
  const double delay = static_cast<double>(baseDelay_) * std::pow(static_cast<double>(factor_), used - 1);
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
  if (!timer_) timer_ = std::make_unique<AsyncTimer>();
  timer_->run(std::chrono::milliseconds(milliseconds));
}

bool retry_policy::shouldRetry(const std::shared_ptr<http_response>& response) {
  const std::int32_t status = response ? response->statusCode() : -1;
  const bool final = isFinal(status) || (response && isFinalBody(response->body()));
  if (final) {
    remainingAttempts_ = 0;
    baseDelay_ = 0;
    return false;
  }
  retryStep();
  return true;
}

void retry_policy::retryStep() {
  if (remainingAttempts_ == 0) return;
  waitBeforeRetry();
  nextAttempt();
}

}  // namespace rest
