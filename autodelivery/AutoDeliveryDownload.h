#pragma once
// AutoDeliveryDownload: the driver of one download subscription. Each start polls once:
//   1. the destination folder must be writable (FileStatWin::hasWriteAccess, which also makes a
//      missing folder): else "Destination folder is unavailable: " + folder, the unavailable flag,
//      "Waiting <frequency> seconds before re-trying ...", and the next poll;
//   2. the portal's download configuration (PLDownloadTransferConfigRestCall) and the portal's id of
//      the transfer: no request -> "Not creating download transfer, transferRequest is null"; a
//      deferred one ("no.folder.access") -> the deferral warning; both -> the next poll;
//   3. otherwise the engine restarts "download-tecl-restarts", "auto-delivery-reestablish-success"
//      when the flag was set (then cleared), "Transfer completed" subscribed, the requester id, and
//      create and start. "ok": the driver waits for "Transfer completed"; any other answer: "Create or
//      start transfer failed. Waiting for next transfer", unsubscribed, the next poll.
// "Transfer completed" of this driver: unsubscribed, then the next poll, or "Auto Delivery monitor
// done" at once when marked for shutdown. A transfer lost to a stall or to the link's end ends the
// same way as a failed one.
//
// The next poll is one scheduler task ("transferFrequency" seconds, at least 1) that publishes "Auto
// Delivery monitor done"; the adapter then validates the subscription and starts the driver again.
// There is never more than one: start and every new wait cancel the kept one first.
// shutdownImmediately cancels it too; shutdownLater lets it run.
//
// Threads: start (and so poll with its REST calls) on the notifier's delivery thread; the create and
// start answer on the channel's thread; the wait's end on a scheduler task. The task id has a lock of
// its own; the unavailable flag is touched by polls only, which never overlap.

#include <memory>
#include <string>

#include "autodelivery/AutoDeliveryTransferGenerator.h"

class PLDownloadTransferConfigRestCall;

class AutoDeliveryDownload : public AutoDeliveryTransferGenerator {
 public:
  explicit AutoDeliveryDownload(std::shared_ptr<PLUserSubscription> subscription,
                                std::shared_ptr<PLDownloadTransferConfigRestCall> configCall = nullptr,
                                Options options = Options());

  void start() override;
  std::string getName() override { return "AutoDeliveryDownload"; }
  std::string getAnalyticsLabel() override { return "Auto delivery download"; }
  void handleTransferCompleted(UserCommandMessage& message) override;
  void onCreateAndStartResult(std::shared_ptr<CommandResponse> response) override;
  void shutdownImmediately() override;
  void shutdownLater() override;

  virtual std::shared_ptr<AutoDeliveryTransferRequest> getTransferRequest();
  virtual void poll();
  virtual void scheduleNextPoll();
  virtual bool isDestinationAvailable();

 protected:
  void onTransferLost(const std::string& transferId) override;

 private:
  // After a finished or failed transfer: the next poll, or the hand-over when marked for shutdown.
  void endCycle();

  bool destinationUnavailable_ = false;
  const std::shared_ptr<PLDownloadTransferConfigRestCall> configCall_;
  LoggerPtr downloadLog_;
};
