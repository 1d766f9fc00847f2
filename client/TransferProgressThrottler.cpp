/*
 * Thins out progress notifications through a chain of rules tried in order: the first match
 * decides, and the time of the last pass feeds the later rules.
 */
#include "client/TransferProgressThrottler.h"

#include <chrono>

namespace client {

TransferProgressThrottler::TransferProgressThrottler(Clock clock)
    : clock_(std::move(clock)), log_(logger::get_logger("TransferProgressThrottler")) {
  if (!clock_) {
    clock_ = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
}

void TransferProgressThrottler::setPeriod(uint16_t seconds) {
  if (seconds < 1 || seconds > 60) return;
  period_ = seconds;
  if (log_->is_enabled(logger::debug)) log_->debug("transfer progress stats period set to: ", seconds, " seconds");
}

bool TransferProgressThrottler::shouldPass(const Plx::TransferProgress& progress) {
  const int64_t now = clock_();
  bool pass;
  if (lastPass_ == 0) {
    // Neither flag is set here, so a first call that already carries bytes leaves the bytes rule
    // open for a later one.
    windowEnd_ = now + period_;
    pass = true;
  } else if (!finalSeen_ &&
             (progress.getPercentComplete() == 100 || progress.getBytesTransferred() > progress.getTotalBytes())) {
    finalSeen_ = true;
    pass = true;
  } else if (!bytesSeen_ && progress.getBytesTransferred() != 0) {
    bytesSeen_ = true;
    pass = true;
  } else if (now < windowEnd_) {
    pass = true;
  } else if (skipNext_) {
    skipNext_ = false;
    pass = false;
  } else if (now >= lastPass_ + period_) {
    // With period 3, bytes already seen and calls each second from 100: 100 to 102 pass, 103 and
    // 104 fail, 105 passes, 106 is skipped, 107 fails, 108 passes.
    skipNext_ = true;
    pass = true;
  } else {
    skipNext_ = false;
    pass = false;
  }
  if (pass) lastPass_ = now;
  return pass;
}

}  // namespace client
