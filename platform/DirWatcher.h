#pragma once
// platform::DirWatcher: the changes below one folder, read from the kernel's directory notification
// (inotify), for the folder change monitor.
//
// open() creates the change descriptor and adds one watch per folder: the root (a link given as the
// root is followed: the caller named it), then every folder below it, found by a walk that never
// follows a link. Below the root no watch is added and no folder listed through a link, at any
// component of its name: a folder replaced by a link before its change was read is not entered
// through the link. So nothing outside the tree is watched or reported, and a folder moved out of
// the tree loses its watches at once.
//
// read() blocks until one read of the descriptor (up to 64 KiB, parsed by the length the read returns)
// gives changes, and appends them as one list in the kernel's order, each named relative to the root
// with "/" between components: 1 created, 2 removed, 3 modified or closed after writing (the two told
// apart by closedAfterWrite), 4 old name of a move, 5 new name of a move; a code 1 that a scan found
// (below) rather than a creation heard has `found` set. A folder that is created or moved in is watched at once and then
// scanned: what is already inside follows as code 1 (folders before their contents), so nothing
// created before its watch was in place goes unreported. A move whose new name did not arrive with its
// old name is waited for up to 10 ms, so that a rename inside the tree comes as one list.
//
// Nothing is lost silently. When the kernel's queue overflowed, or a folder that appeared could not be
// watched (the max_user_watches limit, no access), the list ends with one code-0 record (the name "",
// the root) and then, as code 1, every entry below the root whose modification or change time is not
// older than the last completed read, less `timestampSlack`. A completed read is one that emptied the
// queue: what changed before it was either in it or still queued, never dropped. The rescan also
// watches every folder that has no watch yet; its own failures are only reported in watchError.
//
// read() ends with `failed` when the root itself goes away (removed or moved: ENOENT; unmounted:
// ENODEV) or the descriptor fails (its errno); the records before that are still in the list. The
// caller then close()s and open()s again. requestExit() sets the exit key from any thread: a read in
// progress ends with `exit`, and so does every later read and waitForExit(), for good.
//
// Everything but requestExit() belongs to one thread. Failures are errno values, never exceptions;
// only the constructor throws (std::system_error when the exit key cannot be made).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/CancelHandle.h"

namespace platform {

// One change below the watched root.
struct DirChange {
  std::string name;        // relative to the root; "" for the root itself
  std::uint32_t code = 0;  // DirWatcher::kOverflow ... kNewName
  bool closedAfterWrite = false;  // code 3: a close after writing, not a modification
  bool found = false;             // code 1: found by a scan (a new folder's, a rescan), not heard created
};

class DirWatcher {
 public:
  static constexpr std::uint32_t kOverflow = 0;
  static constexpr std::uint32_t kAdded = 1;
  static constexpr std::uint32_t kRemoved = 2;
  static constexpr std::uint32_t kModified = 3;
  static constexpr std::uint32_t kOldName = 4;
  static constexpr std::uint32_t kNewName = 5;

  // Reads the change descriptor as read(2) does: bytes, or -1 with errno set.
  using ReadFunction = std::function<long(int fd, void* buffer, std::size_t size)>;

  struct Options {
    // read(2) when empty; tests put a queue overflow in its place.
    ReadFunction read;
    // How much older than the last completed read a change time may be and still count as changed
    // after an overflow: covers file systems whose times are coarse (2 s) or set by another clock.
    std::chrono::nanoseconds timestampSlack = std::chrono::seconds(2);
  };

  struct OpenResult {
    enum Failure { none, instance, root };
    Failure failure = none;
    int error = 0;       // errno of the failed step
    int watchError = 0;  // errno of the first folder below the root that got no watch (the rest did)
    explicit operator bool() const { return failure == none; }
  };

  enum class Outcome { changes, exit, failed };
  struct ReadResult {
    Outcome outcome = Outcome::changes;
    int error = 0;       // failed: errno
    int watchError = 0;  // errno of the first folder that appeared and got no watch, else 0
  };

  DirWatcher();
  explicit DirWatcher(Options options);
  ~DirWatcher();
  DirWatcher(const DirWatcher&) = delete;
  DirWatcher& operator=(const DirWatcher&) = delete;

  // Creates the change descriptor (closing an open one first) and watches `root` and every folder
  // below it. A failure closes the descriptor again.
  OpenResult open(const std::string& root);
  void close();
  bool isOpen() const { return descriptor_ >= 0; }

  // Appends the changes of one read to `changes`; see the contract above.
  ReadResult read(std::vector<DirChange>& changes);
  // Appends every entry below the root as code 1, folders before their contents.
  void scan(std::vector<DirChange>& changes);
  // Appends as code 1 every entry below the root whose modification or change time is not older than
  // `sinceNs` (fileTimeNowNs's clock) less `timestampSlack`, and watches every folder that has no
  // watch yet. Returns the errno of the first folder that could not be watched, else 0.
  int scanChangedSince(std::int64_t sinceNs, std::vector<DirChange>& changes);

  // Now on the clock that file times come from (the kernel's coarse real-time clock), in nanoseconds.
  static std::int64_t fileTimeNowNs();

  void requestExit() { exitKey_.signal(); }
  // Waits up to `delay` for the exit key; true when it is set.
  bool waitForExit(std::chrono::milliseconds delay);

  std::size_t watchCount() const { return folders_.size(); }
  // When the last read that emptied the queue began (fileTimeNowNs's clock; the open, before the
  // first): every change after it has been read or is still queued.
  std::int64_t lastCompletedReadNs() const { return lastCompletedNs_; }

 private:
  struct Batch;
  // An entry found by a walk: its name relative to the root, whether it is a folder (a link never
  // is), and, when asked for, the later of its modification and change times.
  using Visitor = std::function<void(const std::string& name, bool folder, std::int64_t changedNs)>;

  long readOnce(std::vector<DirChange>& changes, Batch& batch);
  void parse(const char* data, std::size_t length, std::vector<DirChange>& changes, Batch& batch);
  void watchTree(const std::string& name, std::vector<DirChange>& changes, Batch& batch);
  void forgetTree(const std::string& name);
  int watchFolder(const std::string& name);
  // Opens the folder `name` below the root (`flags`: O_PATH or O_RDONLY) without following a link at
  // any component below the root; -1 with errno (ENOTDIR for a link) when it cannot.
  int openFolder(const std::string& name, int flags) const;
  void walk(const std::string& top, bool withTimes, const Visitor& visit);

  Options options_;
  CancelHandle exitKey_;
  int descriptor_ = -1;
  int rootWatch_ = -1;
  std::string root_;
  std::unordered_map<int, std::string> folders_;  // watch -> folder name relative to the root
  std::unique_ptr<char[]> buffer_;
  std::int64_t lastCompletedNs_ = 0;  // CLOCK_REALTIME_COARSE before the last read that emptied the queue
};

}  // namespace platform
