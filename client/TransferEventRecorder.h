#pragma once
// TransferEventRecorder: the layer directly around the library transfer. It owns the transfer's chain
// of event processors (PostTransferEventProcessor -> level filter -> EventCollection) and records
// every notification of the transfer in it, stamped with its arrival time, before the notification
// goes on to the layer outside (the event publisher) and from there to the transfer manager.
//
// buildChain (once, before any handler is registered) picks the level filter from
// "record-transfer-events" at that moment (createEventFilter): "info" InfoLevelEventFilter, "off"
// OffLevelEventFilter (the bounded collection: see InfoLevelEventFilter.h), anything else
// TraceLevelEventFilter. The chain itself writes and posts the statistics when POST_TRANSFER_EVENT
// passes.
//
// add*Handler registers on the wrapped transfer a handler that records the notification and then
// calls the handler given, with the same notification, on the library's delivery thread. It holds the
// recorder weakly, and a recording that fails is logged and never keeps the notification from the
// handler given (TransferDecorator::layered). Before buildChain nothing is recorded.
//
// The clock gives 100-nanosecond ticks since 1970 (the system clock by default; tests set their own
// before registering handlers). No lock: the library delivers one notification at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/EventCollection.h"
#include "client/TransferDecorator.h"

namespace client {

class TransferEventRecorder : public TransferDecorator {
 public:
  using TickClock = std::function<int64_t()>;

  TransferEventRecorder(std::shared_ptr<Plx::Transfer> wrapped, std::string requestText);

  void buildChain();
  void setClock(TickClock clock) { clock_ = std::move(clock); }

  Plx::SubscriptionHandle addEventHandler(Plx::EventHandler handler) override;
  Plx::SubscriptionHandle addProgressHandler(Plx::ProgressHandler handler) override;
  Plx::SubscriptionHandle addStateHandler(Plx::StateHandler handler) override;
  Plx::SubscriptionHandle addErrorHandler(Plx::ErrorHandler handler) override;

  virtual void record(const std::shared_ptr<Plx::TransferEvent>& event);
  virtual void record(const std::shared_ptr<Plx::TransferStateEvent>& state);
  virtual void record(const std::shared_ptr<Plx::TransferError>& error);
  virtual void record(const std::shared_ptr<Plx::TransferProgress>& progress);
  virtual std::shared_ptr<IEventProcessor> createEventFilter();

  const std::shared_ptr<EventCollection>& getEventCollection() const { return eventCollection_; }
  const std::shared_ptr<IEventProcessor>& getHead() const { return head_; }

 private:
  void recordNotification(const std::shared_ptr<Plx::TransferNotification>& notification);
  template <typename N>
  void step(const std::shared_ptr<N>& notification) {
    record(notification);
  }

  std::shared_ptr<EventCollection> eventCollection_;
  std::shared_ptr<IEventProcessor> head_;
  std::string requestText_;
  TickClock clock_;
  LoggerPtr log_;
};

}  // namespace client
