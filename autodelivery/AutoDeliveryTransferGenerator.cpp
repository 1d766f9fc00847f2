/*
 * Drives the life of a watched transfer from the portal's id to the end of its cycle, with four
 * kinds of asynchronous callback meeting in one table of watches keyed by transfer id. A request
 * needs requestTransferId before generateTransfer; registerEventHandler then enters the watch, and
 * the records move its time forward. A completion, a failed start, a stall or a lost link each
 * remove the entry under watchLock_, and whoever removes it owns the end of that transfer. The
 * methods copy or clear shared state under a lock, release it, and only then call the notifier,
 * scheduler or delegator.
 */
#include "autodelivery/AutoDeliveryTransferGenerator.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <json/value.h>

#include "autodelivery/AutoDeliveryTransferEventHandler.h"
#include "autodelivery/WatchedTransferEventHandler.h"
#include "config/IJsonConfig.h"
#include "config/JsonValueHelper.h"
#include "http/GAReporterImpl.h"
#include "modules/Command.h"
#include "modules/IRemoteCmdChannel.h"
#include "modules/ITransferEventDelegator.h"
#include "modules/TaskScheduler.h"
#include "modules/base/RandomUuid.h"
#include "modules/base/ServiceContainer.h"
#include "modules/base/UserCommandKeys.h"
#include "portal/AutoDeliveryTransferRequest.h"
#include "portal/PLTransferIdRestCall.h"
#include "portal/PLUserSubscription.h"

namespace {

// Looked up at each use, so a changed setting reaches a running transfer at its next check.
std::uint32_t stallSeconds() { return ServiceContainer::resolve<IJsonConfig>()->getAutoDeliveryStallSecs(); }

}  // namespace

// The initialisers run in the header's order of declaration, and three depend on it: logPrefix_
// reads id_, and transferIdCall_ reads options_ and subscription_, not the parameters, which have
// been moved from by then. An id starting "3f9a1c72" gives the prefix "ID-3f9a1c: ".
AutoDeliveryTransferGenerator::AutoDeliveryTransferGenerator(std::shared_ptr<PLUserSubscription> subscription,
                                                             Options options)
    : options_(std::move(options)),
      id_(modules::randomUuid()),
      logPrefix_("ID-" + id_.substr(0, 6) + ": "),
      subscription_(std::move(subscription)),
      transferIdCall_(options_.transferIdCall ? options_.transferIdCall
                                              : std::make_shared<PLTransferIdRestCall>(subscription_)),
      generatorLog_(logger::get_logger("AutoDeliveryTransferGenerator")) {}

// Watch checks still scheduled are left alone here: their weak reference has already expired, so
// they do nothing when they run.
AutoDeliveryTransferGenerator::~AutoDeliveryTransferGenerator() {
  cancelPendingCommand();
  // A destructor that lets an exception out ends the process, and the service lookup inside throws
  // when the notifier is gone at exit.
  try {
    unsubscribeTransferCompleted();
  } catch (const std::exception& e) {
    generatorLog_->error(logPrefix_, "Cannot unsubscribe transfer complete message: ", e.what());
  }
}

// Called with watchLock_ held in places, so a clock given through the options must not call back
// into this object.
std::chrono::steady_clock::time_point AutoDeliveryTransferGenerator::now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

fileops::FilePath AutoDeliveryTransferGenerator::getFolderPath() const {
  return fileops::FilePath(subscription_->getPortalSubscription()->getFolder());
}

bool AutoDeliveryTransferGenerator::isActive() {
  std::lock_guard<std::mutex> lock(markLock_);
  return !markedForShutdown_;
}

void AutoDeliveryTransferGenerator::setShutdownMarked(bool marked) {
  std::lock_guard<std::mutex> lock(markLock_);
  markedForShutdown_ = marked;
}

// The lock is held while the reporter is made, so two first callers get the same one. The
// analytics address is read that once and kept.
std::shared_ptr<IGAReporter> AutoDeliveryTransferGenerator::getAnalyticsReporter() {
  std::lock_guard<std::mutex> lock(reporterLock_);
  if (!reporter_) reporter_ = std::make_shared<GAReporterImpl>(ServiceContainer::resolve<IJsonConfig>()->getAnalyticsUrl());
  return reporter_;
}

void AutoDeliveryTransferGenerator::reportAnalyticsEvent(const std::string& action) {
  getAnalyticsReporter()->reportEvent(ANALYTICS_CATEGORY, action, getAnalyticsLabel(), -1);
}

void AutoDeliveryTransferGenerator::shutdownLater() {
  generatorLog_->debug(logPrefix_, "Shutdown later");
  bool first = false;
  {
    // The block ends before the reporting and before setShutdownMarked, which takes the same
    // non-recursive mutex and would otherwise deadlock.
    std::lock_guard<std::mutex> lock(markLock_);
    first = !markedForShutdown_;
  }
  if (first) reportAnalyticsEvent("auto-delivery-disabled");
  setShutdownMarked(true);
  cancelPendingCommand();
}

// The watches are dropped without onTransferLost, so no cycle is ended from here.
void AutoDeliveryTransferGenerator::shutdownImmediately() {
  generatorLog_->debug(logPrefix_, "Shutdown immediately");
  cancelPendingCommand();
  unsubscribeTransferCompleted();
  cancelAllWatches();
  cancelPendingMonitorDone();
}

void AutoDeliveryTransferGenerator::subscribeTransferCompleted() {
  unsubscribeTransferCompleted();
  // Needs an object already held by a shared_ptr: from a constructor this would be empty and the
  // handler would never act.
  const std::weak_ptr<AutoDeliveryTransferGenerator> weak = weak_from_this();
  IEventNotifier* notifier = ServiceContainer::resolve<IEventNotifier>();
  const SubscriptionId subscription = notifier->subscribe(TRANSFER_COMPLETED, [weak](UserCommandMessage& message) {
    if (const auto self = weak.lock()) self->handleTransferCompleted(message);
  });
  std::lock_guard<std::mutex> lock(subscriptionLock_);
  completedSubscription_ = subscription;
  subscribed_ = true;
}

void AutoDeliveryTransferGenerator::unsubscribeTransferCompleted() {
  SubscriptionId subscription;
  {
    std::lock_guard<std::mutex> lock(subscriptionLock_);
    if (!subscribed_) return;
    // Cleared under the lock before the notifier is called, so a second or concurrent caller
    // returns early and the subscription is removed once.
    subscribed_ = false;
    subscription = completedSubscription_;
  }
  ServiceContainer::resolve<IEventNotifier>()->unsubscribe(subscription);
}

// Completions are published to every subscriber of the type, so each driver has to pick out its
// own. The empty test keeps a message without a requester from matching.
bool AutoDeliveryTransferGenerator::isOwnCompletion(const UserCommandMessage& message) const {
  const std::string requester = message.getValue(UserCommandKeys::REQUESTER_ID_KEY);
  return !requester.empty() && requester == id_;
}

void AutoDeliveryTransferGenerator::notifyMonitorDone() {
  ServiceContainer::resolve<IEventNotifier>()->publish(subscription_->toUserCommandMessage(AUTO_DELIVERY_MONITOR_DONE));
}

void AutoDeliveryTransferGenerator::notifyMonitorDoneIn(std::int64_t seconds) {
  cancelPendingMonitorDone();
  const std::weak_ptr<AutoDeliveryTransferGenerator> weak = weak_from_this();
  // The clamp makes the cast safe: 0 or -5 becomes 1 second, and anything above 4294967295 becomes
  // that value instead of wrapping to a short wait.
  const std::string task = ServiceContainer::resolve<TaskScheduler>()->schedule(
      static_cast<std::uint32_t>(std::clamp<std::int64_t>(seconds, 1, UINT32_MAX)), [weak] {
        if (const auto self = weak.lock()) self->notifyMonitorDone();
      });
  std::lock_guard<std::mutex> lock(monitorDoneLock_);
  monitorDoneTask_ = task;
}

void AutoDeliveryTransferGenerator::cancelPendingMonitorDone() {
  std::string task;
  {
    std::lock_guard<std::mutex> lock(monitorDoneLock_);
    // The swap takes the id and leaves an empty one, so a repeated call cancels nothing. The id is
    // not cleared when the task runs, so a later cancel can name a task that has already ended.
    task.swap(monitorDoneTask_);
  }
  if (!task.empty()) ServiceContainer::resolve<TaskScheduler>()->cancel(task);
}

void AutoDeliveryTransferGenerator::requestTransferId(const std::shared_ptr<AutoDeliveryTransferRequest>& request) {
  if (!request) {
    generatorLog_->debug(logPrefix_, "Cannot get Parcelon transfer ID. TransferRequest is nullptr");
    return;
  }
  if (request->hasFolderAccessError()) {
    generatorLog_->debug(logPrefix_, "Not getting Parcelon transfer ID. TransferRequest is deferred");
    return;
  }
  // One call object serves all requests of the driver, so the request has to be set before each
  // execute.
  transferIdCall_->setRequest(request);
  request->setPlId(transferIdCall_->execute());
}

void AutoDeliveryTransferGenerator::generateTransfer(std::shared_ptr<TransferRequest> request, Callback callback) {
  const auto delivery = std::dynamic_pointer_cast<AutoDeliveryTransferRequest>(request);
  // A request of another kind gives a null `delivery` and passes, as does a deferred one, for
  // which requestTransferId fetches no id.
  if (delivery && !delivery->hasFolderAccessError() && delivery->getPlId().empty()) {
    // The portal would hear neither the start nor the end of a delivery it gave no id for, and the
    // files would count as delivered: the cycle fails instead, and the files are offered again.
    generatorLog_->warning(logPrefix_, "The portal gave no transfer id for the delivery (it did not answer, or "
                                       "refused). The delivery is not started; it is offered again with the next cycle");
    auto failed = std::make_shared<CommandResponse>();
    failed->setStatus(CommandStatus::ERROR);
    if (callback) callback(std::move(failed));
    return;
  }
  const std::weak_ptr<AutoDeliveryTransferGenerator> weak = weak_from_this();
  // Taken before the request is moved away. It is only compared with the watches' pointers, never
  // dereferenced, so it need not keep the request alive.
  const TransferRequest* identity = request.get();
  BaseTransferGenerator::generateTransfer(
      std::move(request), [weak, identity, callback = std::move(callback)](std::shared_ptr<CommandResponse> response) {
        // A null response counts as a failure. When the create itself failed there may be no watch
        // yet, and dropWatchOf then finds nothing. The watch goes before the callback, so the
        // driver hears of the failure with no check left to end the same transfer again.
        if (!response || response->getStatus() != CommandStatus::OK)
          if (const auto self = weak.lock()) self->dropWatchOf(identity);
        if (callback) callback(std::move(response));
      });
}

void AutoDeliveryTransferGenerator::registerEventHandler(const std::string& transferId,
                                                         std::shared_ptr<TransferRequest> request) {
  const std::weak_ptr<AutoDeliveryTransferGenerator> weak = weak_from_this();
  auto handler = std::make_shared<WatchedTransferEventHandler>(makeEventHandler(request), [weak, transferId] {
    if (const auto self = weak.lock()) self->noteEvent(transferId);
  });
  {
    // The watch is entered before the handler is added, so the first record finds it. Starting
    // lastEvent at now gives a transfer that never sends a record the full limit too.
    std::lock_guard<std::mutex> lock(watchLock_);
    Watch& watch = watches_[transferId];
    watch.request = request.get();
    watch.lastEvent = now();
  }
  scheduleWatchCheck(transferId, stallSeconds());
  ServiceContainer::resolve<ITransferEventDelegator>()->addHandler(transferId, std::move(handler));
}

std::shared_ptr<TransferEventHandler> AutoDeliveryTransferGenerator::makeEventHandler(
    std::shared_ptr<TransferRequest> request) {
  return std::make_shared<AutoDeliveryTransferEventHandler>(
      std::dynamic_pointer_cast<AutoDeliveryTransferRequest>(std::move(request)), subscription_);
}

// Only the time moves; the scheduled check stays and works out the remaining wait when it runs.
// Using find instead of operator[] keeps a late record from reviving a watch that has ended.
void AutoDeliveryTransferGenerator::noteEvent(const std::string& transferId) {
  const auto at = now();
  std::lock_guard<std::mutex> lock(watchLock_);
  const auto found = watches_.find(transferId);
  if (found != watches_.end()) found->second.lastEvent = at;
}

void AutoDeliveryTransferGenerator::scheduleWatchCheck(const std::string& transferId, std::uint32_t delaySeconds) {
  const std::weak_ptr<AutoDeliveryTransferGenerator> weak = weak_from_this();
  const std::string task = ServiceContainer::resolve<TaskScheduler>()->schedule(delaySeconds, [weak, transferId] {
    if (const auto self = weak.lock()) self->checkWatch(transferId);
  });
  // The watch may have ended while the task was being scheduled. Its id is then not kept, and the
  // check finds no entry and returns.
  std::lock_guard<std::mutex> lock(watchLock_);
  const auto found = watches_.find(transferId);
  if (found != watches_.end()) found->second.checkTask = task;
}

void AutoDeliveryTransferGenerator::checkWatch(const std::string& transferId) {
  const std::uint32_t limit = stallSeconds();
  std::uint32_t waitMore = 0;
  {
    std::lock_guard<std::mutex> lock(watchLock_);
    const auto found = watches_.find(transferId);
    if (found == watches_.end()) return;
    // Whole seconds, rounded down. With a limit of 120 and 45 quiet seconds the next check comes
    // in 75; at 119.9 it counts 119 and waits 1 more. waitMore therefore stays 0 only for a
    // stalled transfer.
    const auto quiet = std::chrono::duration_cast<std::chrono::seconds>(now() - found->second.lastEvent).count();
    if (quiet < static_cast<std::int64_t>(limit))
      waitMore = static_cast<std::uint32_t>(static_cast<std::int64_t>(limit) - quiet);
    else
      watches_.erase(found);
  }
  if (waitMore) {
    scheduleWatchCheck(transferId, waitMore);
    return;
  }
  generatorLog_->error(logPrefix_, "No event of transfer ", transferId, " for ", limit,
                       " seconds. Cancelling it and ending its cycle as a failed one");
  // The erase above has claimed the transfer, so a completion arriving now gets false from
  // finishWatch. The handler goes before the cancel, so records caused by the cancel no longer
  // reach it.
  ServiceContainer::resolve<ITransferEventDelegator>()->removeHandler(transferId);
  cancelTransfer(transferId);
  onTransferLost(transferId);
}

void AutoDeliveryTransferGenerator::cancelTransfer(const std::string& transferId) {
  auto request = std::make_shared<CommandRequest>();
  request->setCommandName(CommandNames::CANCEL_TRANSFER);
  Json::Value payload(Json::objectValue);
  payload["transferId"] = transferId;
  request->setPayload(JsonValueHelper::compactText(payload));
  // The answer may come after the driver is gone, so the callback holds copies of the logger and
  // prefix instead of the driver. The cycle does not wait for it; a refusal is only logged.
  const std::string prefix = logPrefix_;
  const LoggerPtr log = generatorLog_;
  ServiceContainer::resolve<IRemoteCmdChannel>()->sendRequest(
      request, [log, prefix, transferId](std::shared_ptr<CommandResponse> response) {
        if (response && response->getStatus() != CommandStatus::OK)
          log->warning(prefix, "Cancel of transfer ", transferId, " answered: ", response->getStatus());
      });
}

void AutoDeliveryTransferGenerator::onLinkEnded() {
  std::vector<std::string> lost, tasks;
  {
    std::lock_guard<std::mutex> lock(watchLock_);
    for (const auto& entry : watches_) {
      lost.push_back(entry.first);
      tasks.push_back(entry.second.checkTask);
    }
    // Emptying the table in the same locked step claims all the transfers at once: a check already
    // running finds no entry and cannot end one of them a second time.
    watches_.clear();
  }
  // Null only when nothing was watched, and then the task list is empty too, so the loop never
  // uses it.
  TaskScheduler* scheduler = lost.empty() ? nullptr : ServiceContainer::resolve<TaskScheduler>();
  for (const auto& task : tasks)
    if (!task.empty()) scheduler->cancel(task);
  // Runs without the lock, because onTransferLost is the driver's code and may come back to
  // methods that take it.
  for (const auto& transferId : lost) {
    generatorLog_->warning(logPrefix_, "The link to TessarinClient ended. Ending the cycle of transfer ", transferId,
                           " as a failed one");
    ServiceContainer::resolve<ITransferEventDelegator>()->removeHandler(transferId);
    onTransferLost(transferId);
  }
}

// Lookup and erase share one lock, so of several callers racing for a transfer just one gets true.
bool AutoDeliveryTransferGenerator::finishWatch(const std::string& transferId) {
  std::string task;
  {
    std::lock_guard<std::mutex> lock(watchLock_);
    const auto found = watches_.find(transferId);
    if (found == watches_.end()) return false;
    task = found->second.checkTask;
    watches_.erase(found);
  }
  if (!task.empty()) ServiceContainer::resolve<TaskScheduler>()->cancel(task);
  return true;
}

// A failed start is known by its request, not its transfer id, hence the search through the
// values. If the watch ends between the two locks, finishWatch simply returns false.
void AutoDeliveryTransferGenerator::dropWatchOf(const TransferRequest* request) {
  std::string transferId;
  {
    std::lock_guard<std::mutex> lock(watchLock_);
    for (const auto& entry : watches_)
      if (entry.second.request == request) transferId = entry.first;
  }
  if (!transferId.empty()) finishWatch(transferId);
}

void AutoDeliveryTransferGenerator::cancelAllWatches() {
  std::vector<std::string> tasks;
  {
    std::lock_guard<std::mutex> lock(watchLock_);
    for (const auto& entry : watches_) tasks.push_back(entry.second.checkTask);
    watches_.clear();
  }
  if (tasks.empty()) return;
  TaskScheduler* scheduler = ServiceContainer::resolve<TaskScheduler>();
  // An empty id belongs to a watch whose check was still being scheduled; that check finds the
  // table cleared and stops by itself.
  for (const auto& task : tasks)
    if (!task.empty()) scheduler->cancel(task);
}
