#pragma once
// WinFolderEventMonitor: the folder change monitor on the platform's directory watcher
// (platform::DirWatcher), one monitor thread per monitor.
//
// Each read of changes becomes one list of FileEvent on signal 1: the folder joined with the changed
// name, and its code (1 added, 2 removed, 3 modified or closed after writing, 4 then 5 for a rename).
// A folder that appears is watched and what is already in it follows as code 1. No link below the
// folder is followed: nothing outside it is watched.
//
// No change is lost silently: after an overflow of the kernel's queue, or when a new folder cannot be
// watched ("Join IOCP ERROR : " with the errno), the list holds one code-0 event (the folder itself),
// then as code 1 every entry of the tree changed since the last completed read.
//
// Watching does not end on an error: when reading fails or the folder itself goes away ("ReadChange:"
// with the errno, 2 for a removed folder), the monitor thread tries the same folder again after 1 s,
// doubling the wait up to 60 s, until stop(); a folder that is back is watched, and everything in it
// is reported as code 1. stop() ends a wait at once.
//
// resume() after a stop of the same folder watches it again and reports, as code 1, every entry whose
// modification or change time is not older than the last read that had emptied the kernel's queue
// before the stop (less the watcher's timestamp slack): nothing that changed while the monitor was
// stopped is missed. A stop that came while the folder was being tried again has no such read: the
// resume reports what those tries were to report (everything, after a read error). A resumed folder
// that cannot be opened yet (a share not back) is not given up: resume returns true and the monitor
// thread tries it again as after a read error.
//
// start() while running on the same folder returns true at once; on another folder it stops first.
// A start that fails (no watcher: "CreateIoCompletionPort error : N"; the folder cannot be watched:
// "CreateFile error : N") writes "Could not start event monitor for hot folder: " with the folder and
// the reason, and leaves no thread. start() and stop() are serialised by one lock; the destructor
// stops the monitor.
//
// Each change is noted in the monitor's FileActivity before its list goes out: a code 1 heard as a
// creation as `created`, one that a scan found as `appeared` (as `unsure` after a code 0 in the same
// list: the rescan after a loss), a new name of a move as `appeared`, code 3 as `modified` or
// `closedAfterWrite`, codes 2 and 4 as `gone`, code 0 as `lost`.
//
// Log lines show the folder and the changed names with their control characters escaped: a name on
// disk is anyone's text and never starts a line of its own.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "autodelivery/FileMonitor.h"
#include "platform/DirWatcher.h"

class WinFolderEventMonitor : public FileMonitor {
 public:
  struct Options {
    // The waits before the folder is tried again: the first, doubled after each failed try up to the
    // longest.
    std::chrono::milliseconds firstRetryDelay{1000};
    std::chrono::milliseconds longestRetryDelay{60000};
    platform::DirWatcher::Options watcher;
  };

  explicit WinFolderEventMonitor(std::shared_ptr<ts::ptl::BroadcastSignalPool> signalPool);
  WinFolderEventMonitor(std::shared_ptr<ts::ptl::BroadcastSignalPool> signalPool, Options options);
  ~WinFolderEventMonitor() override;

  bool start(const std::string& folder) override;
  void stop() override;
  bool resume(const std::string& folder) override;
  bool isRunning() const { return running_.load(); }

 private:
  // `resumeSinceNs`: when set, a resume: report what changed since then (0: everything) and keep
  // trying a folder that cannot be opened yet.
  bool startMonitoring(const std::string& folder, std::optional<std::int64_t> resumeSinceNs);
  void stopThread();
  void runFileMonitor(bool watchFirst, std::int64_t sinceNs);
  // After a read error (or a resume that could not open the folder): waits and tries the folder again
  // until it is watched (true) or stop (false); then reports what changed since `sinceNs` (0:
  // everything).
  bool watchAgain(std::int64_t sinceNs);
  void publishEvents(const std::vector<platform::DirChange>& changes);
  // Logs the failed step of an open and returns the reason for the start-failure line.
  std::string logOpenFailure(const platform::DirWatcher::OpenResult& opened);

  const Options options_;
  std::mutex lifecycle_;  // start and stop
  std::thread thread_;
  std::unique_ptr<platform::DirWatcher> watcher_;
  std::string folderText_;  // the folder as given to start, for the monitor thread
  std::atomic<bool> running_{false};
  // The monitor thread's (read by stop after the join): the folder is open and read, not retried; and
  // while it is retried, from when the retry is to report.
  bool watching_ = false;
  std::int64_t retrySinceNs_ = 0;
  // The folder of the last stop and the time from which a resume reports; empty when none is due.
  std::string stoppedFolder_;
  std::int64_t stoppedSinceNs_ = 0;
};
