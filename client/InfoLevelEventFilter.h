#pragma once
// The level filters in front of a transfer's event collection (and, for the posted statistics, in
// front of the JSON writer). Each forwards what it accepts to the next processor and drops the rest.
//
//   TraceLevelEventFilter  ("trace")  everything.
//   InfoLevelEventFilter   ("info")   every error, state and event but PRE_FILE_EVENT, and at most
//                                     three progress notifications, each with a byte count other than
//                                     that of the progress passed before it.
//   OffLevelEventFilter    ("off")    as at "info" for progress (the posted statistics use no more),
//                                     every error, state and other event, and the first
//                                     kMaxFileEvents PRE_FILE_EVENTs: at "off" only the post reads the
//                                     collection, so a long transfer of many files keeps a bounded
//                                     number of notifications (the others grow with restarts only).
//
// Fed on one thread; no lock.

#include <cstdint>
#include <limits>
#include <memory>

#include "client/IEventProcessor.h"

namespace client {

class TraceLevelEventFilter : public IEventProcessor {
 public:
  explicit TraceLevelEventFilter(std::shared_ptr<IEventProcessor> next) : next_(std::move(next)) {}
  void process(int64_t timestamp, const std::shared_ptr<Plx::TransferNotification>& notification) override {
    next_->process(timestamp, notification);
  }

 private:
  std::shared_ptr<IEventProcessor> next_;
};

class InfoLevelEventFilter : public IEventProcessor {
 public:
  static constexpr int32_t kMaxProgress = 3;

  explicit InfoLevelEventFilter(std::shared_ptr<IEventProcessor> next) : next_(std::move(next)) {}
  void process(int64_t timestamp, const std::shared_ptr<Plx::TransferNotification>& notification) override;
  virtual bool accept(const Plx::TransferNotification& notification);
  virtual bool acceptProgress(const Plx::TransferNotification& notification);

 private:
  std::shared_ptr<IEventProcessor> next_;
  int32_t progressCount_ = 0;
  int64_t lastBytes_ = std::numeric_limits<int64_t>::max();
};

class OffLevelEventFilter : public InfoLevelEventFilter {
 public:
  static constexpr uint32_t kMaxFileEvents = 1000;

  using InfoLevelEventFilter::InfoLevelEventFilter;
  bool accept(const Plx::TransferNotification& notification) override;

 private:
  uint32_t fileEvents_ = 0;
};

}  // namespace client
