/*
 * Connects handler objects to two process-wide subscriber lists, one for transfer events and one
 * for progress. Registering wraps the handler's pointer in a function and stores the new
 * subscription id in the handler itself, where removing reads it back; the bus keeps no table of
 * its own. Only publishing checks stopped(), so handlers can still be registered and removed on a
 * stopped bus.
 */
#include "modules/TransferTMPIEventBus.h"

#include "modules/EventSubscriberList.h"

namespace {
using TransferEvents = EventSubscriberList<std::shared_ptr<AppTransferEvent>>;
using ProgressEvents = EventSubscriberList<std::shared_ptr<AppTransferProgressEvent>>;
}  // namespace

TransferTMPIEventBus::TransferTMPIEventBus() : busLog_(logger::get_logger("TransferTMPIEventBus")) {}

void TransferTMPIEventBus::registerTransferEventHandler(IAppTransferEventHandler* handler) {
  // The function captures the bare pointer and does not keep the handler alive, so the handler
  // must be removed before it is destroyed.
  const EventHandlerId id = TransferEvents::instance().subscribe(
      [handler](const std::shared_ptr<AppTransferEvent>& event) { handler->handleTransferEvent(event); });
  handler->setEventHandlerId(id);
  if (busLog_->is_enabled(logger::trace)) busLog_->trace("Registered Transfer Event Handler - ", id);
}

void TransferTMPIEventBus::registerProgressEventHandler(IAppTransferEventHandler* handler) {
  const EventHandlerId id = ProgressEvents::instance().subscribe(
      [handler](const std::shared_ptr<AppTransferProgressEvent>& event) { handler->handleTransferProgressEvent(event); });
  // Kept apart from the transfer event id, so a handler can join or leave either list without
  // touching the other.
  handler->setProgressHandlerId(id);
  if (busLog_->is_enabled(logger::trace)) busLog_->trace("Registered Progress Event Handler - ", id);
}

void TransferTMPIEventBus::removeTransferEventHandler(IAppTransferEventHandler* handler) {
  const EventHandlerId id = handler->getEventHandlerId();
  TransferEvents::instance().unsubscribe(id);
  if (busLog_->is_enabled(logger::trace)) busLog_->trace("Remove Transfer Event Handler - ", id);
  // Cleared only after the unsubscribe and the log line have used the id; a repeated removal then
  // no longer names the old subscription.
  handler->setEventHandlerId(0);
}

void TransferTMPIEventBus::removeProgressEventHandler(IAppTransferEventHandler* handler) {
  const EventHandlerId id = handler->getProgressHandlerId();
  ProgressEvents::instance().unsubscribe(id);
  if (busLog_->is_enabled(logger::trace)) busLog_->trace("Remove Progress Event Handler - ", id);
  handler->setProgressHandlerId(0);
}

void TransferTMPIEventBus::publishTransferEvent(std::shared_ptr<AppTransferEvent> event) {
  if (stopped()) return;
  TransferEvents::instance().publish(event);
}

void TransferTMPIEventBus::publishProgressEvent(std::shared_ptr<AppTransferProgressEvent> event) {
  if (stopped()) return;
  ProgressEvents::instance().publish(event);
}
