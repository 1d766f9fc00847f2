/*
 * Turns two remote commands into calls on the transfer manager and sends the outcome back over the
 * command channel. A create gives the manager the document as parsed and serialised again, then
 * returns it with the new id added; a start needs that id in its payload. The response status is
 * set to OK only after the manager's call has succeeded, so a failure leaves it as constructed.
 */
#include "client/TransferRequestHandler.h"

#include <exception>

#include "client/ITransferManager.h"
#include "client/RunTransferTask.h"
#include "config/JsonValueHelper.h"
#include "http/TransferConfigMask.h"
#include "logging/Logger.h"
#include "modules/Command.h"
#include "modules/IRemoteCmdChannel.h"
#include "modules/base/ServiceContainer.h"
#include "portal/TransferConfigProperties.h"

namespace client {

TransferRequestHandler::TransferRequestHandler() : log_(logger::get_logger("TransferRequestHandler")) {}

bool TransferRequestHandler::removeTransfer(const std::string& transferId) {
  return ServiceContainer::resolve<ITransferManager>()->removeTransfer(transferId);
}

void TransferRequestHandler::registerCommandHandlers() {
  IRemoteCmdChannel* channel = ServiceContainer::resolve<IRemoteCmdChannel>();
  // Both handlers capture a bare this, so the object must stay alive until
  // unregisterCommandHandlers has taken them off the channel.
  channel->registerCommandHandler("create_transfer",
                                  [this](std::shared_ptr<CommandRequest> request) { onCreateTransfer(request); });
  channel->registerCommandHandler("start_transfer",
                                  [this](std::shared_ptr<CommandRequest> request) { onStartTransfer(request); });
}

void TransferRequestHandler::unregisterCommandHandlers() {
  IRemoteCmdChannel* channel = ServiceContainer::resolve<IRemoteCmdChannel>();
  channel->unregisterCommandHandler("create_transfer");
  channel->unregisterCommandHandler("start_transfer");
}

void TransferRequestHandler::sendResponse(const std::shared_ptr<CommandResponse>& response) {
  // The payload reaches the log only through the mask, and the level test spares that work when
  // debug is off.
  if (log_->is_enabled(logger::debug))
    log_->debug("Sending Response for Command, ID ", response->getCommandId(), " payload ",
                TransferConfigMask::mask(response->getPayload()));
  ServiceContainer::resolve<IRemoteCmdChannel>()->sendResponse(response);
}

void TransferRequestHandler::onCreateTransfer(const std::shared_ptr<CommandRequest>& request) {
  TransferConfigProperties document(request->getPayload());
  const bool download = document.getMode();
  // The manager gets the resolved document, the same one the response reports.
  const std::shared_ptr<TransferId> id = createTransfer(download, JsonValueHelper::compactText(document.getRoot()));
  auto response = std::make_shared<CommandResponse>(request);
  // A null id means the create failed: the document then goes back without a new transferId and
  // the status is left alone.
  if (id) {
    document.setProperty("transferId", id->toString());
    response->setStatus(CommandStatus::OK);
  }
  response->setPayload(JsonValueHelper::compactText(document.getRoot()));
  sendResponse(response);
}

// Turns any standard exception, from the lookup, the parsing or the manager, into a null result.
// The reason goes to the log only; the caller learns just that there is no id.
std::shared_ptr<TransferId> TransferRequestHandler::createTransfer(bool download, const std::string& request) {
  try {
    ITransferManager* manager = ServiceContainer::resolve<ITransferManager>();
    TransferConfigProperties document(request);
    RunTransferTask task;
    task.request = request;
    task.isDownload = download;
    // Read for uploads only; a download leaves the field at its default.
    if (!download) task.monitorFolder = document.getProperty("monitorFolder");
    return download ? manager->startDownload(task) : manager->startUpload(task);
  } catch (const std::exception& error) {
    log_->error("Cloud not create transfer: ", error.what());
    return nullptr;
  }
}

void TransferRequestHandler::onStartTransfer(const std::shared_ptr<CommandRequest>& request) {
  auto response = std::make_shared<CommandResponse>(request);
  // Set before the try, so an error response carries the payload too.
  response->setPayload(request->getPayload());
  try {
    TransferConfigProperties document(request->getPayload());
    startTransfer(document.getTransferId());
    // Reached only when neither the parsing nor the start has thrown.
    response->setStatus(CommandStatus::OK);
  } catch (const std::exception& error) {
    log_->error("Error starting transfer:", error.what());
  }
  sendResponse(response);
}

// Lets the manager's exceptions through, since onStartTransfer depends on them to tell a failed
// start from a good one.
void TransferRequestHandler::startTransfer(const std::string& transferId) {
  ServiceContainer::resolve<ITransferManager>()->runTransfer(transferId);
}

}  // namespace client
