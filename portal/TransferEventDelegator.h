#pragma once
// TransferEventDelegator: the process module (registered under ITransferEventDelegator) that keeps
// the event handler of every transfer of this process under its transfer id and hands each record to
// the handler of its transfer (ITransferEventDelegator gives the operations' contract).
//
// The table and the active-transfer count: addHandler publishes "Active transfer added" (user command
// 15) only when it inserts, and removeHandler publishes "Active transfer removed" (16) only when it
// erases, so the two always pair up and a listener's count returns to 0. An id already present keeps
// its first handler. While started, the module removes the handler of every "Transfer completed"
// command (14) by the command's "transferid"; after stop such commands remove nothing, and the table
// keeps its entries until the module is destroyed.
//
// Locks: one plain mutex guards the table. It is held while a command is published (publishing only
// queues) and while findApiTransfer and findAutoDeliveryHandler ask the handlers for their name,
// request and subscription (which must not call back into the delegator). It is never held while a
// handler handles a record, so a handler may add or remove handlers, its own included.
//
// The notifier is ServiceContainer::resolve<IEventNotifier>(); it must outlive a started module.
// Logs as "TransferEventDelegator": trace lines for each insert and erase, nothing for dropped records.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "logging/Logger.h"
#include "modules/ITransferEventDelegator.h"
#include "modules/base/IEventNotifier.h"
#include "modules/base/IProcessModule.h"
#include "portal/TransferEventHandler.h"

class TransferEventDelegator : public ITransferEventDelegator, public IProcessModule {
 public:
  TransferEventDelegator();
  // Unsubscribes when still started.
  ~TransferEventDelegator() override;

  std::string getModuleName() override { return "TransferEventDelegator"; }
  void initialize() override {}
  // Subscribes onTransferCompleted to "Transfer completed"; a second start does nothing.
  void start() override;
  void stop() override;
  void cleanup() override {}

  void addHandler(const std::string& transferId, std::shared_ptr<TransferEventHandler> handler) override;
  void removeHandler(const std::string& transferId) override;
  bool findAutoDeliveryHandler(const std::string& autoDeliveryId) override;
  void dispatchEvent(std::shared_ptr<AppTransferEventIdentifier> event) override;
  std::string findApiTransfer(const std::string& originator, const std::string& sessionId) override;

  // The handler registered under the id, or an empty pointer.
  std::shared_ptr<TransferEventHandler> getHandler(const std::string& transferId);
  // The subscriber of "Transfer completed": removeHandler of the command's "transferid".
  void onTransferCompleted(const UserCommandMessage& message);

 private:
  std::map<std::string, std::shared_ptr<TransferEventHandler>> handlers_;
  std::mutex mutex_;  // guards handlers_
  LoggerPtr log_;
  // Set while started; start and stop run on the controller's thread.
  IEventNotifier* notifier_ = nullptr;
  SubscriptionId subscription_;
};
