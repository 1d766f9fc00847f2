/*
 * Grants or refuses an open by the access and deny modes of other opens of the same file, using
 * byte-range locks as marks. The access and flags are first turned into two sets of ranges, those
 * to mark and those to look for. Acquiring sets all marks, then runs the same check that can also
 * be called alone, and releases all four ranges if either step reports busy. The only state in the
 * process is the counter that spreads the probes; the marks themselves live in the kernel.
 */
#include "engine/platform/fs_share_lock.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>

#include "engine/platform/err_numbers.h"
#include "engine/platform/fs_flags.h"

namespace {

// The four ranges lie end to end from 2^62, each 2^20 bytes long, so the last still ends well
// inside a 64-bit off_t.
constexpr off_t kBase = off_t{1} << 62;
constexpr off_t kRangeLength = off_t{1} << 20;
// How many bytes of a range a write-only open tries before it gives up as busy.
constexpr int kProbes = 64;

enum range { reads, writes, denies_read, denies_write, range_count };

off_t range_start(range r) { return kBase + static_cast<off_t>(r) * kRangeLength; }

struct wanted {
  bool mark[range_count] = {};
  bool conflict_with[range_count] = {};
};

wanted wanted_for(int32_t access, int32_t flags) {
  wanted w;
  const bool reading = access == FS_O_RDONLY || access == FS_O_RDWR;
  const bool writing = access == FS_O_WRONLY || access == FS_O_RDWR;
  const bool deny_read = flags & FS_O_DENY_READ;
  const bool deny_write = flags & FS_O_DENY_WRITE;
  w.mark[reads] = reading;
  w.mark[writes] = writing;
  w.mark[denies_read] = deny_read;
  w.mark[denies_write] = deny_write;
  // Each access is paired with its denial, in both directions. A read-only open that denies
  // writing marks reads and denies_write, and looks in denies_read and writes.
  w.conflict_with[denies_read] = reading;
  w.conflict_with[denies_write] = writing;
  w.conflict_with[reads] = deny_read;
  w.conflict_with[writes] = deny_write;
  return w;
}

int set_lock(int fd, short type, off_t start, off_t length) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  return ::fcntl(fd, F_OFD_SETLK, &lock);
}

// 1 when another open holds a lock in the range, 0 when none does, -1 when locks do not work here.
int range_taken(int fd, range r) {
  struct flock lock = {};
  // Asking about an exclusive lock makes shared and exclusive marks alike show up. Locks held
  // through fd's own open file description do not conflict, so an open does not find its own
  // marks.
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = range_start(r);
  lock.l_len = kRangeLength;
  if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) return -1;
  return lock.l_type == F_UNLCK ? 0 : 1;
}

void release_all(int fd) { set_lock(fd, F_UNLCK, kBase, kRangeLength * range_count); }

// Where write-only opens start probing, spread so that they rarely meet.
std::atomic<uint32_t> next_probe{1};

// 0 marked, 1 busy, -1 locks do not work here.
int mark(int fd, range r, bool readable) {
  if (readable) {
    // Shared locks coexist, so readable opens can all mark this one byte without probing.
    if (set_lock(fd, F_RDLCK, range_start(r), 1) == 0) return 0;
    return errno == EAGAIN || errno == EACCES ? 1 : -1;
  }
  uint32_t probe = next_probe.fetch_add(7919, std::memory_order_relaxed);
  for (int i = 0; i < kProbes; ++i, probe += 7919) {
    // Gives offsets 1 to kRangeLength - 1, keeping clear of byte 0 where readable opens hold
    // shared locks. Probe value 1 gives offset 2; if that is taken, 7920 gives 7921.
    const off_t offset = 1 + static_cast<off_t>(probe % static_cast<uint32_t>(kRangeLength - 1));
    if (set_lock(fd, F_WRLCK, range_start(r) + offset, 1) == 0) return 0;
    if (errno != EAGAIN && errno != EACCES) return -1;
  }
  return 1;
}

}  // namespace

int32_t fs_share_check(int fd, int32_t access, int32_t flags) {
  const wanted w = wanted_for(access, flags);
  for (int r = 0; r < range_count; ++r) {
    // A result of -1 counts as no conflict, in line with granting the open where locks do not
    // work.
    if (w.conflict_with[r] && range_taken(fd, static_cast<range>(r)) == 1) return ERR_RT_BUSY_RESOURCE;
  }
  return 0;
}

int32_t fs_share_acquire(int fd, int32_t access, int32_t flags) {
  const wanted w = wanted_for(access, flags);
  const int status = ::fcntl(fd, F_GETFL);
  if (status < 0) return 0;
  // The descriptor's own mode picks the lock type, not access, since the kernel refuses a shared
  // lock on a descriptor not open for reading.
  const bool readable = (status & O_ACCMODE) != O_WRONLY;
  for (int r = 0; r < range_count; ++r) {
    if (!w.mark[r]) continue;
    const int marked = mark(fd, static_cast<range>(r), readable);
    if (marked < 0) {
      release_all(fd);
      return 0;  // no locks on this file system: share modes cannot be kept
    }
    if (marked > 0) {
      release_all(fd);
      return ERR_RT_BUSY_RESOURCE;
    }
  }
  if (fs_share_check(fd, access, flags) != 0) {
    release_all(fd);
    return ERR_RT_BUSY_RESOURCE;
  }
  return 0;
}
