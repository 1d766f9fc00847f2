#pragma once
// EventCollection: the last processor of a transfer's chain: it keeps every notification that
// reaches it, with its arrival time, in arrival order. Items are never removed; the collection lives
// as long as the chain (the transfer's recorder). What reaches it is bounded by the level filter in
// front of it (InfoLevelEventFilter, OffLevelEventFilter), except at "trace".

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "client/IEventProcessor.h"

namespace client {

struct NotificationItem {
  int64_t timestamp = 0;  // 100-nanosecond ticks since 1970-01-01 00:00 UTC
  std::shared_ptr<Plx::TransferNotification> notification;
};

class EventCollection : public IEventProcessor {
 public:
  void process(int64_t timestamp, const std::shared_ptr<Plx::TransferNotification>& notification) override {
    items_.push_back(NotificationItem{timestamp, notification});
  }
  std::size_t size() const { return items_.size(); }
  // A copy of item i; std::out_of_range "invalid vector subscript" at or beyond the size.
  NotificationItem at(std::size_t i) const;

 private:
  std::vector<NotificationItem> items_;
};

}  // namespace client
