/*
 * Fixes both attempt counters at one and ignores later limits.
 */
#include "http/NoRetryPolicy.h"

namespace rest {

no_retry_policy::no_retry_policy() {
  remainingAttempts_ = 1;
  maxAttempts_ = 1;
}

void no_retry_policy::setMaxAttempts(std::uint32_t) {}

}  // namespace rest
