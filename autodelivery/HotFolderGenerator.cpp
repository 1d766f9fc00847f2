/*
 * Builds and takes down the stages of one folder's upload pipeline and holds ready files until a
 * transfer callback accepts them. start() connects its handlers to a new pool before a stage runs;
 * ready lists then reach onFilesReady(), which queues them and calls transferReadyFiles(). A batch
 * that is refused or requeued returns through putBack(). Methods that need a stage or the callback
 * copy it under its lock and call it after the release.
 */
#include "autodelivery/HotFolderGenerator.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "autodelivery/BroadcastSignalPool.h"
#include "autodelivery/FileEventScheduler.h"
#include "autodelivery/WinAppFileEventGenerator.h"
#include "autodelivery/WinFolderEventMonitor.h"
#include "autodelivery/WinNetworkFolderListener.h"
#include "config/IJsonConfig.h"
#include "logging/LogText.h"
#include "modules/TaskScheduler.h"
#include "modules/base/ServiceContainer.h"

HotFolderGenerator::HotFolderGenerator() : HotFolderGenerator(Stages()) {}

HotFolderGenerator::HotFolderGenerator(Stages stages)
    : stages_(std::move(stages)), log_(logger::get_logger("HotFolderGenerator")) {}

// An exception leaving a destructor would end the process, so a failed stop is only logged.
HotFolderGenerator::~HotFolderGenerator() {
  try {
    stop();
  } catch (const std::exception& e) {
    log_->error("Stopping the upload monitor failed: ", e.what());
  }
}

void HotFolderGenerator::setTransferCallback(TransferCallback callback) {
  std::lock_guard<std::mutex> lock(callbackLock_);
  callback_ = std::move(callback);
}

void HotFolderGenerator::startMonitoring(const std::string& folder) {
  setFolder(folder);
  start();
  std::lock_guard<std::mutex> lock(stageLock_);
  if (monitorStarted_) log_->debug("Started upload monitor successfully");
}

void HotFolderGenerator::setFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(stageLock_);
  folder_ = folder;
}

void HotFolderGenerator::start() {
  stopPipeline();
  Pipeline pipeline;
  pipeline.pool = std::make_shared<ts::ptl::BroadcastSignalPool>();
  // The handlers capture a bare this, so the signals must be removed before the object goes;
  // stopPipeline() does that first.
  pipeline.pool->connect(kReadySignal, [this](const FileList& files) { onFilesReady(files); });
  pipeline.pool->connect(NetworkFolderListener::kConnectedSignal, [this] { onNetworkConnected(); });
  pipeline.pool->connect(NetworkFolderListener::kDisconnectedSignal, [this] { onNetworkDisconnected(); });

  TaskScheduler& tasks = stages_.tasks ? *stages_.tasks : *ServiceContainer::resolve<TaskScheduler>();
  const std::uint32_t interval = ServiceContainer::resolve<IJsonConfig>()->getMinEventInterval();
  const std::string folder = [&] {
    std::lock_guard<std::mutex> lock(stageLock_);
    return folder_;
  }();
  const fileops::FilePath folderPath(folder);
  // The cap comes before the cast: a setting of 3000000000 becomes 2147483647 rather than a
  // negative number, which the scheduler would turn into 1 second.
  pipeline.scheduler = std::make_shared<FileEventScheduler>(
      static_cast<std::int32_t>(std::min<std::uint32_t>(interval, std::numeric_limits<std::int32_t>::max())),
      pipeline.pool, tasks);
  pipeline.readiness = std::make_shared<WinAppFileEventGenerator>(pipeline.pool, tasks, folderPath);
  pipeline.monitor = stages_.makeMonitor ? stages_.makeMonitor(pipeline.pool)
                                         : std::make_shared<WinFolderEventMonitor>(pipeline.pool);
  pipeline.readiness->watchActivity(pipeline.monitor->activity());
  pipeline.listener = stages_.makeListener ? stages_.makeListener(folderPath, pipeline.pool)
                                           : std::make_shared<WinNetworkFolderListener>(folderPath, pipeline.pool);
  {
    std::lock_guard<std::mutex> lock(stageLock_);
    // Stored before the stages start, so a network handler that runs early already finds the
    // monitor.
    pipeline_ = pipeline;
  }
  // The receiving stages start before the monitor, because the pool drops a broadcast on a number
  // that nothing has connected yet.
  pipeline.scheduler->start();
  pipeline.readiness->start();
  const bool started = pipeline.monitor->start(folder);
  {
    std::lock_guard<std::mutex> lock(stageLock_);
    monitorStarted_ = started;
  }
  pipeline.listener->listen();
}

void HotFolderGenerator::stop() {
  // The callback is dropped only afterwards, so ready lists still queued on signal 3 can be
  // offered while the pipeline goes down.
  stopPipeline();
  std::lock_guard<std::mutex> lock(callbackLock_);
  callback_ = nullptr;
}

void HotFolderGenerator::stopPipeline() {
  SignalPool pool;
  {
    std::lock_guard<std::mutex> lock(stageLock_);
    // Only the pointer is copied under the lock. remove() waits for the network handlers, which
    // take stageLock_ themselves, so holding it would deadlock.
    pool = pipeline_.pool;
  }
  if (pool) {
    // The handlers of this generator end first, so none of them reaches a stage being stopped.
    pool->remove(kReadySignal);
    pool->remove(NetworkFolderListener::kConnectedSignal);
    pool->remove(NetworkFolderListener::kDisconnectedSignal);
  }
  Pipeline pipeline;
  {
    std::lock_guard<std::mutex> lock(stageLock_);
    // The swap hands the stages to one caller; a second call, such as the destructor's after
    // stop(), finds empty pointers and skips them.
    std::swap(pipeline, pipeline_);
    monitorStarted_ = false;
  }
  if (pipeline.monitor) pipeline.monitor->stop();
  if (pipeline.readiness) pipeline.readiness->stop();
  if (pipeline.scheduler) pipeline.scheduler->stop();
  if (pipeline.listener) pipeline.listener->stop();
  pipeline.monitor.reset();
  pipeline.readiness.reset();
  pipeline.scheduler.reset();
  pipeline.listener.reset();
  if (pipeline.pool) pipeline.pool->clear();
}

void HotFolderGenerator::onFilesReady(const FileList& files) {
  log_->info("Detected ", files.size(), " new files for transfer.");
  if (log_->is_enabled(logger::debug))
    for (const auto& file : files) log_->debug("File: \"", logger::escaped(file.getUtf8String()), "\"");
  {
    std::lock_guard<std::mutex> lock(pendingLock_);
    // The insert fails for a path already queued: a, b followed by b, c leaves a, b, c.
    for (const auto& file : files)
      if (pendingNames_.insert(file.getWideString()).second) pending_.push_back(file);
  }
  transferReadyFiles(true);
}

void HotFolderGenerator::transferReadyFiles(bool newFiles) {
  TransferCallback callback;
  {
    std::lock_guard<std::mutex> lock(callbackLock_);
    // The copy lets the callback run without the lock, even if setTransferCallback() replaces it
    // meanwhile.
    callback = callback_;
  }
  if (!callback) {
    log_->info("Transfer callback is not set");
    return;
  }
  if (deferred_ && !newFiles) return;
  FileList batch;
  {
    std::lock_guard<std::mutex> lock(pendingLock_);
    // Swapping empties the queue in one step, so two offers at once cannot take the same queued
    // entry; files that arrive during the callback gather in the new list.
    batch.swap(pending_);
    // The names must go with the files, or a path reported again later would be turned away as a
    // duplicate.
    pendingNames_.clear();
  }
  if (batch.empty()) return;
  log_->info("Attempting to transfer ", batch.size(), " files.");
  if (callback(batch, newFiles)) return;
  putBack(batch);
  log_->info("Waiting for previous transfer to finish before transferring ", batch.size(), " files.");
}

void HotFolderGenerator::requeue(FileList batch) {
  if (batch.empty()) return;
  putBack(batch);
  log_->info("Transfer of ", batch.size(), " files did not complete. They are offered again with the next transfer.");
}

// Rebuilds list and name set together so that they keep matching. If a, b come back while b, c are
// pending, the result is a, b, c.
void HotFolderGenerator::putBack(const FileList& files) {
  std::lock_guard<std::mutex> lock(pendingLock_);
  FileList merged;
  merged.reserve(files.size() + pending_.size());
  std::unordered_set<std::u16string> names;
  for (const FileList* list : {&files, static_cast<const FileList*>(&pending_)})
    for (const auto& file : *list)
      if (names.insert(file.getWideString()).second) merged.push_back(file);
  pending_.swap(merged);
  pendingNames_.swap(names);
}

void HotFolderGenerator::offerFolderWhenReady() {
  std::shared_ptr<AppFileEventGenerator> readiness;
  std::string folder;
  {
    std::lock_guard<std::mutex> lock(stageLock_);
    readiness = pipeline_.readiness;
    folder = folder_;
  }
  // The pointer is null before start and after stop; the local share keeps the checks alive if the
  // pipeline is taken down during the call.
  if (readiness) readiness->awaitWholeFolder(fileops::FilePath(folder));
}

HotFolderGenerator::FileList HotFolderGenerator::pendingFiles() const {
  std::lock_guard<std::mutex> lock(pendingLock_);
  return pending_;
}

void HotFolderGenerator::onNetworkConnected() {
  std::shared_ptr<FileMonitor> monitor;
  std::string folder;
  {
    std::lock_guard<std::mutex> lock(stageLock_);
    monitor = pipeline_.monitor;
    folder = folder_;
  }
  if (!monitor) return;
  log_->trace("Network connected: re-starting file monitor");
  monitor->resume(folder);
}

void HotFolderGenerator::onNetworkDisconnected() {
  std::shared_ptr<FileMonitor> monitor;
  {
    std::lock_guard<std::mutex> lock(stageLock_);
    monitor = pipeline_.monitor;
  }
  if (!monitor) return;
  log_->trace("Network disconnected: stopping file monitor");
  // The stopped monitor stays in pipeline_, so onNetworkConnected() can resume the same object.
  monitor->stop();
}
