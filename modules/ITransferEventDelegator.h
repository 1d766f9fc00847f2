#pragma once
// ITransferEventDelegator: hands each transfer or progress event that arrives from the transfer client
// to the handler registered for its transfer id (ServiceContainer::resolve<ITransferEventDelegator>).
// An event of a transfer without a handler is dropped without a log line. Called from the agent link's
// delivery thread, one event at a time, in arrival order.

#include <memory>

#include "modules/AppTransferEventIdentifier.h"

class ITransferEventDelegator {
 public:
  virtual ~ITransferEventDelegator() = default;
  virtual void dispatchEvent(std::shared_ptr<AppTransferEventIdentifier> event) = 0;
};
