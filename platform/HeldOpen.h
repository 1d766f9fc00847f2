#pragma once
// Whether a file can be taken with no sharing at all: the test the readiness checks of a watched folder
// make before they hand a file on, so that a file still being written (or read by a scanner) waits.
//
// The file is opened O_RDONLY|O_NONBLOCK (never blocking on a lease-holder or a FIFO) and a write lease
// is asked for: the kernel grants it only when no other descriptor of any process has the file open.
// Granted: the lease is dropped at once and the file is free. EAGAIN: held. Where leases are refused
// (EINVAL on network and FUSE file systems, EACCES or EPERM on another owner's file without
// CAP_LEASE) the descriptor is closed and every /proc/<pid>/fd is searched for the same device and
// inode instead; descriptors of processes that cannot be read are not seen there (another user's,
// for a caller without privileges). So "free" only means no writer could be seen: the watched
// folder's checks add what their folder monitor heard of the file (autodelivery/FileActivity.h).
//
// A path that cannot be opened (missing, no access) counts as held: it cannot be shown to be complete.

#include <functional>
#include <string>

namespace platform {

// The lease step on an open descriptor: 0 when the lease was granted (and released again), else the
// errno. A parameter so that tests reach the /proc search.
using LeaseProbe = std::function<int(int fd)>;

// The real step: fcntl(F_SETLEASE, F_WRLCK), then F_UNLCK.
int probeWriteLease(int fd);

// True when some descriptor other than the probe's own has the file at `path` open, or when the file
// cannot be opened.
bool isHeldOpenByOthers(const std::string& path, const LeaseProbe& lease = probeWriteLease);

// The /proc search alone: whether any process has a descriptor on device `device`, inode `inode`.
bool isOpenInAnyProcess(unsigned long long device, unsigned long long inode);

}  // namespace platform
