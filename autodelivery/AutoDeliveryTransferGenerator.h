#pragma once
// AutoDeliveryTransferGenerator: the base of the two watched-folder drivers (AutoDeliveryDownload,
// AutoDeliveryUpload). On top of BaseTransferGenerator (create, register the handler, start) it gives
// every driver:
// - an identity: a random version-4 id, the requester id of its transfers, and the log prefix "ID-" +
//   its first six characters + ": " that begins every line of the generator and the drivers;
// - the portal's id of each request (requestTransferId: none for a missing or deferred request; the
//   portal's answer, empty included, as "plId" otherwise);
// - per created transfer its event handler (makeEventHandler), registered with the transfer event
//   delegator wrapped in a WatchedTransferEventHandler, and the "Transfer completed" subscription;
// - the end of a cycle, "Auto Delivery monitor done" (type 32) from the subscription;
// - the shutdown mark (shutdownLater; "auto-delivery-disabled" once; shutdownImmediately leaves it,
//   and cancels the pending command, the subscription, the watches and a pending end of a wait) and
//   the analytics events
//   ("Tessarin App", the action, the driver's label, no value) on a reporter made on first use.
//
// No cycle waits for ever. Every created transfer is watched until its "Transfer completed" (or its
// failed start): when no record has reached its handler for "auto-delivery-stall-secs" (the clock of
// Options), its handler is removed, the transfer client is asked to cancel it, and the driver ends the
// cycle as a failed one (onTransferLost). onLinkEnded does the same for every watched transfer at once
// (without the cancel): the owner calls it when the user process's link to the transfer client ends.
// finishWatch tells a completion whether its transfer was still watched, so a transfer's cycle ends
// once.
//
// "Transfer completed" is subscribed at most once: a second subscribeTransferCompleted removes the
// first, so no driver ever gets one completion twice.
//
// The end of a wait (the download's next poll, the upload's late end of a failed cycle) is one kept
// scheduler task that publishes "Auto Delivery monitor done"; a new one cancels the kept one.
//
// Lifetime: drivers are made with std::make_shared; every callback (notifier, command channel, task
// scheduler, watch) holds a weak reference and does nothing once the driver is gone. The destructor
// cancels the pending command and removes the subscription. Services come from the ServiceContainer
// (IEventNotifier, ITransferEventDelegator, IRemoteCmdChannel, TaskScheduler, IJsonConfig), looked up
// at each use; a missing one throws std::out_of_range "invalid map<K, T> key".
//
// Threads: the adapter's calls and handleTransferCompleted come on the notifier's delivery thread,
// command responses on the channel's thread, polls and watch checks on the scheduler's task threads,
// upload batches on the hot-folder pipeline's. The shutdown mark, the subscription and the watches
// each have a lock of their own, never held while a service is called.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "autodelivery/HotFolderGenerator.h"
#include "common/FilePath.h"
#include "logging/Logger.h"
#include "modules/base/IEventNotifier.h"
#include "portal/BaseTransferGenerator.h"

class AutoDeliveryTransferRequest;
class IGAReporter;
class PLTransferIdRestCall;
class PLUserSubscription;

class AutoDeliveryTransferGenerator : public BaseTransferGenerator,
                                      public std::enable_shared_from_this<AutoDeliveryTransferGenerator> {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // What a driver is made with besides its subscription; tests put fakes in. Empty members: the real
  // ones.
  struct Options {
    std::shared_ptr<PLTransferIdRestCall> transferIdCall;  // made with the subscription
    Clock clock;                                           // steady_clock::now
    // The upload's wait for the transfer client's answers to create and start.
    std::chrono::milliseconds createAndStartLimit{60000};
    // The upload's folder pipeline.
    HotFolderGenerator::Stages hotFolderStages;
  };

  static constexpr const char* ANALYTICS_CATEGORY = "Tessarin App";
  static constexpr const char* RESTARTS = "com.tessarin.interactivetransfer.engine.restarts";

  AutoDeliveryTransferGenerator(std::shared_ptr<PLUserSubscription> subscription, Options options);
  ~AutoDeliveryTransferGenerator() override;

  // BaseTransferGenerator: a failed create or start also ends the transfer's watch. A watched-folder
  // request the portal gave no transfer id for (an empty plId; not deferred) is not created: a warning,
  // and the callback hears a failure (ERROR) at once, so that its cycle fails and is tried again.
  void generateTransfer(std::shared_ptr<TransferRequest> request, Callback callback) override;
  void registerEventHandler(const std::string& transferId, std::shared_ptr<TransferRequest> request) override;
  // An AutoDeliveryTransferEventHandler of the request and the driver's subscription (which refuses a
  // request of another kind; the drivers make only AutoDeliveryTransferRequests).
  std::shared_ptr<TransferEventHandler> makeEventHandler(std::shared_ptr<TransferRequest> request) override;

  virtual void start() = 0;
  virtual void shutdownImmediately();
  virtual void shutdownLater();
  virtual std::string getName() = 0;
  virtual bool isActive();
  virtual void subscribeTransferCompleted();
  virtual void unsubscribeTransferCompleted();
  virtual void handleTransferCompleted(UserCommandMessage& message) = 0;
  virtual void notifyMonitorDone();
  virtual void requestTransferId(const std::shared_ptr<AutoDeliveryTransferRequest>& request);
  virtual void onCreateAndStartResult(std::shared_ptr<CommandResponse> response) = 0;
  virtual std::string getAnalyticsLabel() = 0;

  // The user process's link to the transfer client ended: every watched transfer's cycle ends as a
  // failed one.
  void onLinkEnded();

  const std::string& getId() const { return id_; }
  const std::string& getLogPrefix() const { return logPrefix_; }
  fileops::FilePath getFolderPath() const;
  std::shared_ptr<IGAReporter> getAnalyticsReporter();
  void reportAnalyticsEvent(const std::string& action);
  void setShutdownMarked(bool marked);
  const std::shared_ptr<PLUserSubscription>& getSubscription() const { return subscription_; }

 protected:
  // The driver's end of a transfer that stalled or whose link ended: its cycle ends as a failed one.
  // Runs on the thread that found it (a scheduler task, or onLinkEnded's caller).
  virtual void onTransferLost(const std::string& transferId) = 0;
  // "Auto Delivery monitor done" `seconds` from now (at least 1), from one kept scheduler task: a
  // task kept before is cancelled first, so a driver never has two waits on their way.
  void notifyMonitorDoneIn(std::int64_t seconds);
  void cancelPendingMonitorDone();
  // Ends the transfer's watch; true when it was still watched (its cycle not yet ended otherwise).
  bool finishWatch(const std::string& transferId);
  // The "Transfer completed" message is this driver's: its "requesterid" is not empty and is the id.
  bool isOwnCompletion(const UserCommandMessage& message) const;
  std::chrono::steady_clock::time_point now() const;
  std::weak_ptr<AutoDeliveryTransferGenerator> weakSelf() { return weak_from_this(); }

  const Options options_;

 private:
  struct Watch {
    const TransferRequest* request = nullptr;  // identifies the request of a failed start
    std::chrono::steady_clock::time_point lastEvent;
    std::string checkTask;
  };

  void noteEvent(const std::string& transferId);
  void scheduleWatchCheck(const std::string& transferId, std::uint32_t delaySeconds);
  void checkWatch(const std::string& transferId);
  void dropWatchOf(const TransferRequest* request);
  void cancelAllWatches();
  void cancelTransfer(const std::string& transferId);

  const std::string id_;
  const std::string logPrefix_;
  const std::shared_ptr<PLUserSubscription> subscription_;
  const std::shared_ptr<PLTransferIdRestCall> transferIdCall_;

  std::mutex subscriptionLock_;  // guards completedSubscription_ and subscribed_
  SubscriptionId completedSubscription_;
  bool subscribed_ = false;

  std::mutex reporterLock_;  // guards reporter_
  std::shared_ptr<IGAReporter> reporter_;

  std::mutex markLock_;  // guards markedForShutdown_
  bool markedForShutdown_ = false;

  std::mutex monitorDoneLock_;  // guards monitorDoneTask_
  std::string monitorDoneTask_;

  std::mutex watchLock_;  // guards watches_
  std::map<std::string, Watch> watches_;

  LoggerPtr generatorLog_;
};
