/*
 * Passes system commands to handlers through the process-wide EventSubscriberList, so instances of
 * this bus share one set of subscribers. Registering stores the subscription id in the handler,
 * and removal reads it back from there.
 */
#include "modules/SystemEventBus.h"

#include "modules/EventSubscriberList.h"

SystemEventBus::SystemEventBus() : busLog_(logger::get_logger("ConfigErrorEventBus")) {}

void SystemEventBus::registerSystemCommandHandler(ISystemEventHandler* handler) {
  // The subscription keeps a bare pointer, so a handler must be removed before it is destroyed.
  const EventHandlerId id = EventSubscriberList<SystemCommand>::instance().subscribe(
      [handler](const SystemCommand& command) { handler->handleSystemEvent(command); });
  handler->setEventHandlerId(id);
  if (busLog_->is_enabled(logger::trace)) busLog_->trace("Registered System Command Event Handler - ", id);
}

void SystemEventBus::removeSystemCommandHandler(ISystemEventHandler* handler) {
  const EventHandlerId id = handler->getEventHandlerId();
  EventSubscriberList<SystemCommand>::instance().unsubscribe(id);
  if (busLog_->is_enabled(logger::trace)) busLog_->trace("Removed System Command Event Handler - ", id);
  handler->setEventHandlerId(0);
}

void SystemEventBus::publishSystemCommand(const SystemCommand& command) {
  // Once the bus has stopped, commands are dropped without a log line.
  if (stopped()) return;
  EventSubscriberList<SystemCommand>::instance().publish(command);
}
