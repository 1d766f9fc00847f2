#pragma once
// The subscription ids a handler object carries for the event buses, which write and read them.
// Id 0 means "not subscribed". The holders do no locking: a handler is registered and removed by its
// owner, not from several threads at once.

#include <cstdint>

using EventHandlerId = std::uint64_t;

class IEventHandler {
 public:
  virtual ~IEventHandler() = default;
  // Transfer events and system commands.
  EventHandlerId getEventHandlerId() const { return eventHandlerId_; }
  void setEventHandlerId(EventHandlerId id) { eventHandlerId_ = id; }

 private:
  EventHandlerId eventHandlerId_ = 0;
};

class IProgressEventHandler : public IEventHandler {
 public:
  EventHandlerId getProgressHandlerId() const { return progressHandlerId_; }
  void setProgressHandlerId(EventHandlerId id) { progressHandlerId_ = id; }

 private:
  EventHandlerId progressHandlerId_ = 0;
};
