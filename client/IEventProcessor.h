#pragma once
// IEventProcessor: one step of a transfer's chain of notification processors. process() receives one
// library notification of the transfer with the time of its arrival (100-nanosecond ticks since
// 1970-01-01 00:00 UTC). Processors are shared; one that forwards holds the next one.
//
// A chain is fed on one thread at a time (the transfer's notification delivery thread), so
// processors take no lock of their own.

#include <cstdint>
#include <memory>

#include "sdk/TransferNotification.h"

namespace client {

class IEventProcessor {
 public:
  virtual ~IEventProcessor() = default;
  virtual void process(int64_t timestamp, const std::shared_ptr<Plx::TransferNotification>& notification) = 0;
};

}  // namespace client
