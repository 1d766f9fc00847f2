/*
 * Turns the records of one browser transfer into page messages and brings the transfer to a single
 * completion notice. handleEvent sends the message and then lets dispatchByCategory run the
 * record's hook. onTransferFinished completes at once or arms the manifest timer; onMetadata
 * disarms it, passes the manifest on and completes. These roads and the timer's expiry meet in
 * completeOnce, whose flag lets only the first through.
 */
#include "portal/ApiTransferEventHandler.h"

#include <exception>

#include "common/AppEnvironment.h"
#include "modules/base/IEventNotifier.h"
#include "modules/base/ServiceContainer.h"
#include "modules/base/UserCommandKeys.h"
#include "portal/IApiTransferAdapter.h"
#include "portal/ManifestWaitTimer.h"
#include "portal/TransferEventGenerator.h"

namespace {

// The timer in the container, or none.
ManifestWaitTimer* manifestWaitTimer() {
  // Testing first keeps resolve from being asked for a timer that was never registered. Callers
  // get null in that case and must check for it.
  return ServiceContainer::isRegistered<ManifestWaitTimer>() ? ServiceContainer::resolve<ManifestWaitTimer>() : nullptr;
}

}  // namespace

ApiTransferEventHandler::ApiTransferEventHandler(std::shared_ptr<ApiTransferRequest> request)
    : request_(std::move(request)), log_(logger::get_logger("ApiTransferEventHandler")) {}

// This is the page's job id, empty without a request. The timer and the completion notice use the
// transfer id from the record instead, so the two must not be swapped.
std::string ApiTransferEventHandler::getTransferId() { return request_ ? request_->getJsId() : std::string(); }

void ApiTransferEventHandler::handleEvent(EventPtr event) {
  if (!event) return;
  // A message that cannot be sent does not keep the hook from running: the end of the transfer
  // depends on it.
  try {
    if (const auto message = makeSessionMessage(event)) sendMessage(*message);
  } catch (const std::exception& e) {
    if (log_->is_enabled(logger::error)) log_->error("Cannot send the event message to the page: ", e.what());
  }
  // The hook has its own try block, so an exception derived from std::exception does not reach
  // whoever delivers the records.
  try {
    dispatchByCategory(event)(this, event);
  } catch (const std::exception& e) {
    if (log_->is_enabled(logger::debug)) log_->debug(e.what());
  }
}

// A record without a message and a message without a context both give null, which handleEvent
// takes as nothing to send. Without a request the originator and session are set to empty text.
std::shared_ptr<MessagingService::SessionMessage> ApiTransferEventHandler::makeSessionMessage(const EventPtr& event) {
  std::shared_ptr<MessagingService::SessionMessage> message = TransferEventGenerator().generate(event);
  if (message && !message->context.empty()) {
    message->originator = request_ ? request_->getOriginator() : std::string();
    message->session = request_ ? request_->getSessionId() : std::string();
    return message;
  }
  if (log_->is_enabled(logger::debug)) log_->debug("Message context is empty.");
  return nullptr;
}

void ApiTransferEventHandler::onTransferFinished(RecordPtr event) {
  const std::string transferId = event->getTransferId().toString();
  if (request_ && request_->isGenerateManifest())
    armManifestWait(transferId);
  else
    completeOnce(transferId);
}

void ApiTransferEventHandler::onMetadata(EventPtr event) {
  const auto record = std::dynamic_pointer_cast<AppTransferEvent>(event);
  // A record of another type changes nothing: a wait already armed stays armed and can still
  // complete the transfer.
  if (!record) return;
  const std::string transferId = record->getTransferId().toString();
  // The wait ends before the file work, so that it does not expire while the manifest is being
  // copied. If the expiry is already running, completeOnce settles which of the two announces the
  // end.
  disarmManifestWait(transferId);
  const std::string manifestPath = record->getManifestPath();
  if (log_->is_enabled(logger::debug)) log_->debug("manifest path: ", manifestPath);
  passManifestOn(manifestPath);
  // The file is removed only after passManifestOn has copied it, and also when that returned
  // early. Completion comes last because it makes the delegator drop this handler.
  removeManifestFile(manifestPath);
  completeOnce(transferId);
}

void ApiTransferEventHandler::passManifestOn(const std::string& manifestPath) {
  const std::shared_ptr<ManifestObject> manifest = loadManifest(manifestPath);
  // The id is tested before savedManifestName is used as the name of a file in the target folder.
  // Returning here skips only the announcement; onMetadata goes on to remove the file and
  // complete.
  if (!manifest || !manifest->isValid() || !transferIdFitsAFileName()) return;
  const fileops::FilePath copy = copyToInteractiveFolder(manifestPath, savedManifestName());
  const std::string copyPath = copy.getUtf8String();
  if (copyPath.empty()) {
    if (log_->is_enabled(logger::error))
      log_->error("The manifest of transfer ", getTransferId(), " could not be copied and is not passed on");
    return;
  }
  notifyNewManifest(copyPath);
}

void ApiTransferEventHandler::completeOnce(const std::string& transferId) {
  // exchange sets the flag and returns its old value in one atomic step. If the timer's worker and
  // the delivery thread arrive together, one reads false and publishes, the other reads true and
  // returns.
  if (completed_.exchange(true)) return;
  notifyTransferCompleted(transferId);
}

void ApiTransferEventHandler::armManifestWait(const std::string& transferId) {
  ManifestWaitTimer* timer = manifestWaitTimer();
  if (timer == nullptr) {
    if (log_->is_enabled(logger::warning))
      log_->warning("No manifest wait timer: transfer ", transferId, " waits for its manifest without a time limit");
    return;
  }
  const std::chrono::seconds wait = timer->getWait();
  // The timer's function holds the handler weakly, so a pending wait does not keep a dropped
  // handler alive; lock then gives null and the expiry does nothing. The id and the wait are
  // copied, as it runs after this method has returned.
  const std::weak_ptr<ApiTransferEventHandler> handler = weak_from_this();
  timer->arm(transferId, [handler, transferId, wait] {
    const auto self = handler.lock();
    if (!self) return;
    if (self->log_->is_enabled(logger::warning))
      self->log_->warning("No manifest arrived for transfer ", transferId, " within ", wait.count(),
                          " seconds of its end; it is completed without one");
    self->completeOnce(transferId);
  });
}

void ApiTransferEventHandler::disarmManifestWait(const std::string& transferId) {
  // The id must be the one given to arm; both come from the record's getTransferId.
  if (ManifestWaitTimer* timer = manifestWaitTimer()) timer->disarm(transferId);
}

void ApiTransferEventHandler::notifyTransferCompleted(const std::string& transferId) {
  if (log_->is_enabled(logger::debug)) log_->debug("A Transfer is finished: ", transferId);
  UserCommandMessage command(TRANSFER_COMPLETED);
  command.setValue(UserCommandKeys::TRANSFER_ID_KEY, transferId);
  ServiceContainer::resolve<IEventNotifier>()->publish(command);
}

void ApiTransferEventHandler::sendMessage(const MessagingService::SessionMessage& message) {
  ServiceContainer::resolve<IApiTransferAdapter>()->sendResponse(message);
}

void ApiTransferEventHandler::notifyNewManifest(const std::string& manifestPath) {
  UserCommandMessage command(NEW_MANIFEST);
  command.setValue(UserCommandKeys::MANIFEST_PATH_KEY, manifestPath);
  ServiceContainer::resolve<IEventNotifier>()->publish(command);
}

fileops::FilePath ApiTransferEventHandler::copyToInteractiveFolder(const std::string& manifestPath,
                                                                   const std::string& fileName) {
  return copyInto(fileops::FilePath(manifestPath), fileName, AppEnvironment::create()->getInteractiveManifestFolder());
}
