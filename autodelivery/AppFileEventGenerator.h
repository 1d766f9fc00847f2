#pragma once
// AppFileEventGenerator: the readiness checks of a watched upload folder. It takes the coalesced lists
// of FileEvent that arrive on signal 2 of the folder's pool and broadcasts, on signal 3, the paths that
// are ready to be uploaded: files that stopped growing and that no other program holds open, and new
// folders whose whole content is in the same state.
//
// Per list (handlePendingEvents maps the change codes, then filterEvents):
// - filtering: excluded names (ExclusionFileStat, read afresh per event) are dropped; an added or
//   changed path is kept once (exact, case-sensitive text); a removal takes out the earlier entries of
//   its path and is not kept itself.
// - nested entries: a folder that contains another entry of the list is dropped (its entries are
//   checked on their own). The list is sorted once and each entry's "path/" prefix looked up, so a
//   batch costs n log n comparisons and at most one status call per entry.
// - sorting: symbolic links and paths whose real path lies outside the watched root are dropped with a
//   debug line (nothing outside the folder is ever offered), anything that is not a regular file or
//   folder (a FIFO, a socket, a device) with the line "Not a regular file or folder, left out of the
//   transfer: "; the rest become folders and files, each with its size now (a folder's the sum over
//   its tree, links not followed). A folder's open test looks at the regular files below it, never
//   through a link.
// - one second later (a TaskScheduler task) each entry is checked: the size (and a file's modification
//   time) again, then the open test (isFileComplete), for a folder on every file below it. Same size
//   and time and free: ready. Either changed: "File size still growing..." and dropped (its further
//   changes bring it back). Held open: retried
//   once, file-detection-retry seconds later; still held then: "Will not transfer" and dropped (the
//   writer's close comes back as a change event and so as a new check).
// - a retry pending for a path that a newer batch has taken up (at its sorting) is dropped, so one
//   close of a file gives one broadcast of it.
// - with the monitor's FileActivity (watchActivity): a file the monitor heard created or modified
//   after its last close-after-write counts as held open, whoever writes it, in every open test (a
//   folder's files included); so does an uncertain one (changes were lost: "File may still be written
//   (changes were lost): "), until the retry finds its size and time unchanged since the check, which
//   settles it; a file created and never written since settles the same way (a hard link made into
//   the folder has no close to wait for), so a writer that holds a new file empty is waited for up to
//   the retry. A file found ready is broadcast only when its state (FileActivity::claimOffer) was
//   not broadcast before ("Offered already, unchanged since: "), so a write and its close that fell
//   into two lists, or a file the first-time sync took, are offered once.
// - a folder found ready is broadcast as its listing (FolderListing): its regular files (each
//   claimed as above), and its folders that hold nothing; each link, FIFO, socket or device below it
//   is left out with "Not a regular file or folder, left out of the transfer: ". So a transfer is
//   never given a folder that holds anything to walk.
// - what a check finds ready is broadcast as one list on signal 3 (dropped when no one listens).
//
// A whole folder (the first-time sync of a watched folder, the root included): awaitWholeFolder
// broadcasts the folder's listing on signal 3 (as for a folder above: the files not offered before,
// the empty folders; nothing when that is empty: "Nothing left for the first-time sync, ...") once its
// tree size held for one second and no file below it is held open ("Folder is ready for its
// first-time sync: "), and checks it again every second until then ("Folder still being written, its
// first-time sync waits: "). A file that its own events offered before the sync is not in the sync,
// and one the sync took is not offered again by its events until its next write-then-close. stop()
// ends the waiting.
//
// Lifetime: the scheduled checks reach the generator through a shared guard (a lock around an "alive"
// flag) and run under its lock; release() clears the flag and waits for a check that runs. The
// destructor releases, and every class that overrides isFileComplete (or any other step a check
// calls) must call release() first in its own destructor, so that no check reaches a half-destroyed
// object. stop() only ends the arrivals: checks already scheduled still run.
//
// Threads: lists arrive on the signal's workers, checks run on the scheduler's task threads; checks of
// one generator are serialised by the guard's lock. Path separator: "/" unless the caller gives another.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "autodelivery/BroadcastSignalPool.h"
#include "autodelivery/FileEvent.h"
#include "common/FilePath.h"
#include "logging/Logger.h"

class FileActivity;
class TaskScheduler;

class AppFileEventGenerator {
 public:
  struct SizedFile {
    fileops::FilePath path;
    std::uint64_t size = 0;
    std::int64_t changed = 0;  // a file's modification time (ns); 0 for a folder
  };
  using PathList = std::vector<fileops::FilePath>;
  using SizedFileList = std::vector<SizedFile>;

  AppFileEventGenerator(std::shared_ptr<ts::ptl::BroadcastSignalPool> signalPool, TaskScheduler& tasks,
                        fileops::FilePath watchedRoot, char16_t separator = u'/');
  AppFileEventGenerator(const AppFileEventGenerator&) = delete;
  AppFileEventGenerator& operator=(const AppFileEventGenerator&) = delete;
  virtual ~AppFileEventGenerator();

  // What the folder's monitor hears, asked by every check; set before start. None: the open test
  // alone.
  void watchActivity(std::shared_ptr<FileActivity> activity) { activity_ = std::move(activity); }
  // Connects handlePendingEvents under signal 2.
  void start();
  // Removes signal 2 (returning once its queued deliveries have run) and ends a whole-folder wait.
  virtual void stop();
  // See the whole-folder rule above.
  void awaitWholeFolder(const fileops::FilePath& folder);

  virtual void fireReadySignal();
  // Maps the lists' codes to kinds and hands them to filterEvents.
  virtual void handlePendingEvents(const FileEventList& events) = 0;
  virtual void removeNestedEvents(FileEventList& events);
  // 1 when b lies inside the existing folder a, 2 when a lies inside the existing folder b, else 0.
  virtual std::int32_t comparePaths(const fileops::FilePath& a, const fileops::FilePath& b);
  virtual void filterEvents(const FileEventList& events);
  virtual void populateReadyEvents(FileEventList events);
  virtual void splitFilesAndFolders(const FileEventList& events);
  virtual void scheduleReadyCheck(const SizedFileList& files, const SizedFileList& folders);
  // The entries as the check found them (size and time), for the retry.
  virtual void scheduleRetry(const SizedFileList& entries);
  // Whether no other program holds the file open (false for a missing file).
  virtual bool isFileComplete(const fileops::FilePath& path) = 0;
  virtual std::uint64_t getFileSize(const fileops::FilePath& path);
  virtual bool isFolder(const fileops::FilePath& path);

 protected:
  // Ends the reach of every scheduled check (idempotent); see the lifetime rule above.
  void release();

  void checkReadyFiles(const SizedFileList& files, const SizedFileList& folders);
  void checkWholeFolder(const SizedFile& folder);
  void retryCompleteCheck(const PathList& paths, std::uint64_t retry);
  void fireIfReady();

 private:
  struct Guard {
    std::mutex lock;
    bool alive = true;
    AppFileEventGenerator* self = nullptr;
  };
  // Runs `step` on the generator when it is still alive, under the guard's lock.
  template <typename Step> static void reach(const std::shared_ptr<Guard>& guard, const Step& step);

  bool isInsideRoot(const fileops::FilePath& path);
  // The open test with what the monitor heard: no writer heard, and isFileComplete.
  bool isFileFree(const fileops::FilePath& path);
  // Whether every file below the folder passes the open test; the first that fails is logged.
  bool isFolderComplete(const fileops::FilePath& folder);
  // Takes the path up in a new batch: a retry still pending for it is stale from now on.
  void takeUp(const fileops::FilePath& path);
  // `file`: a file, whose state is claimed first; a folder: its listing (takeListing).
  void appendReady(const fileops::FilePath& path, bool file);
  // Whether the file's state was not offered before (claimed now); logged when it was.
  bool claim(const fileops::FilePath& file);
  // The folder's listing (FolderListing) as ready entries: its files whose state is claimed now, its
  // empty folders; each entry left out logged.
  PathList takeListing(const fileops::FilePath& folder);

  PathList ready_;
  const std::shared_ptr<ts::ptl::BroadcastSignalPool> signalPool_;
  TaskScheduler& tasks_;
  const fileops::FilePath root_;
  const char16_t separator_;
  LoggerPtr log_;
  std::mutex readyLock_;  // guards ready_ and retries_
  // The retry that owns each path with a retry pending, and the path's size and time at its check.
  struct Retry {
    std::uint64_t id = 0;
    std::uint64_t size = 0;
    std::int64_t changed = 0;
  };
  std::map<std::u16string, Retry> retries_;
  std::uint64_t lastRetry_ = 0;
  std::atomic<bool> stopped_{false};
  std::shared_ptr<FileActivity> activity_;
  const std::shared_ptr<Guard> guard_;
};
