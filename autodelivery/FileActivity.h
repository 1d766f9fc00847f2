#pragma once
// FileActivity: what the folder change monitor has heard of each file of a watched upload folder, as
// it hears it (before its list goes on to be coalesced), for the readiness checks.
//
// - Being written: a modification heard after the file's last close-after-write (or with none heard
//   yet) means a writer still has it; the next close-after-write ends that. This holds whoever the
//   writer is, also where the open test cannot see it (another user's process, seen by an
//   unprivileged one). A writer that was already idle when the monitor started is not heard.
// - The state: each close-after-write, creation and move into a path begins a new state of the file;
//   claimOffer(path) is true once per state, so a file whose write and close fell into two lists (and
//   so two checks) is offered once, and every later write-then-close again.
// - A removal or move away forgets the path and everything below it. A list that says changes were
//   lost (the kernel's queue overflowed) forgets every writing mark, since their closes may be among
//   the lost: the open test and the size check are what remain for those files.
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
  enum class Change { modified, closedAfterWrite, appeared, gone, lost };

  // `path` as the monitor's events name it; ignored for `lost`.
  void note(const std::u16string& path, Change change);

  bool isBeingWritten(const std::u16string& path) const;
  // True when the file's current state has not been claimed before (or the path is unknown).
  bool claimOffer(const std::u16string& path);

 private:
  struct Entry {
    bool writing = false;
    std::uint64_t state = 1;
    std::uint64_t offered = 0;
  };
  void forgetTree(const std::u16string& path);

  mutable std::mutex lock_;
  std::map<std::u16string, Entry> entries_;
};
