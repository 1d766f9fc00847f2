#pragma once
// The times that the channels of the remote messaging service take from the configured `heartbeat`
// (seconds; all bits set when the page gave none):
// - publish_timeout: a publish's read time-out, `heartbeat` seconds. Without a heartbeat, and for 0
//   (which would fail every publish at once), 60 s.
// - retry_base_delay: the base delay of a publish's retry policy with more than one attempt left,
//   `heartbeat` divided by the remaining attempts (unsigned 32-bit, integer division), in
//   milliseconds; without a heartbeat the policy's default, 100 ms.
// - heartbeat_period: the time between presence heartbeats, (`heartbeat` >> 1) - 1 seconds and at
//   least 1 (10 gives 4, 5 or less 1, 60 gives 29); none without a heartbeat: no heartbeat is sent.

#include <chrono>
#include <cstdint>
#include <optional>

namespace messaging {

struct pub_nub_config;

struct pub_nub_timing {
  static constexpr std::chrono::seconds DEFAULT_PUBLISH_TIMEOUT{60};
  static constexpr std::uint32_t DEFAULT_RETRY_BASE_DELAY_MS = 100;

  static bool has_heartbeat(const pub_nub_config& config);
  static std::chrono::seconds publish_timeout(const pub_nub_config& config);
  static std::uint32_t retry_base_delay(const pub_nub_config& config, std::uint32_t remainingAttempts);
  static std::optional<std::chrono::seconds> heartbeat_period(const pub_nub_config& config);
};

}  // namespace messaging
