#pragma once
// TransferTMPIEventBus: the transfer bus, registered as IAppTransferEventBroker. Transfer events and
// progress go to the process-wide lists EventSubscriberList<std::shared_ptr<AppTransferEvent>> and
// <std::shared_ptr<AppTransferProgressEvent>>; every subscriber of one event shares the one object.
//
// A handler registered twice has two subscriptions and keeps only the newer id. Removing a handler
// drops the deliveries still queued for it, so a handler that removes itself before destruction is
// never reached afterwards. A publish on a stopped bus is dropped silently; on a running bus while the
// shared pool is down it throws std::logic_error "TMPI task pool is not running".
// Every operation may be called from any thread.

#include "modules/BaseTMPIEventBus.h"
#include "modules/IAppTransferEventBroker.h"

class TransferTMPIEventBus : public BaseTMPIEventBus, public IAppTransferEventBroker {
 public:
  TransferTMPIEventBus();
  ~TransferTMPIEventBus() override = default;

  std::string getModuleName() override { return "TransferTMPIEventBus"; }

  void registerTransferEventHandler(IAppTransferEventHandler* handler) override;
  void registerProgressEventHandler(IAppTransferEventHandler* handler) override;
  void removeTransferEventHandler(IAppTransferEventHandler* handler) override;
  void removeProgressEventHandler(IAppTransferEventHandler* handler) override;
  void publishTransferEvent(std::shared_ptr<AppTransferEvent> event) override;
  void publishProgressEvent(std::shared_ptr<AppTransferProgressEvent> event) override;

 private:
  LoggerPtr busLog_;
};
