/*
 * Stamps each notification of a transfer with a tick count and feeds it to a chain of event
 * processors before the outer handler gets it. The four add*Handler methods wrap the given handler
 * in a step that calls the matching record overload, and the overloads meet in recordNotification,
 * which hands the notification to head_. The filter and the post-transfer processor share
 * eventCollection_, which exists from construction on, while head_ stays null until buildChain.
 */
#include "client/TransferEventRecorder.h"

#include <chrono>

#include "client/InfoLevelEventFilter.h"
#include "client/PostTransferEventProcessor.h"
#include "config/IJsonConfig.h"
#include "modules/base/ServiceContainer.h"

namespace client {

TransferEventRecorder::TransferEventRecorder(std::shared_ptr<Plx::Transfer> wrapped, std::string requestText)
    : TransferDecorator(std::move(wrapped)),
      eventCollection_(std::make_shared<EventCollection>()),
      requestText_(std::move(requestText)),
      log_(logger::get_logger("TransferEventRecorder")) {
  clock_ = [] {
    using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
    // The cast truncates finer clock steps and fixes the unit whatever the platform's clock uses:
    // 1.5 s after the epoch gives 15,000,000.
    return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
}

std::shared_ptr<IEventProcessor> TransferEventRecorder::createEventFilter() {
  const std::string level = ServiceContainer::resolve<IJsonConfig>()->getRecordTransferEvents();
  // The match is exact and case-sensitive, so "Info" ends up with the trace filter.
  if (level == "info") return std::make_shared<InfoLevelEventFilter>(eventCollection_);
  if (level == "off") return std::make_shared<OffLevelEventFilter>(eventCollection_);
  return std::make_shared<TraceLevelEventFilter>(eventCollection_);
}

void TransferEventRecorder::buildChain() {
  head_ =
      std::make_shared<PostTransferEventProcessor>(createEventFilter(), eventCollection_, requestText_, getWrapped());
}

void TransferEventRecorder::recordNotification(const std::shared_ptr<Plx::TransferNotification>& notification) {
  // Without a chain the notification is dropped without an error, and the clock is not read.
  if (head_) head_->process(clock_(), notification);
}

void TransferEventRecorder::record(const std::shared_ptr<Plx::TransferEvent>& event) { recordNotification(event); }
void TransferEventRecorder::record(const std::shared_ptr<Plx::TransferStateEvent>& state) { recordNotification(state); }
void TransferEventRecorder::record(const std::shared_ptr<Plx::TransferError>& error) { recordNotification(error); }
void TransferEventRecorder::record(const std::shared_ptr<Plx::TransferProgress>& progress) {
  recordNotification(progress);
}

Plx::SubscriptionHandle TransferEventRecorder::addEventHandler(Plx::EventHandler handler) {
  // The subscription is made on the wrapped transfer, so the handle returned is the wrapped
  // transfer's own.
  return getWrapped()->addEventHandler(
      layered(&TransferEventRecorder::step<Plx::TransferEvent>, std::move(handler), log_));
}
Plx::SubscriptionHandle TransferEventRecorder::addProgressHandler(Plx::ProgressHandler handler) {
  return getWrapped()->addProgressHandler(
      layered(&TransferEventRecorder::step<Plx::TransferProgress>, std::move(handler), log_));
}
Plx::SubscriptionHandle TransferEventRecorder::addStateHandler(Plx::StateHandler handler) {
  return getWrapped()->addStateHandler(
      layered(&TransferEventRecorder::step<Plx::TransferStateEvent>, std::move(handler), log_));
}
Plx::SubscriptionHandle TransferEventRecorder::addErrorHandler(Plx::ErrorHandler handler) {
  return getWrapped()->addErrorHandler(
      layered(&TransferEventRecorder::step<Plx::TransferError>, std::move(handler), log_));
}

}  // namespace client
