/*
 * Keeps one entry per path: a mark for a possible writer, and two counters that tell whether the
 * current state was offered. note() moves marks and counters as changes are heard, settle() clears
 * a mark, and claimOffer() brings the offered counter up to the state.
 */
#include "autodelivery/FileActivity.h"

void FileActivity::note(const std::u16string& path, Change change) {
  std::lock_guard<std::mutex> guard(lock_);
  switch (change) {
    case Change::modified:
      // Only the mark changes here; a file already claimed cannot be claimed again until its close
      // raises the state.
      entries_[path].mark = Mark::writing;
      return;
    case Change::created:
    case Change::closedAfterWrite:
    case Change::appeared:
    case Change::unsure: {
      Entry& entry = entries_[path];
      entry.mark = change == Change::created  ? Mark::created
                   : change == Change::unsure ? Mark::uncertain
                                              : Mark::none;
      // A path first named here goes from state 1 to 2 with offered at 0; a claim sets offered to
      // 2, and the next close makes the state 3, which can be claimed again.
      ++entry.state;
      return;
    }
    case Change::gone:
      forgetTree(path);
      return;
    case Change::lost:
      for (auto& [name, entry] : entries_)
        if (entry.mark == Mark::writing || entry.mark == Mark::created) entry.mark = Mark::uncertain;
      return;
  }
}

// Runs with lock_ already held by note(); locking again here would deadlock.
void FileActivity::forgetTree(const std::u16string& path) {
  entries_.erase(path);
  // The slash keeps siblings out: forgetting a drops a/b but not ab. Names with this prefix are
  // neighbours in the sorted map, so the loop may end at the first mismatch.
  const std::u16string below = path + u'/';
  auto it = entries_.lower_bound(below);
  while (it != entries_.end() && it->first.compare(0, below.size(), below) == 0) it = entries_.erase(it);
}

bool FileActivity::isBeingWritten(const std::u16string& path) const {
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = entries_.find(path);
  return found != entries_.end() && found->second.mark != Mark::none;
}

bool FileActivity::isUncertain(const std::u16string& path) const {
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = entries_.find(path);
  return found != entries_.end() && found->second.mark == Mark::uncertain;
}

bool FileActivity::maySettle(const std::u16string& path) const {
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = entries_.find(path);
  return found != entries_.end() && (found->second.mark == Mark::uncertain || found->second.mark == Mark::created);
}

void FileActivity::settle(const std::u16string& path) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = entries_.find(path);
  if (found != entries_.end() && (found->second.mark == Mark::uncertain || found->second.mark == Mark::created))
    found->second.mark = Mark::none;
}

bool FileActivity::claimOffer(const std::u16string& path) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = entries_.find(path);
  if (found == entries_.end()) return true;
  if (found->second.offered == found->second.state) return false;
  found->second.offered = found->second.state;
  return true;
}
