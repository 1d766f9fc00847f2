#pragma once
// A subscriber of the transfer bus: transfer events and progress, called on the buses' single
// delivery thread. A subscriber removes its subscriptions before it is destroyed; from then on no
// delivery reaches it (see EventSubscriberList).

#include <memory>

#include "modules/AppTransferEvent.h"
#include "modules/AppTransferProgressEvent.h"
#include "modules/IEventHandler.h"

class IAppTransferEventHandler : public IProgressEventHandler {
 public:
  virtual void handleTransferEvent(std::shared_ptr<AppTransferEvent> event) = 0;
  virtual void handleTransferProgressEvent(std::shared_ptr<AppTransferProgressEvent> event) = 0;
};
