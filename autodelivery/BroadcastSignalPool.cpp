/*
 * Takes signals out of the number table under the table lock and closes them only after releasing
 * it, so a close that waits for queued calls does not hold up callers working on other numbers.
 */
#include "autodelivery/BroadcastSignalPool.h"

#include <system_error>

namespace ts {
namespace ptl {

namespace {

[[noreturn]] void refuseOwnCall() {
  throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
}

}  // namespace

std::shared_ptr<BroadcastSignal> BroadcastSignalPool::find(std::uint32_t number) {
  std::lock_guard<std::mutex> lock(tableLock_);
  const auto entry = table_.find(number);
  return entry == table_.end() ? nullptr : entry->second;
}

void BroadcastSignalPool::remove(std::uint32_t number) {
  std::shared_ptr<BroadcastSignal> signal;
  {
    std::lock_guard<std::mutex> lock(tableLock_);
    const auto entry = table_.find(number);
    if (entry == table_.end()) return;
    // The test comes before the move and the erase, so a refusal leaves the entry in place.
    if (entry->second->isDeliveryThread()) refuseOwnCall();
    signal = std::move(entry->second);
    table_.erase(entry);
  }
  signal->close();
}

void BroadcastSignalPool::clear() {
  std::map<std::uint32_t, std::shared_ptr<BroadcastSignal>> signals;
  {
    std::lock_guard<std::mutex> lock(tableLock_);
    // Each signal is tested before the swap, so a call made from a delivery of signal 3 keeps
    // signals 1 and 2 in the table as well.
    for (const auto& entry : table_)
      if (entry.second->isDeliveryThread()) refuseOwnCall();
    signals.swap(table_);
  }
  for (const auto& entry : signals) entry.second->close();
}

}  // namespace ptl
}  // namespace ts
