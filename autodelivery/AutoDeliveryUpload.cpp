/*
 * Drives the upload of one watched folder in cycles. start() builds or reuses the pipeline, whose
 * callback brings a batch to transferFiles, and that fetches a configuration, has the transfer
 * created and waits for the answer. A completion or a loss then takes the batch out of batch_ and
 * ends the cycle. transferInProgress_ admits one batch at a time, and batch_ tells the next
 * start() whether that flag may be cleared. A failed cycle leaves the flag set for that start() to
 * clear.
 */
#include "autodelivery/AutoDeliveryUpload.h"

#include <algorithm>
#include <set>
#include <utility>

#include "autodelivery/AutoDeliveryTransferEventHandler.h"
#include "autodelivery/DeliverableEntry.h"
#include "common/FileStatWin.h"
#include "config/ExclusionFileStat.h"
#include "config/IJsonConfig.h"
#include "config/JsonValueHelper.h"
#include "logging/LogText.h"
#include "modules/base/ServiceContainer.h"
#include "modules/base/UserCommandKeys.h"
#include "portal/AutoDeliveryTransferRequest.h"
#include "portal/PLUploadTransferConfigRestCall.h"
#include "portal/PLUserSubscription.h"

namespace {

constexpr const char* kSuccess = "SUCCESS";

}  // namespace

AutoDeliveryUpload::AutoDeliveryUpload(std::shared_ptr<PLUserSubscription> subscription,
                                       std::shared_ptr<PLUploadTransferConfigRestCall> configCall, Options options)
    : AutoDeliveryTransferGenerator(subscription, std::move(options)),
      configCall_(configCall ? std::move(configCall) : std::make_shared<PLUploadTransferConfigRestCall>(subscription)),
      uploadLog_(logger::get_logger("AutoDeliveryUpload")) {}

// Returns a copy of the pointer, so callers work on the pipeline without holding hotFolderLock_.
// It is null until start() has found the folder readable.
std::shared_ptr<HotFolderGenerator> AutoDeliveryUpload::hotFolder() const {
  std::lock_guard<std::mutex> lock(hotFolderLock_);
  return hotFolder_;
}

void AutoDeliveryUpload::start() {
  uploadLog_->trace(getLogPrefix(), "Starting upload with subscription: ", getSubscription()->getPortalSubscriptionJson(),
                    "id: ", getId());
  // A non-empty batch_ means that a transfer has been started, or is being started, and has not
  // ended. Clearing the flag then would let a second batch in beside it and overwrite batch_.
  bool onItsWay = false;
  {
    std::lock_guard<std::mutex> lock(batchLock_);
    onItsWay = !batch_.empty();
  }
  if (onItsWay)
    uploadLog_->debug(getLogPrefix(), "A batch is still on its way. New batches wait for its end");
  else
    clearTransferInProgress();
  setShutdownMarked(false);
  stopped_ = false;
  // A late end left over from the previous cycle would otherwise end the one that begins here.
  cancelPendingMonitorDone();
  if (!isUploadFolderAvailable()) return;
  if (const auto existing = hotFolder()) {
    existing->transferReadyFiles(false);
    return;
  }
  auto made = std::make_shared<HotFolderGenerator>(options_.hotFolderStages);
  // The driver owns the pipeline and the pipeline holds this callback, so a shared pointer here
  // would keep both alive. Once the driver is gone the callback answers false.
  const std::weak_ptr<AutoDeliveryTransferGenerator> weak = weakSelf();
  made->setTransferCallback([weak](FileList& files, bool force) {
    const auto self = std::static_pointer_cast<AutoDeliveryUpload>(weak.lock());
    return self && self->transferFiles(files, force);
  });
  {
    // hotFolder_ is set before monitoring starts, because batches run on other threads and
    // setDeferred and giveBack reach the pipeline through hotFolder().
    std::lock_guard<std::mutex> lock(hotFolderLock_);
    hotFolder_ = made;
  }
  made->startMonitoring(getSubscription()->getPortalSubscription()->getFolder());
  firstTimeSync();
}

bool AutoDeliveryUpload::isUploadFolderAvailable() {
  const std::string path = getFolderPath().getUtf8String();
  if (fileops::FileStatWin(getFolderPath()).hasReadAccess()) {
    uploadLog_->debug(getLogPrefix(), "Upload folder is available: ", path);
    return true;
  }
  uploadLog_->error(getLogPrefix(), "Upload folder is unavailable: ", path);
  return false;
}

bool AutoDeliveryUpload::hasFilesToSync() { return !ExclusionFileStat(getFolderPath()).emptyExceptForExcludedFiles(); }

void AutoDeliveryUpload::firstTimeSync() {
  const std::string path = getFolderPath().getUtf8String();
  if (!hasFilesToSync()) {
    uploadLog_->info(getLogPrefix(), "Folder ", path, " is empty. No need to sync");
    return;
  }
  uploadLog_->info(getLogPrefix(), "Doing first-time sync of folder: ", path);
  if (const auto pipeline = hotFolder()) pipeline->offerFolderWhenReady();
}

std::shared_ptr<AutoDeliveryTransferRequest> AutoDeliveryUpload::getTransferRequest(const FileList& files) {
  // The same call object is used again for later batches, so the file list has to be replaced
  // before execute().
  configCall_->setFiles(files);
  const std::shared_ptr<AutoDeliveryTransferRequest> request = configCall_->execute();
  requestTransferId(request);
  return request;
}

bool AutoDeliveryUpload::transferFiles(FileList& files, bool) {
  // A pending entry may have been replaced since its checks (a FIFO or a link for a file): it is left
  // out here, and the rest of the batch goes on.
  files.erase(std::remove_if(files.begin(), files.end(),
                             [this](const fileops::FilePath& file) {
                               const EntryKind kind = entryKind(file);
                               if (kind != EntryKind::other && kind != EntryKind::link) return false;
                               uploadLog_->info(getLogPrefix(), "Not a regular file or folder, left out of the transfer: ",
                                                logger::escaped(file.getUtf8String()));
                               return true;
                             }),
              files.end());
  if (files.empty()) return true;  // nothing of it can be delivered: taken, and done with
  // Test and set are one step: if two workers arrive together, one reads false and goes on while
  // the other reads true and leaves. That refusal schedules no end of the cycle, which belongs to
  // the batch holding the flag.
  if (transferInProgress_.exchange(true)) {
    uploadLog_->debug(getLogPrefix(), "Last transfer is not complete yet.");
    return false;
  }
  uploadLog_->debug(getLogPrefix(), "Getting transfer config for upload...");
  const std::shared_ptr<AutoDeliveryTransferRequest> request = getTransferRequest(files);
  if (!request) {
    uploadLog_->debug(getLogPrefix(), "Cannot get upload transfer config");
    notifyMonitorDoneLater();
    return false;
  }
  if (request->hasFolderAccessError()) {
    uploadLog_->warning(getLogPrefix(), "Upload autodelivery transfer deferred, portal-side configuration error \"",
                        PLTransferConfigRestCall::NO_FOLDER_ACCESS,
                        "\". Verify autodelivery folders are present and valid");
    setDeferred(true);
    notifyMonitorDoneLater();
    return false;
  }
  setDeferred(false);
  request->setRequesterId(getId());
  request->setConfigProperty(RESTARTS, ServiceContainer::resolve<IJsonConfig>()->getUploadTeclRestarts());
  // The subscription and batch_ are in place before the start is requested, because the completion
  // may arrive on another thread before createAndStartTransfer returns, and its handler needs the
  // batch.
  subscribeTransferCompleted();
  {
    std::lock_guard<std::mutex> lock(batchLock_);
    batch_ = files;
  }
  if (createAndStartTransfer(request)) {
    uploadLog_->debug(getLogPrefix(), "Start upload transfer successful");
    return true;
  }
  uploadLog_->debug(getLogPrefix(), "Start upload transfer failed. Notifying transfer complete");
  // Both preparations are undone. batch_ must be empty again, or the next start() would take the
  // batch for one still on its way and leave the flag set.
  unsubscribeTransferCompleted();
  takeBatch();  // the pipeline keeps it: this call answers false
  notifyMonitorDoneLater();
  return false;
}

void AutoDeliveryUpload::StartResult::set(bool value) {
  std::lock_guard<std::mutex> guard(lock);
  // The first answer wins. If a shutdown has set false and the client's OK comes later, ok stays
  // false and the batch still counts as not started.
  if (!ok) ok = value;
  arrived.notify_all();
}

bool AutoDeliveryUpload::createAndStartTransfer(std::shared_ptr<AutoDeliveryTransferRequest> request) {
  // Shared with the response callback, which may run after the time limit has passed and this
  // method has returned.
  const auto result = std::make_shared<StartResult>();
  {
    std::lock_guard<std::mutex> lock(waitLock_);
    waiting_ = result;
  }
  // stopped_ is tested after waiting_ is published, while shutdownImmediately sets stopped_ before
  // it reads waiting_. Whichever comes first, one side sees the other and the wait ends at once.
  if (stopped_ || !isActive()) result->set(false);  // a shutdown came first
  const std::weak_ptr<AutoDeliveryTransferGenerator> weak = weakSelf();
  if (!result->ok) {
    generateTransfer(request, [weak, result](std::shared_ptr<CommandResponse> response) {
      if (const auto self = weak.lock()) self->onCreateAndStartResult(response);
      result->set(response && response->getStatus() == CommandStatus::OK);
    });
  }
  std::unique_lock<std::mutex> lock(result->lock);
  // The predicate catches an answer that came before the wait began, such as the false set above,
  // and ignores spurious wakeups.
  const bool answered =
      result->arrived.wait_for(lock, options_.createAndStartLimit, [&] { return result->ok.has_value(); });
  lock.unlock();
  {
    std::lock_guard<std::mutex> guard(waitLock_);
    // Cleared only if it is still this call's result, so the entry of a later call stays.
    if (waiting_ == result) waiting_.reset();
  }
  if (!answered) {
    uploadLog_->error(getLogPrefix(), "Cannot create or start transfer because TessarinClient did not send any response.");
    return false;
  }
  return *result->ok;
}

void AutoDeliveryUpload::abandonWait() {
  std::shared_ptr<StartResult> waiting;
  {
    std::lock_guard<std::mutex> lock(waitLock_);
    waiting = waiting_;
  }
  if (waiting) waiting->set(false);
}

void AutoDeliveryUpload::onCreateAndStartResult(std::shared_ptr<CommandResponse> response) {
  if (response && response->getStatus() == CommandStatus::OK)
    uploadLog_->debug(getLogPrefix(), "Create and start transfer succeeded");
}

void AutoDeliveryUpload::handleTransferCompleted(UserCommandMessage& message) {
  if (!isOwnCompletion(message)) return;
  uploadLog_->debug(getLogPrefix(), "handle transfer complete, requester id: ",
                    message.getValue(UserCommandKeys::REQUESTER_ID_KEY), " receiver id: ", getId());
  // A transfer whose cycle already ended (it stalled, or the link ended) ends nothing more.
  if (!finishWatch(message.getValue(UserCommandKeys::TRANSFER_ID_KEY))) return;
  unsubscribeTransferCompleted();
  const std::string state = message.getValue(AutoDeliveryTransferEventHandler::TRANSFER_STATE_KEY);
  if (state == kSuccess) {
    // The batch is dropped before the end is announced, so a start() that follows finds batch_
    // empty and clears the flag.
    takeBatch();
    notifyMonitorDone();
    return;
  }
  giveBack("ended with transfer state \"" + state + "\"", message.getValue(AutoDeliveryTransferEventHandler::DELIVERED_FILES_KEY));
}

void AutoDeliveryUpload::onTransferLost(const std::string&) {
  unsubscribeTransferCompleted();
  // A lost transfer brings no list of delivered files, so the whole batch goes back.
  giveBack("was lost", std::string());
}

void AutoDeliveryUpload::giveBack(const std::string& why, const std::string& deliveredText) {
  FileList batch = takeBatch();
  // What reached the server is not sent again: a manifest names a file by its path or by its name
  // below the watched folder.
  Json::Value delivered;
  // Text that does not parse, or is not a filled array, removes nothing: the whole batch is
  // offered again.
  if (!deliveredText.empty() && JsonValueHelper::parseText(deliveredText, delivered, false) && delivered.isArray() &&
      !delivered.empty()) {
    std::set<std::string> names;
    for (const Json::Value& name : delivered)
      if (name.isString()) names.insert(name.asString());
    std::string folder = getFolderPath().getUtf8String();
    // The closing slash keeps a sibling from matching: with the folder "/data/in", "/data/inbox/a"
    // is not below it. The file "/data/in/sub/a.txt" is removed if the list names either that path
    // or "sub/a.txt".
    if (!folder.empty() && folder.back() != '/') folder += '/';
    const std::size_t before = batch.size();
    batch.erase(std::remove_if(batch.begin(), batch.end(),
                               [&](const fileops::FilePath& file) {
                                 const std::string text = file.getUtf8String();
                                 const bool below = text.compare(0, folder.size(), folder) == 0;
                                 return names.count(text) > 0 || (below && names.count(text.substr(folder.size())) > 0);
                               }),
                batch.end());
    if (batch.size() != before)
      uploadLog_->info(getLogPrefix(), before - batch.size(), " files of the transfer reached the server and are not sent again");
  }
  uploadLog_->warning(getLogPrefix(), "The upload of ", batch.size(), " files ", why,
                      ". They are offered again with the next transfer");
  if (const auto pipeline = hotFolder()) pipeline->requeue(std::move(batch));
  notifyMonitorDoneLater();
}

AutoDeliveryUpload::FileList AutoDeliveryUpload::takeBatch() {
  std::lock_guard<std::mutex> lock(batchLock_);
  FileList batch;
  batch.swap(batch_);
  return batch;
}

void AutoDeliveryUpload::notifyMonitorDoneLater() {
  if (stopped_) return;
  const std::uint32_t delay = ServiceContainer::resolve<IJsonConfig>()->getRestCallTimeout();
  uploadLog_->debug(getLogPrefix(), "Ending the cycle in ", delay, " seconds");
  notifyMonitorDoneIn(delay);
}

bool AutoDeliveryUpload::isIdle() { return !transferInProgress_; }
void AutoDeliveryUpload::clearTransferInProgress() { transferInProgress_ = false; }
void AutoDeliveryUpload::setTransferInProgress() { transferInProgress_ = true; }

void AutoDeliveryUpload::setDeferred(bool deferred) {
  if (const auto pipeline = hotFolder()) pipeline->setDeferred(deferred);
}

void AutoDeliveryUpload::shutdownImmediately() {
  uploadLog_->debug(getLogPrefix(), "shutting down AutoDeliveryUpload");
  // The flag turns away batches that arrive from now on. stopped_ has to be set before
  // abandonWait(), because the batch it wakes goes on to notifyMonitorDoneLater(), which must find
  // stopped_ true to schedule nothing.
  setTransferInProgress();
  stopped_ = true;
  abandonWait();
  AutoDeliveryTransferGenerator::shutdownImmediately();
  if (const auto pipeline = hotFolder()) pipeline->stop();
}

void AutoDeliveryUpload::shutdownLater() {
  uploadLog_->debug(getLogPrefix(), "marked AutoDeliveryUpload for shutdown");
  // stopped_ is left alone, unlike in shutdownImmediately, so a batch whose wait ends here can
  // still schedule the end of its cycle.
  setTransferInProgress();
  AutoDeliveryTransferGenerator::shutdownLater();
  abandonWait();
  if (const auto pipeline = hotFolder()) pipeline->stop();
}
