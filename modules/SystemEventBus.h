#pragma once
// SystemEventBus: the system bus, registered as ISystemEventBroker, over the process-wide list
// EventSubscriberList<SystemCommand>; each subscriber receives its own copy of a command. Its
// subscription lines go to the logger "ConfigErrorEventBus". Same rules as TransferTMPIEventBus.

#include "modules/BaseTMPIEventBus.h"
#include "modules/ISystemEventBroker.h"

class SystemEventBus : public BaseTMPIEventBus, public ISystemEventBroker {
 public:
  SystemEventBus();
  ~SystemEventBus() override = default;

  std::string getModuleName() override { return "SystemEventBus"; }

  void registerSystemCommandHandler(ISystemEventHandler* handler) override;
  void removeSystemCommandHandler(ISystemEventHandler* handler) override;
  void publishSystemCommand(const SystemCommand& command) override;

 private:
  LoggerPtr busLog_;
};
