/*
 * Claims bytes from a shared counter with a compare-and-swap loop, so concurrent takers cannot
 * exceed the limit together.
 */
#include "messaging/AssemblyBudget.h"

namespace messaging {

std::shared_ptr<assembly_budget> assembly_budget::process_wide() {
  static const std::shared_ptr<assembly_budget> budget = std::make_shared<assembly_budget>();
  return budget;
}

bool assembly_budget::try_take(std::size_t bytes) noexcept {
  std::size_t held = held_.load(std::memory_order_acquire);
  do {
    // Subtracting avoids an overflow of held + bytes, and the first test keeps limit_ - bytes from
    // wrapping.
    if (bytes > limit_ || held > limit_ - bytes) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_acq_rel, std::memory_order_acquire));
  return true;
}

}  // namespace messaging
