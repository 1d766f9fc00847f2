#pragma once
// The transfer bus as its publishers and subscribers see it (registered as IAppTransferEventBroker).
// Registering stores the new subscription id in the handler; removing ends that subscription and sets
// the stored id to 0. Publishing queues the deliveries and returns; see TransferTMPIEventBus.

#include <memory>

#include "modules/AppTransferEvent.h"
#include "modules/AppTransferProgressEvent.h"
#include "modules/IAppTransferEventHandler.h"

class IAppTransferEventBroker {
 public:
  virtual void registerTransferEventHandler(IAppTransferEventHandler* handler) = 0;
  virtual void registerProgressEventHandler(IAppTransferEventHandler* handler) = 0;
  virtual void removeTransferEventHandler(IAppTransferEventHandler* handler) = 0;
  virtual void removeProgressEventHandler(IAppTransferEventHandler* handler) = 0;
  virtual void publishTransferEvent(std::shared_ptr<AppTransferEvent> event) = 0;
  virtual void publishProgressEvent(std::shared_ptr<AppTransferProgressEvent> event) = 0;

 protected:
  ~IAppTransferEventBroker() = default;
};
