/*
 * Watches a folder tree by placing an inotify watch on each folder and turning the kernel's
 * records into changes named relative to the root. open() comes first: it makes the descriptor,
 * then watches the root and the folders below it. read() waits for records or the exit key, and
 * parse() translates them, adding and dropping watches as folders come and go. When records were
 * lost, a walk over the tree reports what changed since the last read that emptied the queue. The
 * map from watch descriptor to folder name ties these steps together.
 */
#include "platform/DirWatcher.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr std::size_t kBufferSize = 65536;
// The longest record the kernel writes: its header and a name of NAME_MAX bytes with its terminator,
// padded to the header's size. A read that leaves at least this much room took everything queued.
constexpr std::size_t kLongestRecord = sizeof(inotify_event) + ((NAME_MAX + 1 + 15) / 16) * 16;
// How long a move's old name waits for its new name.
constexpr int kMovePairWaitMs = 10;

// The two SELF events matter for the root alone; parse() skips them for other folders.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                     IN_EXCL_UNLINK;

std::int64_t nanoseconds(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

std::string joinName(const std::string& folder, const char* name, std::size_t length) {
  std::string joined;
  joined.reserve(folder.size() + 1 + length);
  joined = folder;
  if (!joined.empty()) joined += '/';
  joined.append(name, length);
  return joined;
}

// The slash test keeps siblings apart: "docs2/x" starts with "docs" but has '2' at position 4, so
// it is not inside.
bool inside(const std::string& name, const std::string& folder) {
  return name.size() > folder.size() && name.compare(0, folder.size(), folder) == 0 && name[folder.size()] == '/';
}

}  // namespace

// What one read found besides its records.
struct DirWatcher::Batch {
  // Set by the kernel's overflow record, and also when a new folder could not be watched, so that
  // a scan makes up for it.
  bool overflow = false;
  bool rootLost = false;
  int rootError = 0;
  int watchError = 0;
  // The last record was a move's old name, so its new name may still be on the way.
  bool endsWithMoveFrom = false;
};

DirWatcher::DirWatcher() : DirWatcher(Options()) {}

DirWatcher::DirWatcher(Options options) : options_(std::move(options)), buffer_(new char[kBufferSize]) {}

DirWatcher::~DirWatcher() { close(); }

DirWatcher::OpenResult DirWatcher::open(const std::string& root) {
  close();
  OpenResult result;
  descriptor_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (descriptor_ < 0) {
    result.failure = OpenResult::instance;
    result.error = errno;
    return result;
  }
  root_ = root;
  // Taken before any watch exists, so a scan after an early overflow also covers changes made
  // while the tree was being walked.
  lastCompletedNs_ = fileTimeNowNs();
  if (const int error = watchFolder("")) {
    close();
    result.failure = OpenResult::root;
    result.error = error;
    return result;
  }
  // The root is the only entry at this point, so the first one is its watch.
  rootWatch_ = folders_.begin()->first;
  walk("", false, [&](const std::string& name, bool folder, std::int64_t) {
    if (!folder) return;
    const int error = watchFolder(name);
    // A folder that vanished during the walk is no error. Of the other failures the first is kept,
    // and the open still succeeds.
    if (error && error != ENOENT && error != ENOTDIR && !result.watchError) result.watchError = error;
  });
  return result;
}

void DirWatcher::close() {
  // Closing the inotify descriptor ends all its watches, so none is removed singly.
  if (descriptor_ >= 0) ::close(descriptor_);
  descriptor_ = -1;
  rootWatch_ = -1;
  folders_.clear();
}

// Appends to the caller's list and blocks until there is a change, an exit signal or a failure.
// Records that yield no change, such as those of a watch already dropped, lead to another wait.
DirWatcher::ReadResult DirWatcher::read(std::vector<DirChange>& changes) {
  const std::size_t first = changes.size();
  for (;;) {
    if (descriptor_ < 0) return {Outcome::failed, EBADF, 0};
    pollfd waits[2] = {{exitKey_.fd(), POLLIN, 0}, {descriptor_, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return {Outcome::failed, errno, 0};
    }
    // Tested before the records, so an exit signal wins even when changes are queued.
    if (waits[0].revents) return {Outcome::exit, 0, 0};
    if (waits[1].revents & (POLLERR | POLLNVAL)) return {Outcome::failed, EBADF, 0};
    if (!(waits[1].revents & POLLIN)) continue;

    // Read before the records are taken, so a change that comes after the read cannot carry an
    // earlier time, apart from the clock's tick.
    const std::int64_t before = fileTimeNowNs();
    Batch batch;
    long got = readOnce(changes, batch);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return {Outcome::failed, errno, 0};
    }
    // With a 16-byte header and a NAME_MAX of 255 the longest record is 16 + 256 = 272 bytes, so a
    // read of up to 65264 bytes has emptied the queue.
    bool drained = static_cast<std::size_t>(got) <= kBufferSize - kLongestRecord;
    if (batch.endsWithMoveFrom && !batch.rootLost) {
      // The new name is queued right after the old one, unless the move left the tree.
      pollfd pair{descriptor_, POLLIN, 0};
      // When the first read left records behind, the next one is already queued and no wait is
      // needed.
      if (::poll(&pair, 1, drained ? kMovePairWaitMs : 0) > 0 && (pair.revents & POLLIN)) {
        got = readOnce(changes, batch);
        if (got < 0 && errno != EAGAIN && errno != EINTR) return {Outcome::failed, errno, batch.watchError};
        drained = got < 0 || static_cast<std::size_t>(got) <= kBufferSize - kLongestRecord;
      }
    }
    if (batch.rootLost) return {Outcome::failed, batch.rootError, batch.watchError};
    if (batch.overflow) {
      // The marker goes in ahead of the entries the scan finds.
      changes.push_back(DirChange{std::string(), kOverflow});
      const int error = scanChangedSince(lastCompletedNs_, changes);
      if (error && !batch.watchError) batch.watchError = error;
    }
    // Moves forward only when the queue was emptied; otherwise a later scan could miss changes
    // whose records were still queued and then lost.
    if (drained) lastCompletedNs_ = before;
    if (changes.size() > first) return {Outcome::changes, 0, batch.watchError};
  }
}

long DirWatcher::readOnce(std::vector<DirChange>& changes, Batch& batch) {
  // A replacement reader must set errno on failure as the system call does, because read() decides
  // by it.
  const long got = options_.read ? options_.read(descriptor_, buffer_.get(), kBufferSize)
                                 : ::read(descriptor_, buffer_.get(), kBufferSize);
  if (got > 0) parse(buffer_.get(), static_cast<std::size_t>(got), changes, batch);
  return got;
}

void DirWatcher::parse(const char* data, std::size_t length, std::vector<DirChange>& changes, Batch& batch) {
  batch.endsWithMoveFrom = false;
  for (std::size_t at = 0; at + sizeof(inotify_event) <= length;) {
    inotify_event record;
    std::memcpy(&record, data + at, sizeof record);
    const char* nameField = data + at + sizeof record;
    // The loop condition guarantees room for the header, so this subtraction cannot wrap.
    if (record.len > length - at - sizeof record) break;  // cut short: nothing usable follows
    at += sizeof record + record.len;
    batch.endsWithMoveFrom = false;

    // This record carries watch descriptor -1, so it has to be handled before the lookup, which
    // would discard it.
    if (record.mask & IN_Q_OVERFLOW) {
      batch.overflow = true;
      continue;
    }
    const auto folder = folders_.find(record.wd);
    if (folder == folders_.end()) continue;  // a watch already given up (a folder moved out)
    if (record.wd == rootWatch_ && (record.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED))) {
      // The first reason is kept: an unmount is followed by IN_IGNORED, which would otherwise turn
      // ENODEV into ENOENT.
      if (!batch.rootLost) batch.rootError = (record.mask & IN_UNMOUNT) ? ENODEV : ENOENT;
      batch.rootLost = true;
      continue;
    }
    // The kernel's last record for a watch; its descriptor is no longer valid.
    if (record.mask & IN_IGNORED) {
      folders_.erase(folder);
      continue;
    }
    // A folder's own removal or move is reported by its parent.
    if (record.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) continue;

    // The name field is padded with null bytes, so its length is measured rather than taken from
    // the record.
    const std::string name = joinName(folder->second, nameField, ::strnlen(nameField, record.len));
    const bool isFolder = record.mask & IN_ISDIR;
    if (record.mask & IN_CREATE) {
      changes.push_back(DirChange{name, kAdded});
      // Entries made in the new folder before its watch existed send no record, so they are looked
      // up by walking it.
      if (isFolder) watchTree(name, changes, batch);
    } else if (record.mask & IN_DELETE) {
      changes.push_back(DirChange{name, kRemoved});
    } else if (record.mask & (IN_MODIFY | IN_CLOSE_WRITE)) {
      changes.push_back(DirChange{name, kModified, (record.mask & IN_CLOSE_WRITE) != 0});
    } else if (record.mask & IN_MOVED_FROM) {
      changes.push_back(DirChange{name, kOldName});
      // A folder moved within the tree is dropped under its old name here and watched again when
      // its new name arrives; one moved out stays dropped.
      if (isFolder) forgetTree(name);
      batch.endsWithMoveFrom = true;
    } else if (record.mask & IN_MOVED_TO) {
      changes.push_back(DirChange{name, kNewName});
      if (isFolder) watchTree(name, changes, batch);
    }
  }
}

// Watches first and lists afterwards, so an entry created in between is not missed. It may be
// reported twice, once by the walk and once by its own record.
void DirWatcher::watchTree(const std::string& name, std::vector<DirChange>& changes, Batch& batch) {
  auto noteFailure = [&](int error) {
    // A folder that is already gone again (or was replaced by a file or a link) has nothing to watch.
    if (!error || error == ENOENT || error == ENOTDIR) return;
    if (!batch.watchError) batch.watchError = error;
    // Makes read() scan the tree, which tries the watch again.
    batch.overflow = true;
  };
  const int error = watchFolder(name);
  noteFailure(error);
  if (error) return;
  walk(name, false, [&](const std::string& entry, bool folder, std::int64_t) {
    changes.push_back(DirChange{entry, kAdded, false, true});
    if (folder) noteFailure(watchFolder(entry));
  });
}

void DirWatcher::forgetTree(const std::string& name) {
  for (auto at = folders_.begin(); at != folders_.end();) {
    if (at->first != rootWatch_ && (at->second == name || inside(at->second, name))) {
      ::inotify_rm_watch(descriptor_, at->first);
      at = folders_.erase(at);
    } else {
      ++at;
    }
  }
}

// Reports entries that exist now and changed since the given time, less the slack. Removed entries
// cannot be found this way. Each folder is watched again, as folders created while records were
// lost have no watch yet.
int DirWatcher::scanChangedSince(std::int64_t sinceNs, std::vector<DirChange>& changes) {
  const std::int64_t since = sinceNs - static_cast<std::int64_t>(options_.timestampSlack.count());
  int watchError = 0;
  walk("", true, [&](const std::string& name, bool folder, std::int64_t changedNs) {
    if (changedNs >= since) changes.push_back(DirChange{name, kAdded, false, true});
    if (!folder) return;
    const int error = watchFolder(name);
    if (error && error != ENOENT && error != ENOTDIR && !watchError) watchError = error;
  });
  return watchError;
}

// File times come from the kernel's coarse clock; reading the same clock keeps "changed after this
// read" exact up to the clock's tick.
std::int64_t DirWatcher::fileTimeNowNs() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void DirWatcher::scan(std::vector<DirChange>& changes) {
  walk("", false, [&](const std::string& name, bool, std::int64_t) { changes.push_back(DirChange{name, kAdded, false, true}); });
}

bool DirWatcher::waitForExit(std::chrono::milliseconds delay) {
  const auto end = std::chrono::steady_clock::now() + delay;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd wait{exitKey_.fd(), POLLIN, 0};
    // poll takes a negative timeout as endless, so an overrun is clamped to 0. After an
    // interruption the remaining time is worked out afresh from the fixed end.
    const int ready = ::poll(&wait, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready > 0) return true;
    if (ready == 0 && left.count() <= 0) return false;
    if (ready < 0 && errno != EINTR) return exitKey_.signalled();
  }
}

int DirWatcher::watchFolder(const std::string& name) {
  // The root is the folder the caller named, link or not; below it no link is followed, at any
  // component: a folder of the name replaced by a link since is not watched through it. The watch
  // goes on the folder that was opened, through its descriptor's name in /proc.
  const int folder = openFolder(name, O_PATH);
  if (folder < 0) return errno;
  const std::string opened = "/proc/self/fd/" + std::to_string(folder);
  // The /proc name is itself a link, so the flag against following links must be taken out here.
  const int watch = ::inotify_add_watch(descriptor_, opened.c_str(), kWatchMask & ~IN_DONT_FOLLOW);
  // Saved at once, since close may change errno.
  const int error = errno;
  ::close(folder);
  if (watch < 0) return error;
  // inotify returns the same descriptor for a folder already watched, so this also refreshes its
  // name.
  folders_[watch] = name;
  return 0;
}

// Opens one component at a time, each relative to the one before. For "a/b" the root and "a" are
// opened only to pass through, and "b" gets the requested flags. The caller closes the result; on
// failure it is negative and errno is set.
int DirWatcher::openFolder(const std::string& name, int flags) const {
  const int last = O_DIRECTORY | O_CLOEXEC | flags;
  const int through = O_PATH | O_DIRECTORY | O_CLOEXEC;
  int at = ::open(root_.c_str(), name.empty() ? last : through);
  for (std::size_t begin = 0; at >= 0 && begin < name.size();) {
    std::size_t end = name.find('/', begin);
    if (end == std::string::npos) end = name.size();
    const std::string component = name.substr(begin, end - begin);
    begin = end + 1;
    const int next = ::openat(at, component.c_str(), (end == name.size() ? last : through) | O_NOFOLLOW);
    const int error = errno;
    ::close(at);
    at = next;
    // A link where a folder was is not a folder to go through.
    errno = error == ELOOP ? ENOTDIR : error;
  }
  return at;
}

// Uses a list of pending folders instead of recursion. Each folder is passed to the visitor before
// it is listed, which lets a visitor place a watch first. Links are reported but not entered.
void DirWatcher::walk(const std::string& top, bool withTimes, const Visitor& visit) {
  std::vector<std::string> pending{top};
  while (!pending.empty()) {
    const std::string folder = std::move(pending.back());
    pending.pop_back();
    const int opened = openFolder(folder, O_RDONLY);
    DIR* listing = opened < 0 ? nullptr : ::fdopendir(opened);
    if (!listing) {  // gone meanwhile, replaced by a link, or unreadable
      // On success the listing owns the descriptor and closedir closes it; only a failed fdopendir
      // leaves it to be closed here.
      if (opened >= 0) ::close(opened);
      continue;
    }
    const int at = ::dirfd(listing);
    while (const dirent* entry = ::readdir(listing)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      bool isFolder = entry->d_type == DT_DIR;
      std::int64_t changedNs = 0;
      // Some file systems do not give the entry type, so it is then taken from the status.
      if (withTimes || entry->d_type == DT_UNKNOWN) {
        struct stat status;
        if (::fstatat(at, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        isFolder = S_ISDIR(status.st_mode);
        // The status change time also reveals a file whose modification time was set back.
        changedNs = std::max(nanoseconds(status.st_mtim), nanoseconds(status.st_ctim));
      }
      const std::string name = joinName(folder, entry->d_name, std::strlen(entry->d_name));
      visit(name, isFolder, changedNs);
      if (isFolder) pending.push_back(name);
    }
    ::closedir(listing);
  }
}

}  // namespace platform
