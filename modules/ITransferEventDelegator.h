#pragma once
// ITransferEventDelegator: keeps the event handler of every transfer that this process started, under
// the transfer's id (the id the transfer client returned for "create_transfer"), and hands each
// transfer or progress record that arrives from the transfer client to the handler of its transfer
// (ServiceContainer::resolve<ITransferEventDelegator>). A record of a transfer without a handler is
// dropped without a log line.
//
//   addHandler               registers the handler of a new transfer; an id already registered keeps
//                            its first handler
//   removeHandler            forgets the transfer's handler; an unknown id changes nothing
//   findAutoDeliveryHandler  whether a watched-folder transfer of that auto-delivery id is registered
//   dispatchEvent            hands a record to its transfer's handler, without holding the table's
//                            lock, so a handler may call removeHandler or addHandler from inside
//   findApiTransfer          the transfer id of the browser transfer that the page's originator and
//                            session started (the lowest id, byte-wise, when several match); empty
//                            text for none
//
// Every operation may be called from any thread. The agent link calls dispatchEvent from its delivery
// thread, one record at a time, in arrival order.
//
// The handlers are the portal transfers' TransferEventHandler (portal/TransferEventHandler.h); this
// interface only names the type, so that the agent link below the portal can deliver to them.

#include <memory>
#include <string>

#include "modules/AppTransferEventIdentifier.h"

class TransferEventHandler;

class ITransferEventDelegator {
 public:
  virtual ~ITransferEventDelegator() = default;
  virtual void addHandler(const std::string& transferId, std::shared_ptr<TransferEventHandler> handler) = 0;
  virtual void removeHandler(const std::string& transferId) = 0;
  virtual bool findAutoDeliveryHandler(const std::string& autoDeliveryId) = 0;
  virtual void dispatchEvent(std::shared_ptr<AppTransferEventIdentifier> event) = 0;
  virtual std::string findApiTransfer(const std::string& originator, const std::string& sessionId) = 0;
};
