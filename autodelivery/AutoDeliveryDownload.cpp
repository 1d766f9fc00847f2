/*
 * Carries a download subscription through repeated polls: each checks the folder, asks the portal
 * for a transfer and hands it to the engine. A normal return from poll leaves either a scheduled
 * next poll or a requested transfer whose completion is subscribed. A failed create-and-start, the
 * completion message and a lost transfer all drop that subscription and move the cycle on, so
 * messages and timers drive the loop. Between cycles this class itself keeps just the unavailable
 * flag; the shutdown mark and the pending wait belong to the base class.
 */
#include "autodelivery/AutoDeliveryDownload.h"

#include <utility>

#include "common/FileStatWin.h"
#include "config/IJsonConfig.h"
#include "modules/base/ServiceContainer.h"
#include "modules/base/UserCommandKeys.h"
#include "portal/AutoDeliveryTransferRequest.h"
#include "portal/PLDownloadTransferConfigRestCall.h"
#include "portal/PLUserSubscription.h"

// The subscription is copied into the base rather than moved, because the initializer of
// configCall_ runs after the base and still reads it when no call was passed in.
AutoDeliveryDownload::AutoDeliveryDownload(std::shared_ptr<PLUserSubscription> subscription,
                                           std::shared_ptr<PLDownloadTransferConfigRestCall> configCall,
                                           Options options)
    : AutoDeliveryTransferGenerator(subscription, std::move(options)),
      configCall_(configCall ? std::move(configCall) : std::make_shared<PLDownloadTransferConfigRestCall>(subscription)),
      downloadLog_(logger::get_logger("AutoDeliveryDownload")) {}

void AutoDeliveryDownload::start() {
  downloadLog_->debug(getLogPrefix(), "Starting download with subscription: ", getSubscription()->getPortalSubscriptionJson(),
                      "id: ", getId());
  // Clears a mark left by shutdownLater; with it still set, the cycle begun here would end in a
  // hand-over instead of another poll.
  setShutdownMarked(false);
  cancelPendingMonitorDone();
  poll();
}

bool AutoDeliveryDownload::isDestinationAvailable() {
  const std::string folder = getSubscription()->getPortalSubscription()->getFolder();
  if (fileops::FileStatWin(getFolderPath()).hasWriteAccess()) {
    downloadLog_->debug(getLogPrefix(), "Destination folder is available: ", folder);
    return true;
  }
  downloadLog_->info(getLogPrefix(), "Destination folder is unavailable: ", folder);
  return false;
}

std::shared_ptr<AutoDeliveryTransferRequest> AutoDeliveryDownload::getTransferRequest() {
  const std::shared_ptr<AutoDeliveryTransferRequest> request = configCall_->execute();
  requestTransferId(request);
  return request;
}

void AutoDeliveryDownload::poll() {
  if (!isDestinationAvailable()) {
    destinationUnavailable_ = true;
    downloadLog_->info(getLogPrefix(), "Waiting ", getSubscription()->getPortalSubscription()->getTransferFrequency(),
                       " seconds before re-trying ...");
    scheduleNextPoll();
    return;
  }
  const std::shared_ptr<AutoDeliveryTransferRequest> request = getTransferRequest();
  if (!request) {
    downloadLog_->debug(getLogPrefix(), "Not creating download transfer, transferRequest is null");
    scheduleNextPoll();
    return;
  }
  if (request->hasFolderAccessError()) {
    downloadLog_->warning(getLogPrefix(), "Download autodelivery transfer deferred, portal-side configuration error \"",
                          PLTransferConfigRestCall::NO_FOLDER_ACCESS,
                          "\". Verify autodelivery folders are present and valid");
    scheduleNextPoll();
    return;
  }
  request->setConfigProperty(RESTARTS, ServiceContainer::resolve<IJsonConfig>()->getDownloadTeclRestarts());
  // The flag survives the two early returns above, so the event waits for a poll that really gets
  // a request. Folder missing twice, then back without a request, then back with one: the fourth
  // poll reports the event, once.
  if (destinationUnavailable_) reportAnalyticsEvent("auto-delivery-reestablish-success");
  destinationUnavailable_ = false;
  // Subscribed before the transfer is created, since a short transfer could complete before a
  // later subscription took effect.
  subscribeTransferCompleted();
  request->setRequesterId(getId());
  downloadLog_->debug(getLogPrefix(), "Creating download auto delivery transfer");
  // The callback does not keep the driver alive: once the driver is gone, the answer is ignored
  // and schedules nothing.
  const std::weak_ptr<AutoDeliveryTransferGenerator> weak = weakSelf();
  generateTransfer(request, [weak](std::shared_ptr<CommandResponse> response) {
    if (const auto self = weak.lock()) self->onCreateAndStartResult(std::move(response));
  });
}

// A null response counts as a failure. Success schedules nothing, because the completion or the
// loss of the transfer continues the cycle.
void AutoDeliveryDownload::onCreateAndStartResult(std::shared_ptr<CommandResponse> response) {
  if (response && response->getStatus() == CommandStatus::OK) {
    downloadLog_->debug(getLogPrefix(), "Create and start transfer succeeded");
    return;
  }
  downloadLog_->debug(getLogPrefix(), "Create or start transfer failed. Waiting for next transfer");
  unsubscribeTransferCompleted();
  scheduleNextPoll();
}

void AutoDeliveryDownload::handleTransferCompleted(UserCommandMessage& message) {
  if (!isOwnCompletion(message)) return;
  const std::string transferId = message.getValue(UserCommandKeys::TRANSFER_ID_KEY);
  downloadLog_->debug(getLogPrefix(), "handle transfer complete, requester id: ",
                      message.getValue(UserCommandKeys::REQUESTER_ID_KEY), " receiver id: ", getId(),
                      " transferId: ", transferId);
  // A transfer whose cycle already ended (it stalled, or the link ended) ends nothing more.
  if (!finishWatch(transferId)) return;
  // Must precede endCycle: the hand-over or wait begun there can lead to a new start that
  // subscribes again, and a later unsubscribe could drop that new subscription.
  unsubscribeTransferCompleted();
  endCycle();
}

void AutoDeliveryDownload::onTransferLost(const std::string&) {
  unsubscribeTransferCompleted();
  endCycle();
}

void AutoDeliveryDownload::endCycle() {
  if (isActive())
    scheduleNextPoll();
  else
    notifyMonitorDone();
}

void AutoDeliveryDownload::scheduleNextPoll() {
  downloadLog_->trace(getLogPrefix(), "polling AutoDeliveryDownload...");
  notifyMonitorDoneIn(getSubscription()->getPortalSubscription()->getTransferFrequency());
}

void AutoDeliveryDownload::shutdownImmediately() {
  downloadLog_->debug(getLogPrefix(), "shutting down AutoDeliveryDownload");
  AutoDeliveryTransferGenerator::shutdownImmediately();
}

void AutoDeliveryDownload::shutdownLater() {
  downloadLog_->debug(getLogPrefix(), "marked AutoDeliveryDownload for shutdown");
  AutoDeliveryTransferGenerator::shutdownLater();
}
