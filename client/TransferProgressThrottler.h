#pragma once
// TransferProgressThrottler: decides which progress notifications of a transfer are published to the
// other processes. With now the clock's whole seconds:
//   - the first call passes and opens a window of one period; every notification in it passes;
//   - afterwards the first final notification (100 percent, or more bytes than the total) passes, and
//     the first one with bytes transferred other than 0, whatever their timing;
//   - otherwise a notification passes when a period has run since the last one that passed, and then
//     the next one that reaches this rule is rejected whatever its time (so at one notification a
//     second and a period of 3, one in three passes); any other is rejected.
// setPeriod takes 1 to 60 seconds (debug "transfer progress stats period set to: <n> seconds") and
// ignores any other value; the period starts at 3.
//
// The clock is injectable (seconds since 1970; the system clock by default). Called on the
// transfer's delivery thread only: no lock.

#include <cstdint>
#include <functional>

#include "logging/Logger.h"
#include "sdk/TransferNotification.h"

namespace client {

class TransferProgressThrottler {
 public:
  using Clock = std::function<int64_t()>;

  explicit TransferProgressThrottler(Clock clock = Clock());
  virtual ~TransferProgressThrottler() = default;

  virtual bool shouldPass(const Plx::TransferProgress& progress);
  void setPeriod(uint16_t seconds);
  uint16_t getPeriod() const { return period_; }

 private:
  Clock clock_;
  uint16_t period_ = 3;
  int64_t windowEnd_ = 0;
  int64_t lastPass_ = 0;
  bool bytesSeen_ = false;
  bool skipNext_ = false;
  bool finalSeen_ = false;
  LoggerPtr log_;
};

}  // namespace client
