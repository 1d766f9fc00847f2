#pragma once
// A subscriber of the system bus, called on the buses' delivery thread with its own copy of each
// command. Its subscription id is its IEventHandler id.

#include "modules/IEventHandler.h"
#include "modules/SystemCommand.h"

class ISystemEventHandler : public IEventHandler {
 public:
  virtual void handleSystemEvent(SystemCommand command) = 0;
};
