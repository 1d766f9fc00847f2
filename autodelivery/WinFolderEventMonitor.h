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
// start() while running on the same folder returns true at once; on another folder it stops first.
// A start that fails (no watcher: "CreateIoCompletionPort error : N"; the folder cannot be watched:
// "CreateFile error : N") writes "Could not start event monitor for hot folder: " with the folder and
// the reason, and leaves no thread. start() and stop() are serialised by one lock; the destructor
// stops the monitor.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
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
  bool isRunning() const { return running_.load(); }

 private:
  bool startMonitoring(const std::string& folder);
  void stopThread();
  void runFileMonitor();
  // After a read error: waits and tries the folder again until it is watched (true) or stop (false).
  bool watchAgain();
  void publishEvents(const std::vector<platform::DirChange>& changes);
  // Logs the failed step of an open and returns the reason for the start-failure line.
  std::string logOpenFailure(const platform::DirWatcher::OpenResult& opened);

  const Options options_;
  std::mutex lifecycle_;  // start and stop
  std::thread thread_;
  std::unique_ptr<platform::DirWatcher> watcher_;
  std::string folderText_;  // the folder as given to start, for the monitor thread
  std::atomic<bool> running_{false};
};
