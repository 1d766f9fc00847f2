#pragma once
// ApiTransferGenerator: the generator of the web page's transfers (BaseTransferGenerator gives the
// sequence and its guarantees). The handler of each transfer is an ApiTransferEventHandler made from
// the request, registered with ServiceContainer::resolve<ITransferEventDelegator> under the transfer
// id that "create_transfer" returned. A request of another kind than ApiTransferRequest gets a
// handler with an empty request. Owned by the API transfer adapter.

#include <memory>
#include <string>

#include "portal/BaseTransferGenerator.h"

class ApiTransferGenerator : public BaseTransferGenerator {
 public:
  void registerEventHandler(const std::string& transferId, std::shared_ptr<TransferRequest> request) override;
  std::shared_ptr<TransferEventHandler> makeEventHandler(std::shared_ptr<TransferRequest> request) override;
};
