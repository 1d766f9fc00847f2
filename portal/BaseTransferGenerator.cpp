/*
 * Chains two asynchronous commands, create and start, through callbacks. Each response handler
 * receives the request or transfer id and the caller's callback from the lambda that sent the
 * command, so nothing about a request is stored in the generator. Derived classes take part
 * between the two commands, when registerEventHandler is called.
 */
#include "portal/BaseTransferGenerator.h"

#include "config/JsonValueHelper.h"
#include "http/TransferConfigMask.h"
#include "modules/ITransferEventDelegator.h"
#include "modules/base/ServiceContainer.h"
#include "portal/TransferConfigProperties.h"

namespace {

// The response of a command, or a failed one when the channel gave none.
std::shared_ptr<CommandResponse> orFailure(std::shared_ptr<CommandResponse> response) {
  // Lets the response handlers read status and payload without a null test of their own.
  return response ? std::move(response) : std::make_shared<CommandResponse>();
}

}  // namespace

BaseTransferGenerator::BaseTransferGenerator() : log_(logger::get_logger("BaseTransferGenerator")) {}

void BaseTransferGenerator::transfer(std::shared_ptr<TransferRequest> request, Callback callback) {
  generateTransfer(std::move(request), std::move(callback));
}

void BaseTransferGenerator::cancelPendingCommand() { initiator_.cancelPendingCommand(); }

void BaseTransferGenerator::generateTransfer(std::shared_ptr<TransferRequest> request, Callback callback) {
  // The captured shared pointer keeps the request alive until the response arrives, while `this`
  // is a plain pointer and extends no lifetime.
  createTransfer(request, [this, request, callback = std::move(callback)](std::shared_ptr<CommandResponse> response) {
    onCreateTransferResponse(request, callback, std::move(response));
  });
}

void BaseTransferGenerator::createTransfer(std::shared_ptr<TransferRequest> request, Callback callback) {
  initiator_.createTransfer(JsonValueHelper::compactText(request->getRoot()), std::move(callback));
}

void BaseTransferGenerator::onCreateTransferResponse(std::shared_ptr<TransferRequest> request, Callback callback,
                                                     std::shared_ptr<CommandResponse> response) {
  response = orFailure(std::move(response));
  // The payload is searched for an id only on "ok"; any other status leaves the id empty, so both
  // kinds of failed creation take the one branch below.
  const std::string transferId =
      response->getStatus() == CommandStatus::OK ? getTransferId(response->getPayload()) : std::string();
  if (transferId.empty()) {
    // Asked first so that the payload is not masked for a line that would not be written.
    if (log_->is_enabled(logger::error))
      log_->error("Create transfer failed: ", TransferConfigMask::mask(response->getPayload()));
    if (response->getStatus() == CommandStatus::OK) {
      // An "ok" that names no transfer started nothing: the caller hears of a failure.
      response = std::make_shared<CommandResponse>(*response);
      // Changes the copy only; the channel's own response object keeps its status.
      response->setStatus(CommandStatus::ERROR);
    }
    // The callback may be empty, and calling an empty std::function throws.
    if (callback) callback(response);
    return;
  }
  registerEventHandler(transferId, request);
  initiator_.startTransfer(response->getPayload(),
                           [this, transferId, callback](std::shared_ptr<CommandResponse> startResponse) {
                             onStartTransferResponse(transferId, callback, std::move(startResponse));
                           });
}

void BaseTransferGenerator::onStartTransferResponse(const std::string& transferId, Callback callback,
                                                    std::shared_ptr<CommandResponse> response) {
  response = orFailure(std::move(response));
  if (response->getStatus() != CommandStatus::OK) {
    if (log_->is_enabled(logger::error))
      log_->error("Start transfer failed: ", TransferConfigMask::mask(response->getPayload()));
    // Done before the callback, so the caller hears of the failure when the handler is already out
    // of the table. After a successful start the handler stays registered for the transfer's
    // events.
    ServiceContainer::resolve<ITransferEventDelegator>()->removeHandler(transferId);
  }
  if (callback) callback(response);
}

std::string BaseTransferGenerator::getTransferId(const std::string& payload) {
  return TransferConfigProperties(payload).getTransferId();
}
