/*
 * Watches one folder on a thread of its own and broadcasts its changes as lists of file events on
 * the signal pool. The public calls and the destructor hold lifecycle_, so one caller at a time
 * starts or joins the thread, which itself never takes that lock. startMonitoring opens the
 * watcher, runFileMonitor reads from it, and watchAgain reopens the folder after a failed read.
 * stopThread keeps the folder and a time, from which a resume of the same folder reports what was
 * missed.
 */
#include "autodelivery/WinFolderEventMonitor.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "autodelivery/BroadcastSignalPool.h"
#include "autodelivery/FileActivity.h"
#include "autodelivery/FileEvent.h"
#include "logging/LogText.h"
#include "logging/Logger.h"

using platform::DirWatcher;

namespace {

// Appends what a folder watched again holds: the entries changed since `sinceNs`, or all of them for
// 0. Returns the errno of a folder that got no watch, else 0.
int collectSince(DirWatcher& watcher, std::int64_t sinceNs, std::vector<platform::DirChange>& found) {
  if (sinceNs) return watcher.scanChangedSince(sinceNs, found);
  watcher.scan(found);
  return 0;
}

}  // namespace

WinFolderEventMonitor::WinFolderEventMonitor(std::shared_ptr<ts::ptl::BroadcastSignalPool> signalPool)
    : WinFolderEventMonitor(std::move(signalPool), Options()) {}

WinFolderEventMonitor::WinFolderEventMonitor(std::shared_ptr<ts::ptl::BroadcastSignalPool> signalPool, Options options)
    : FileMonitor(std::move(signalPool)), options_(std::move(options)) {}

WinFolderEventMonitor::~WinFolderEventMonitor() {
  std::lock_guard<std::mutex> lock(lifecycle_);
  stopThread();
}

bool WinFolderEventMonitor::start(const std::string& folder) {
  std::lock_guard<std::mutex> lock(lifecycle_);
  log_->info("Starting file monitor for folder: ", logger::escaped(folder));
  if (running_) {
    if (folder == folderText_) {
      log_->debug("File monitor already running for folder: ", logger::escaped(folder));
      return true;
    }
    stopThread();
  }
  // Set after stopThread, which clears folder_, and before the thread starts, since publishEvents
  // joins each name to it.
  folder_ = fileops::FilePath(folder);
  return startMonitoring(folder, std::nullopt);
}

bool WinFolderEventMonitor::resume(const std::string& folder) {
  std::lock_guard<std::mutex> lock(lifecycle_);
  if (running_ && folder == folderText_) {
    log_->debug("File monitor already running for folder: ", logger::escaped(folder));
    return true;
  }
  std::optional<std::int64_t> since;
  // Only the folder stopped last has a time to resume from; any other is started as start() would
  // do it. A stored time of 0 still counts as a time and asks for a full scan.
  if (!stoppedFolder_.empty() && folder == stoppedFolder_) since = stoppedSinceNs_;
  log_->info(since ? "Resuming file monitor for folder: " : "Starting file monitor for folder: ",
             logger::escaped(folder));
  stopThread();
  folder_ = fileops::FilePath(folder);
  return startMonitoring(folder, since);
}

void WinFolderEventMonitor::stop() {
  std::lock_guard<std::mutex> lock(lifecycle_);
  log_->info("Stopping file monitor for folder: ", logger::escaped(folder_.getUtf8String()));
  stopThread();
}

bool WinFolderEventMonitor::startMonitoring(const std::string& folder, std::optional<std::int64_t> resumeSinceNs) {
  // A stop time serves one attempt: after this, even if the attempt fails, a later resume has no
  // time until a running monitor is stopped again.
  stoppedFolder_.clear();
  std::string failure;
  try {
    std::unique_ptr<DirWatcher> watcher;
    try {
      watcher = std::make_unique<DirWatcher>(options_.watcher);
    } catch (const std::system_error& e) {
      log_->error("CreateIoCompletionPort error : ", e.code().value());
      throw std::runtime_error("CreateIoCompletionPort error");
    }
    const auto opened = watcher->open(folder);
    if (!opened) {
      const std::string reason = logOpenFailure(opened);
      // A resumed folder may still be away, so its failed open is only logged and the thread goes
      // on trying. Without a resume time the failure is final and the caller gets false.
      if (!resumeSinceNs) throw std::runtime_error(reason);
    }
    if (opened.watchError) log_->error("Join IOCP ERROR : ", opened.watchError);
    std::vector<platform::DirChange> found;
    if (opened && resumeSinceNs) {
      // The scan runs before the thread exists, so nothing else is using the watcher.
      if (const int error = collectSince(*watcher, *resumeSinceNs, found)) log_->error("Join IOCP ERROR : ", error);
    }
    // The thread uses these members as soon as it runs, so they are set before it is created; with
    // running_ still false its loop would end at once.
    watcher_ = std::move(watcher);
    folderText_ = folder;
    running_ = true;
    watching_ = static_cast<bool>(opened);
    retrySinceNs_ = resumeSinceNs.value_or(0);
    // When the folder did not open, the thread begins in watchAgain, with the resume time, so the
    // later scan covers the same span as the one skipped here.
    thread_ = std::thread(&WinFolderEventMonitor::runFileMonitor, this, !opened, resumeSinceNs.value_or(0));
    publishEvents(found);
    return true;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  running_ = false;
  watcher_.reset();
  folderText_.clear();
  if (log_->is_enabled(logger::error))
    log_->error("Could not start event monitor for hot folder: ", logger::escaped(folder), ", error:", failure);
  return false;
}

// The returned text becomes the exception message in startMonitoring; watchAgain ignores it and
// needs only the log line.
std::string WinFolderEventMonitor::logOpenFailure(const DirWatcher::OpenResult& opened) {
  if (opened.failure == DirWatcher::OpenResult::instance) {
    log_->error("CreateIoCompletionPort error : ", opened.error);
    return "CreateIoCompletionPort error";
  }
  log_->error("CreateFile error : ", opened.error);
  return "cannot create handle for hotfolder directory";
}

void WinFolderEventMonitor::stopThread() {
  if (!running_) return;
  // The order matters: the flag ends both loops, requestExit ends a read or a retry wait, and only
  // after the join can the watcher be asked for its time and destroyed.
  running_ = false;
  watcher_->requestExit();
  if (thread_.joinable()) thread_.join();
  // What a resume reports: changes since the last read that emptied the queue, or, when the folder was
  // not being read, since whatever its retries were to report.
  stoppedFolder_ = folderText_;
  // For example, a stop during the retries after a failed read finds watching_ false and
  // retrySinceNs_ 0, so the next resume reports the whole folder.
  stoppedSinceNs_ = watching_ ? watcher_->lastCompletedReadNs() : retrySinceNs_;
  watcher_.reset();
  folder_.clear();
  folderText_.clear();
}

void WinFolderEventMonitor::runFileMonitor(bool watchFirst, std::int64_t sinceNs) {
  log_->trace("File monitor thread starts");
  std::vector<platform::DirChange> changes;
  if (watchFirst && !watchAgain(sinceNs)) running_ = false;
  while (running_) {
    try {
      changes.clear();
      const auto result = watcher_->read(changes);
      if (result.watchError) log_->error("Join IOCP ERROR : ", result.watchError);
      // Published before the outcome is looked at, so changes that came along with an exit or a
      // failure are still delivered.
      publishEvents(changes);
      if (result.outcome == DirWatcher::Outcome::exit) break;
      if (result.outcome == DirWatcher::Outcome::failed) {
        log_->error("ReadChange:", result.error);
        // The 0 asks for a scan of the whole folder once it is back. A false return means that a
        // stop was requested.
        if (!watchAgain(0)) break;
      }
    } catch (const std::exception& e) {
      // A failed round is logged and the loop reads on, so one exception does not end the
      // monitoring.
      log_->error("runFileMonitor error: ", e.what());
    }
  }
  log_->trace("WinFile Monitor IOCP thread is about to exit");
}

bool WinFolderEventMonitor::watchAgain(std::int64_t sinceNs) {
  // Both are stored before the first wait, so a stop during the retries finds the time that this
  // call was meant to report from.
  watching_ = false;
  retrySinceNs_ = sinceNs;
  watcher_->close();
  auto delay = options_.firstRetryDelay;
  while (running_) {
    log_->info("Read directory error. Watching the folder again in ", delay.count(),
               " ms: ", logger::escaped(folderText_));
    // Waits before each attempt, the first included, and gives up as soon as an exit is requested.
    if (watcher_->waitForExit(delay)) return false;
    // Doubles the wait up to the limit: a first delay of 100 ms and a limit of 500 ms give 100,
    // 200, 400, 500 and again 500 ms.
    delay = std::min(delay * 2, options_.longestRetryDelay);
    const auto opened = watcher_->open(folderText_);
    if (!opened) {
      logOpenFailure(opened);
      continue;
    }
    if (opened.watchError) log_->error("Join IOCP ERROR : ", opened.watchError);
    log_->info("Watching the folder again: ", logger::escaped(folderText_));
    watching_ = true;
    std::vector<platform::DirChange> found;
    if (const int error = collectSince(*watcher_, sinceNs, found)) log_->error("Join IOCP ERROR : ", error);
    publishEvents(found);
    return true;
  }
  return false;
}

namespace {

// `afterLoss`: the change follows a loss (code 0) in its list, so its own events may be among the lost.
FileActivity::Change activityOf(const platform::DirChange& change, bool afterLoss) {
  switch (change.code) {
    case DirWatcher::kAdded:
      if (!change.found) return FileActivity::Change::created;
      // After a loss in the same list, a found entry is unsure, as it may still be being written
      // without a report of it; without a loss it has merely appeared.
      return afterLoss ? FileActivity::Change::unsure : FileActivity::Change::appeared;
    case DirWatcher::kNewName:
      return FileActivity::Change::appeared;
    case DirWatcher::kRemoved:
    case DirWatcher::kOldName:
      return FileActivity::Change::gone;
    case DirWatcher::kModified:
      return change.closedAfterWrite ? FileActivity::Change::closedAfterWrite : FileActivity::Change::modified;
    default:
      // Code 0 and any unknown code count as a loss, which makes the found entries later in the
      // list unsure.
      return FileActivity::Change::lost;
  }
}

}  // namespace

void WinFolderEventMonitor::publishEvents(const std::vector<platform::DirChange>& changes) {
  if (changes.empty()) return;
  const bool trace = log_->is_enabled(logger::trace);
  FileEventList events;
  events.reserve(changes.size());
  bool afterLoss = false;
  for (const auto& change : changes) {
    if (trace) log_->trace("action: ", change.code, ", path: ", logger::escaped(change.name));
    // A change without a name, such as a loss, keeps the folder itself as its path.
    FileEvent event{folder_, change.code};
    if (!change.name.empty()) {
      // Joined by hand: a name may start with "\", which joining paths takes for a rooted path.
      std::u16string text = folder_.getWideString();
      // Adds a separator only where none is there: "/in" and "a.txt" give "/in/a.txt", while "/"
      // gives "/a.txt".
      if (!text.empty() && text.back() != u'/') text += u'/';
      event.path = fileops::FilePath(text + fileops::FilePath(change.name).getWideString());
    }
    const FileActivity::Change heard = activityOf(change, afterLoss);
    // Set after the change is classified and never reset within the list, so it affects only the
    // changes that follow.
    if (heard == FileActivity::Change::lost) afterLoss = true;
    // Noted before the broadcast, so a receiver that consults activity_ finds these changes in it,
    // and before the move below empties the event.
    activity_->note(event.path.getWideString(), heard);
    events.push_back(std::move(event));
  }
  signalPool_->broadcast(kChangeSignal, std::move(events));
}
