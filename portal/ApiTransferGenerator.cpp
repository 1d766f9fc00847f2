/*
 * Supplies the two steps the base sequence leaves open for page transfers: makeEventHandler builds
 * the handler from the request, and registerEventHandler stores it in the delegator's table under
 * the transfer id.
 */
#include "portal/ApiTransferGenerator.h"

#include "modules/ITransferEventDelegator.h"
#include "modules/base/ServiceContainer.h"
#include "portal/ApiTransferEventHandler.h"
#include "portal/ApiTransferRequest.h"

void ApiTransferGenerator::registerEventHandler(const std::string& transferId,
                                                std::shared_ptr<TransferRequest> request) {
  ServiceContainer::resolve<ITransferEventDelegator>()->addHandler(transferId, makeEventHandler(std::move(request)));
}

std::shared_ptr<TransferEventHandler> ApiTransferGenerator::makeEventHandler(std::shared_ptr<TransferRequest> request) {
  // A failed cast gives a null pointer and does not throw, so a handler is made either way.
  return std::make_shared<ApiTransferEventHandler>(std::dynamic_pointer_cast<ApiTransferRequest>(std::move(request)));
}
