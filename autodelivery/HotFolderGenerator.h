#pragma once
// HotFolderGenerator: one watched upload folder for the upload driver. It builds the folder's
// pipeline around one signal pool (folder monitor -> 1 -> file event scheduler -> 2 -> readiness
// checks -> 3 -> this; the network folder listener -> 4 connected / 5 disconnected -> this), keeps the
// paths reported ready as pending files, and offers them in one batch to the driver's transfer
// callback.
//
// Offers (transferReadyFiles(newFiles); newFiles is true when new ready files prompted it):
// - no callback: "Transfer callback is not set"; the files stay pending.
// - deferred (the portal refused the folder) and not new files: nothing, silently.
// - otherwise every pending file goes into the batch (no upper limit); an empty batch ends the call
//   with nothing written; "Attempting to transfer N files.", then the callback, with no lock held.
//   True: the batch is the driver's. False: the batch, as the callback left it, goes back in front of
//   the pending files, "Waiting for previous transfer to finish before transferring N files.", and is
//   offered first next time.
// - a path is pending at most once: a file reported ready again while pending keeps its first place.
// - requeue(batch): a batch the driver took but could not deliver (its cycle failed) goes back in
//   front of the pending files, to be offered first by the next offer.
// - offerFolderWhenReady(): the watched folder's listing (its files not offered before, its empty
//   folders), as ready entries, once its whole tree has settled (the driver's first-time sync).
//
// Network shares: on signal 5 ("Network disconnected: stopping file monitor") the monitor stops; on
// signal 4 ("Network connected: re-starting file monitor") it resumes on the same folder and reports
// what changed below it meanwhile (FileMonitor::resume). Pending files stay.
//
// Lifecycle: startMonitoring(folder) = setFolder, start, then "Started upload monitor successfully"
// when the monitor runs. start() creates a new pool, connects 3, 4 and 5, creates the scheduler (the
// configuration's min-event-interval), the readiness checks, the monitor and the listener, and starts
// them in that order, the listener last (the readiness checks ask what the monitor hears: its
// FileActivity); a pipeline already running is stopped first. stop() removes
// 3, 4 and 5 (their queued deliveries finish first), stops and releases the monitor, the readiness
// checks, the scheduler and the listener, clears and releases the pool and forgets the callback; the
// pending files stay. After stop a late ready list of a stage still running offers nothing. The
// destructor stops.
//
// Threads: ready lists arrive on signal 3's worker, network changes on those of 4 and 5, offers and
// requeues also from the driver's threads, so the callback may run on two threads at once with
// different batches. The pending lock guards only the pending files, the stage lock only the stage
// pointers and the folder, the callback lock only the callback; none is held while the callback or a
// stage runs. stop() must not run on a delivery of this generator's pool.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/FilePath.h"
#include "logging/Logger.h"

class AppFileEventGenerator;
class FileEventScheduler;
class FileMonitor;
class NetworkFolderListener;
class TaskScheduler;
namespace ts {
namespace ptl {
class BroadcastSignalPool;
}
}  // namespace ts

class HotFolderGenerator {
 public:
  using FileList = std::vector<fileops::FilePath>;
  using SignalPool = std::shared_ptr<ts::ptl::BroadcastSignalPool>;
  // Takes a batch (and whether new files prompted the offer); true when it took it.
  using TransferCallback = std::function<bool(FileList& files, bool newFiles)>;

  static constexpr std::uint32_t kReadySignal = 3;

  // How start makes the stages that touch the system, and the task scheduler of the others. Empty
  // members: the real ones (the monitor on the platform's watcher, the listener on the platform's
  // network-path test, the TaskScheduler module of the ServiceContainer).
  struct Stages {
    std::function<std::shared_ptr<FileMonitor>(const SignalPool& pool)> makeMonitor;
    std::function<std::shared_ptr<NetworkFolderListener>(const fileops::FilePath& folder, const SignalPool& pool)>
        makeListener;
    TaskScheduler* tasks = nullptr;
  };

  HotFolderGenerator();
  explicit HotFolderGenerator(Stages stages);
  HotFolderGenerator(const HotFolderGenerator&) = delete;
  HotFolderGenerator& operator=(const HotFolderGenerator&) = delete;
  virtual ~HotFolderGenerator();

  void setTransferCallback(TransferCallback callback);
  // The folder as UTF-8 text.
  void startMonitoring(const std::string& folder);
  virtual void setFolder(const std::string& folder);
  virtual void start();
  void stop();

  void transferReadyFiles(bool newFiles);
  void setDeferred(bool deferred) { deferred_ = deferred; }
  bool isDeferred() const { return deferred_; }
  void requeue(FileList batch);
  // The first-time sync: the watched folder's listing is reported ready (and so offered) once the
  // readiness checks find its whole tree settled (AppFileEventGenerator::awaitWholeFolder). Nothing
  // before start or after stop.
  void offerFolderWhenReady();
  FileList pendingFiles() const;

  // The handler of signal 3.
  void onFilesReady(const FileList& files);

 private:
  struct Pipeline {
    SignalPool pool;
    std::shared_ptr<FileEventScheduler> scheduler;
    std::shared_ptr<AppFileEventGenerator> readiness;
    std::shared_ptr<FileMonitor> monitor;
    std::shared_ptr<NetworkFolderListener> listener;
  };

  void onNetworkConnected();
  void onNetworkDisconnected();
  // Takes the pipeline down; the callback stays.
  void stopPipeline();
  // Puts files in front of the pending ones, each path once.
  void putBack(const FileList& files);

  const Stages stages_;
  mutable std::mutex stageLock_;  // guards pipeline_, monitorStarted_ and folder_
  Pipeline pipeline_;
  bool monitorStarted_ = false;
  std::string folder_;
  std::mutex callbackLock_;  // guards callback_
  TransferCallback callback_;
  mutable std::mutex pendingLock_;  // guards pending_ and pendingNames_
  FileList pending_;
  std::unordered_set<std::u16string> pendingNames_;
  std::atomic<bool> deferred_{false};
  LoggerPtr log_;
};
