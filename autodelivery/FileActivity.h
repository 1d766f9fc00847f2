#pragma once
// FileActivity: what the folder change monitor has heard of each file of a watched upload folder, as
// it hears it (before its list goes on to be coalesced), for the readiness checks.
//
// - Being written: a creation or a modification heard after the file's last close-after-write (or
//   with none heard yet) means a writer still has it; the next close-after-write ends that. This
//   holds whoever the writer is, also where the open test cannot see it (another user's process, seen
//   by an unprivileged one), and also for a writer that creates a file and writes only later. A file
//   created and never written since (a hard link or a node made into the folder, which no close ever
//   follows) may settle as an uncertain one does. A writer that was already idle when the monitor
//   started is not heard.
// - Uncertain: a list that says changes were lost (the kernel's queue overflowed) turns every
//   "being written" mark into an uncertain one, since the closes may be among the lost; so does a file
//   that such a list's rescan names. An uncertain file counts as being written until its
//   close-after-write, a new creation or modification (being written again), or settle(path), which
//   the readiness checks call once its size and time stayed unchanged over their retry.
// - A move into the folder or a file found by a scan (a new folder's) begins a new state without a
//   mark: it is judged by its size and time (and the open test).
// - The state: each close-after-write, creation, move into a path and scan that names it begins a new
//   state of the file; claimOffer(path) is true once per state, so a file whose write and close fell
//   into two lists (and so two checks), or that the first-time sync took, is offered once, and every
//   later write-then-close again.
// - A removal or move away forgets the path and everything below it.
// - A path the monitor never named is unknown: never being written, and every claim of it succeeds
//   (a monitor that notes nothing changes no check).
//
// Thread-safe: the monitor thread notes, the readiness checks ask.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class FileActivity {
 public:
  // created: a creation heard; appeared: a move in, or an entry a scan found; unsure: an entry the
  // rescan after a loss found; lost: changes were lost (the path is ignored).
  enum class Change { modified, closedAfterWrite, created, appeared, unsure, gone, lost };

  void note(const std::u16string& path, Change change);

  // Being written (created or modified), or uncertain.
  bool isBeingWritten(const std::u16string& path) const;
  bool isUncertain(const std::u16string& path) const;
  // Uncertain, or created and not written since: what settle() may clear.
  bool maySettle(const std::u16string& path) const;
  // Such a file whose size and time held: no mark any more.
  void settle(const std::u16string& path);
  // True when the file's current state has not been claimed before (or the path is unknown).
  bool claimOffer(const std::u16string& path);

 private:
  enum class Mark { none, created, writing, uncertain };
  struct Entry {
    Mark mark = Mark::none;
    std::uint64_t state = 1;
    std::uint64_t offered = 0;
  };
  void forgetTree(const std::u16string& path);

  mutable std::mutex lock_;
  std::map<std::u16string, Entry> entries_;
};
