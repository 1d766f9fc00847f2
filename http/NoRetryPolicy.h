#pragma once
// A policy of one attempt: cancelling a request (setMaxAttempts) does not change it, and a reset
// (every synchronous send) gives it its one attempt again, never more.

#include "http/RetryPolicy.h"

namespace rest {

class no_retry_policy : public retry_policy {
 public:
  no_retry_policy();
  void setMaxAttempts(std::uint32_t count) override;
};

}  // namespace rest
