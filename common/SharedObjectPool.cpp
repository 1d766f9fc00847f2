/*
 * Supplies the pool template's logging, so the header needs only a forward declaration of the
 * logger.
 */
#include "common/SharedObjectPool.h"

#include "logging/Logger.h"

namespace ts {
namespace ptl {
namespace detail {

std::shared_ptr<logger::logger> shared_object_pool_logger() { return logger::get_logger("shared_object_pool"); }

// Runs under the pool's mutex on each pass of the wait loop, so one acquire may log repeatedly.
void log_pool_full(const std::shared_ptr<logger::logger>& log, std::uint32_t out, std::uint32_t max) {
  if (log->is_enabled(logger::debug))
    log->debug("object pool is full, waiting for an open spot. Objects in flight: ", out, ", max pool size: ", max);
}

}  // namespace detail
}  // namespace ptl
}  // namespace ts
