/*
 * Derives the publish time-out, the retry delay and the heartbeat period from the one configured
 * heartbeat. Each asks has_heartbeat first, so the all-bits marker never enters the arithmetic.
 */
#include "messaging/PubNubTiming.h"

#include "messaging/PubNubConfig.h"

namespace messaging {

namespace {
// The field is signed: the cast turns a stored -1 back into 4294967295, so that it compares equal
// to ALL_BITS.
std::uint32_t heartbeatOf(const pub_nub_config& config) { return static_cast<std::uint32_t>(config.heartbeat); }
}  // namespace

bool pub_nub_timing::has_heartbeat(const pub_nub_config& config) {
  return heartbeatOf(config) != pub_nub_config::ALL_BITS;
}

std::chrono::seconds pub_nub_timing::publish_timeout(const pub_nub_config& config) {
  if (!has_heartbeat(config) || heartbeatOf(config) == 0) return DEFAULT_PUBLISH_TIMEOUT;
  return std::chrono::seconds(heartbeatOf(config));
}

std::uint32_t pub_nub_timing::retry_base_delay(const pub_nub_config& config, std::uint32_t remainingAttempts) {
  // The second test also keeps 0 attempts away from the division; 60 with 3 attempts left gives
  // 20.
  if (!has_heartbeat(config) || remainingAttempts <= 1) return DEFAULT_RETRY_BASE_DELAY_MS;
  return heartbeatOf(config) / remainingAttempts;
}

std::optional<std::chrono::seconds> pub_nub_timing::heartbeat_period(const pub_nub_config& config) {
  if (!has_heartbeat(config)) return std::nullopt;
  // Widened to signed 64 bits before subtracting: a heartbeat of 1 gives 0 - 1 = -1, which is
  // raised to 1, where unsigned arithmetic would wrap to a huge period.
  const std::int64_t period = static_cast<std::int64_t>(heartbeatOf(config) >> 1) - 1;
  return std::chrono::seconds(period < 1 ? 1 : period);
}

}  // namespace messaging
