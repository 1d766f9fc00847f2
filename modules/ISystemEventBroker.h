#pragma once
// The system bus as its publishers and subscribers see it (registered as ISystemEventBroker).

#include "modules/ISystemEventHandler.h"
#include "modules/SystemCommand.h"

class ISystemEventBroker {
 public:
  virtual void registerSystemCommandHandler(ISystemEventHandler* handler) = 0;
  virtual void removeSystemCommandHandler(ISystemEventHandler* handler) = 0;
  virtual void publishSystemCommand(const SystemCommand& command) = 0;

 protected:
  ~ISystemEventBroker() = default;
};
