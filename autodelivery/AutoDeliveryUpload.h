#pragma once
// AutoDeliveryUpload: the driver of one upload subscription: it watches the subscription's folder
// through a HotFolderGenerator and uploads what the folder's pipeline finds ready, one batch at a time.
//
// start: "Starting upload with subscription: ..."; the in-progress flag cleared (unless a batch is
// still on its way) and the shutdown mark too; a folder whose listing is refused ends it ("Upload
// folder is unavailable: "); an existing pipeline is asked for what it holds (unforced, so nothing
// while deferred); otherwise the pipeline is made and started on the folder exactly as the
// subscription names it, and the first-time sync follows: a folder holding anything not excluded is
// offered, once its whole tree has settled, as its listing: its regular files that were not offered
// before and its empty folders, never a link or anything else (AppFileEventGenerator::awaitWholeFolder;
// "Doing first-time sync of folder: "); else "Folder <path> is empty. No need to sync".
//
// One batch (transferFiles): first every entry that is not a regular file or folder (a FIFO or a link
// that took a pending file's place) is left out ("Not a regular file or folder, left out of the transfer: ");
// a batch of nothing else is taken with nothing sent. Then, by outcome:
//   a batch of this driver on its way   "Last transfer is not complete yet."; false (the pipeline keeps it)
//   no configuration                    "Cannot get upload transfer config"; false
//   deferred ("no.folder.access")       the deferral warning, the pipeline deferred; false
//   refused, timed out, or no answer    "Start upload transfer failed. Notifying transfer complete" (after
//   within the limit (60 s)             "Cannot create or start transfer because TessarinClient did not
//                                       send any response." when the limit ran out); false
//   started                             "Start upload transfer successful"; true: the batch is the driver's
// A batch that got a configuration has its requester id, the engine restarts "upload-tecl-restarts"
// and the "Transfer completed" subscription. Every false but the first ends the cycle, and every
// cycle that fails ends late: "Auto Delivery monitor done" comes from a task "rest-call-timeout"
// seconds later (one at a time; start and shutdownImmediately cancel it), so a refusing portal or
// client is not asked again at once.
//
// A started batch stays the driver's until its "Transfer completed" says "transferstate" "SUCCESS":
// then "Auto Delivery monitor done" at once. Any other state (FAILURE, CANCELLED, none), a stall or
// the end of the link hands the batch back to the pipeline (HotFolderGenerator::requeue), to be
// offered first by the next start, and the cycle ends late; the files that the completion's
// "deliveredfiles" names (by path, or by name below the folder) reached the server and are not
// handed back ("N files of the transfer reached the server and are not sent again").
//
// shutdownImmediately and shutdownLater set the in-progress flag, end a batch's wait for create and
// start at once (as a failed start: the pipeline keeps the batch) and stop the pipeline (kept until
// the driver goes), so a shutdown never waits out the limit; shutdownLater lets a running transfer
// complete its cycle, after shutdownImmediately no cycle of the driver ends any more.
//
// Threads: start and completions on the notifier's delivery thread, batches on the pipeline's
// workers; the in-progress flag is claimed with one atomic exchange, the batch on its way has a lock of
// its own.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "autodelivery/AutoDeliveryTransferGenerator.h"
#include "autodelivery/HotFolderGenerator.h"

class PLUploadTransferConfigRestCall;

class AutoDeliveryUpload : public AutoDeliveryTransferGenerator {
 public:
  using FileList = HotFolderGenerator::FileList;

  explicit AutoDeliveryUpload(std::shared_ptr<PLUserSubscription> subscription,
                              std::shared_ptr<PLUploadTransferConfigRestCall> configCall = nullptr,
                              Options options = Options());

  void start() override;
  std::string getName() override { return "AutoDeliveryUpload"; }
  std::string getAnalyticsLabel() override { return "Auto delivery upload"; }
  void handleTransferCompleted(UserCommandMessage& message) override;
  void onCreateAndStartResult(std::shared_ptr<CommandResponse> response) override;
  void shutdownImmediately() override;
  void shutdownLater() override;

  virtual bool createAndStartTransfer(std::shared_ptr<AutoDeliveryTransferRequest> request);
  // The batch callback of the pipeline; `force` is not used.
  virtual bool transferFiles(FileList& files, bool force);
  virtual std::shared_ptr<AutoDeliveryTransferRequest> getTransferRequest(const FileList& files);
  virtual bool isIdle();
  virtual void clearTransferInProgress();
  virtual void setTransferInProgress();
  virtual bool isUploadFolderAvailable();
  virtual bool hasFilesToSync();
  virtual void setDeferred(bool deferred);

  void firstTimeSync();
  std::shared_ptr<HotFolderGenerator> hotFolder() const;

 protected:
  void onTransferLost(const std::string& transferId) override;

 private:
  // Ends a failed cycle "rest-call-timeout" seconds from now.
  void notifyMonitorDoneLater();
  FileList takeBatch();
  // Hands the batch on its way back to the pipeline, less what `deliveredText` (a JSON array of names,
  // as "Transfer completed" carries them) says reached the server, and ends the cycle late.
  void giveBack(const std::string& why, const std::string& deliveredText);

  // The one-shot answer of create and start that a batch waits for.
  struct StartResult {
    std::mutex lock;
    std::condition_variable arrived;
    std::optional<bool> ok;
    void set(bool value);
  };
  // A shutdown ends the wait of a batch at once, as a failed start.
  void abandonWait();

  mutable std::mutex hotFolderLock_;  // guards hotFolder_
  std::shared_ptr<HotFolderGenerator> hotFolder_;
  std::atomic<bool> transferInProgress_{false};
  std::mutex batchLock_;  // guards batch_
  FileList batch_;        // the batch on its way, from its configuration to its end
  std::mutex waitLock_;  // guards waiting_
  std::shared_ptr<StartResult> waiting_;
  std::atomic<bool> stopped_{false};  // shutdownImmediately: no cycle of this driver ends any more
  const std::shared_ptr<PLUploadTransferConfigRestCall> configCall_;
  LoggerPtr uploadLog_;
};
