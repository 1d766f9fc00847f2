/*
 * Turns lists of file events into broadcasts of paths that are ready for upload. A list passes by
 * direct calls from filterEvents through populateReadyEvents and splitFilesAndFolders to
 * scheduleReadyCheck; checkReadyFiles and, for what was still held open, retryCompleteCheck follow
 * as delayed tasks. Both collect their results in ready_, which fireReadySignal empties into one
 * broadcast, while the whole-folder wait polls on its own and broadcasts without ready_. Tasks
 * hold the shared guard instead of the object, and reach() decides whether the generator may still
 * be used. readyLock_ is a second, short lock for ready_ and retries_, because new lists can
 * arrive while a check runs.
 */
#include "autodelivery/AppFileEventGenerator.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "autodelivery/DeliverableEntry.h"
#include "autodelivery/FileActivity.h"
#include "autodelivery/FolderListing.h"
#include "common/FileStatWin.h"
#include "config/ExclusionFileStat.h"
#include "config/IJsonConfig.h"
#include "logging/LogText.h"
#include "modules/TaskScheduler.h"
#include "modules/base/ServiceContainer.h"

namespace {

constexpr std::uint32_t kSignalIn = 2;
constexpr std::uint32_t kSignalOut = 3;
constexpr std::uint32_t kCheckDelaySeconds = 1;
// The one code that filterEvents treats as a removal; any other code counts as an added or changed
// path.
constexpr std::uint32_t kKindRemoved = 1;

// The entry's modification time in nanoseconds (its own: a link is not followed); 0 when unreadable.
std::int64_t changeTimeOf(const fileops::FilePath& path) {
  struct stat st {};
  if (::lstat(path.getUtf8String().c_str(), &st) != 0) return 0;
  // The seconds are widened to 64 bits before the multiplication: 1700000000 s and 5 ns give
  // 1700000000000000005.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The size test has to come first: std::equal reads prefix.size() characters of text and would run
// past the end of a shorter one.
bool startsWith(const std::u16string& text, const std::u16string& prefix) {
  return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin());
}

std::uint32_t fileDetectionRetry() { return ServiceContainer::resolve<IJsonConfig>()->getFileDetectionRetry(); }

}  // namespace

AppFileEventGenerator::AppFileEventGenerator(std::shared_ptr<ts::ptl::BroadcastSignalPool> signalPool,
                                             TaskScheduler& tasks, fileops::FilePath watchedRoot, char16_t separator)
    : signalPool_(std::move(signalPool)),
      tasks_(tasks),
      root_(std::move(watchedRoot)),
      separator_(separator),
      log_(logger::get_logger("AppFileEventGenerator")),
      guard_(std::make_shared<Guard>()) {
  // Scheduled tasks find the generator through this pointer, so it must be set before the first
  // task is scheduled.
  guard_->self = this;
}

AppFileEventGenerator::~AppFileEventGenerator() { release(); }

// Must not be called from inside a step that reach() runs: that thread already holds this
// non-recursive mutex and would block on itself.
void AppFileEventGenerator::release() {
  std::lock_guard<std::mutex> lock(guard_->lock);
  guard_->alive = false;
}

// The task owns a share of the guard, so the lock and the flag still exist after the generator has
// gone. The lock is held for the whole step, so a step must not call reach() itself.
template <typename Step>
void AppFileEventGenerator::reach(const std::shared_ptr<Guard>& guard, const Step& step) {
  std::lock_guard<std::mutex> lock(guard->lock);
  if (!guard->alive) return;
  // An exception ends this step alone and does not travel on into the scheduler. What the step had
  // not done yet, such as the remaining entries of its list, stays undone.
  try {
    step(*guard->self);
  } catch (const std::exception& e) {
    guard->self->log_->error("file readiness check failed: " + logger::escaped(e.what()));  // may name a path
  }
}

void AppFileEventGenerator::start() {
  // The handler captures a plain this and not the guard, so release() does not cover it: stop()
  // has to remove the signal before the object is destroyed.
  signalPool_->connect(kSignalIn, [this](const FileEventList& events) { handlePendingEvents(events); });
}

void AppFileEventGenerator::stop() {
  // checkWholeFolder reads this flag at its start and then neither broadcasts nor schedules itself
  // again.
  stopped_ = true;
  signalPool_->remove(kSignalIn);
}

void AppFileEventGenerator::awaitWholeFolder(const fileops::FilePath& folder) {
  const SizedFile entry{folder, getFileSize(folder)};
  const std::shared_ptr<Guard> guard = guard_;
  // The lambda captures copies of the guard and the entry, and no this, so it stays valid if the
  // generator is destroyed during the delay.
  tasks_.schedule(kCheckDelaySeconds, [guard, entry] {
    reach(guard, [&](AppFileEventGenerator& self) { self.checkWholeFolder(entry); });
  });
}

void AppFileEventGenerator::checkWholeFolder(const SizedFile& folder) {
  if (stopped_) return;
  const std::uint64_t size = getFileSize(folder.path);
  // The size is compared first, so the walk with the open test is made only when the size has
  // held.
  if (size == folder.size && isFolderComplete(folder.path)) {
    log_->debug("Folder is ready for its first-time sync: " + logger::escaped(folder.path.getUtf8String()));
    PathList entries = takeListing(folder.path);
    if (entries.empty()) {
      log_->debug("Nothing left for the first-time sync, every file offered already: " +
                  logger::escaped(folder.path.getUtf8String()));
      return;
    }
    signalPool_->broadcast(kSignalOut, std::move(entries));
    return;
  }
  log_->debug("Folder still being written, its first-time sync waits: " + logger::escaped(folder.path.getUtf8String()));
  // The new size is the base for the next comparison. A folder of 500 bytes that reads 800 a
  // second later is scheduled again with 800, and can be offered once another reading gives 800
  // too.
  const SizedFile again{folder.path, size};
  const std::shared_ptr<Guard> guard = guard_;
  tasks_.schedule(kCheckDelaySeconds, [guard, again] {
    reach(guard, [&](AppFileEventGenerator& self) { self.checkWholeFolder(again); });
  });
}

// For the events add A, change A, remove A, add B, add A the slots end as empty, B, A, and the
// kept list is B, A. The change finds A's slot taken and is ignored; the removal frees the path,
// so the last add gets a slot of its own. A removal with no earlier entry has no effect.
void AppFileEventGenerator::filterEvents(const FileEventList& events) {
  // One pass with the slot of each path kept so far: a removal empties its path's slot, so a batch
  // costs one hash look-up per event, however many events share a path.
  std::vector<const FileEvent*> slots;
  std::unordered_map<std::u16string, std::size_t> slotOf;
  for (const FileEvent& event : events) {
    if (ExclusionFileStat(event.path).isExcluded()) continue;
    if (event.code == kKindRemoved) {
      const auto found = slotOf.find(event.path.getWideString());
      if (found == slotOf.end()) continue;
      slots[found->second] = nullptr;
      slotOf.erase(found);
    } else if (slotOf.emplace(event.path.getWideString(), slots.size()).second) {
      slots.push_back(&event);
    }
  }
  // The slots point into the caller's list, so the events are copied here before they are handed
  // on. slotOf.size() is the exact number of filled slots, since a removal clears both.
  FileEventList kept;
  kept.reserve(slotOf.size());
  for (const FileEvent* event : slots)
    if (event) kept.push_back(*event);
  populateReadyEvents(std::move(kept));
}

void AppFileEventGenerator::populateReadyEvents(FileEventList events) {
  log_->trace("populating ready events");
  if (events.empty()) {
    log_->debug("No events in queue");
    return;
  }
  // Nested entries go first, so that a folder dropped here costs no size reading in
  // splitFilesAndFolders.
  removeNestedEvents(events);
  splitFilesAndFolders(events);
}

void AppFileEventGenerator::removeNestedEvents(FileEventList& events) {
  // Every text that starts with a given prefix sits in one run of the sorted texts, from the prefix's
  // lower bound on: one look-up per entry tells whether anything lies below it.
  std::vector<std::u16string> sorted;
  sorted.reserve(events.size());
  for (const FileEvent& event : events) sorted.push_back(event.path.getWideString());
  std::sort(sorted.begin(), sorted.end());
  // For "/up/a" the prefix is "/up/a/": "/up/a/x.txt" matches and "/up/ab.txt" does not, nor does
  // the folder's own text, which lacks the separator. isFolder comes last because it has to look
  // at the file system.
  const auto holdsAnother = [&](const FileEvent& event) {
    const std::u16string prefix = event.path.getWideString() + separator_;
    const auto found = std::lower_bound(sorted.begin(), sorted.end(), prefix);
    return found != sorted.end() && startsWith(*found, prefix) && isFolder(event.path);
  };
  // The sorted texts are copies, so the look-ups stay right while remove_if moves the events. With
  // "/a", "/a/b" and "/a/b/c" in the list, both folders go and "/a/b/c" stays.
  events.erase(std::remove_if(events.begin(), events.end(), holdsAnother), events.end());
}

// A path inside a folder is longer than the folder's own, so just the shorter one is tested, and
// equal lengths give 0 without a status call. "/up" and "/up/x" give 1, swapped they give 2, and
// "/up" with "/upper" gives 0.
std::int32_t AppFileEventGenerator::comparePaths(const fileops::FilePath& a, const fileops::FilePath& b) {
  const std::u16string textA = a.getWideString(), textB = b.getWideString();
  if (textA.size() < textB.size() && isFolder(a)) return startsWith(textB, textA + separator_) ? 1 : 0;
  if (textB.size() < textA.size() && isFolder(b)) return startsWith(textA, textB + separator_) ? 2 : 0;
  return 0;
}

bool AppFileEventGenerator::isInsideRoot(const fileops::FilePath& path) {
  namespace fs = std::filesystem;
  const fs::path target(path.getUtf8String());
  std::error_code error;
  // Looks at the entry itself. It must come before weakly_canonical, which would replace a link by
  // its target and hide that it was one.
  if (fs::is_symlink(fs::symlink_status(target, error))) {
    log_->debug("Symbolic link in the monitored folder, not adding to transfer queue: " + logger::escaped(path.getUtf8String()));
    return false;
  }
  // Resolves links in the parent folders as well, so a path that leaves the root through a linked
  // folder shows its real place.
  const fs::path real = fs::weakly_canonical(target, error);
  // The second call is skipped after an error, because its success would clear the error code. An
  // error from either call counts as outside the root.
  const fs::path root = error ? fs::path() : fs::weakly_canonical(fs::path(root_.getUtf8String()), error);
  // The separator is there so that "/data/upper" is not taken for something below "/data/up".
  const std::string rootText = root.string() + static_cast<char>(separator_);
  if (error || !startsWith(fileops::FilePath(real.string()).getWideString(), fileops::FilePath(rootText).getWideString())) {
    log_->debug("Path lies outside the monitored folder, not adding to transfer queue: " + logger::escaped(path.getUtf8String()));
    return false;
  }
  return true;
}

void AppFileEventGenerator::splitFilesAndFolders(const FileEventList& events) {
  SizedFileList files, folders;
  for (const FileEvent& event : events) {
    if (!isInsideRoot(event.path)) continue;
    if (entryKind(event.path) == EntryKind::other) {
      log_->info("Not a regular file or folder, left out of the transfer: " + logger::escaped(event.path.getUtf8String()));
      continue;
    }
    // Reached by accepted entries alone: a path dropped above leaves a retry pending from an
    // earlier batch in force.
    takeUp(event.path);
    // A folder is given 0 as its time, and checkReadyFiles uses the same 0, so a folder's
    // comparison rests on its size.
    const bool folder = isFolder(event.path);
    (folder ? folders : files).push_back(SizedFile{event.path, getFileSize(event.path), folder ? 0 : changeTimeOf(event.path)});
  }
  scheduleReadyCheck(files, folders);
}

void AppFileEventGenerator::scheduleReadyCheck(const SizedFileList& files, const SizedFileList& folders) {
  if (files.empty() && folders.empty()) {
    log_->debug("no complete files in queue");
    return;
  }
  const std::shared_ptr<Guard> guard = guard_;
  tasks_.schedule(kCheckDelaySeconds, [guard, files, folders] {
    reach(guard, [&](AppFileEventGenerator& self) { self.checkReadyFiles(files, folders); });
  });
}

void AppFileEventGenerator::takeUp(const fileops::FilePath& path) {
  // Sorting does not run under the guard's lock, so this lock is what keeps it apart from a retry
  // that reads the same map.
  std::lock_guard<std::mutex> lock(readyLock_);
  retries_.erase(path.getWideString());
}

// Without an activity there is no record of offers and every call succeeds. With one, a true
// result has already used up the offer, so call this once per file and only when the file is about
// to go out.
bool AppFileEventGenerator::claim(const fileops::FilePath& file) {
  if (!activity_ || activity_->claimOffer(file.getWideString())) return true;
  log_->debug("Offered already, unchanged since: " + logger::escaped(file.getUtf8String()));
  return false;
}

AppFileEventGenerator::PathList AppFileEventGenerator::takeListing(const fileops::FilePath& folder) {
  const FolderListing listing = listDeliverable(folder);
  for (const fileops::FilePath& entry : listing.leftOut)
    log_->info("Not a regular file or folder, left out of the transfer: " + logger::escaped(entry.getUtf8String()));
  if (!listing.complete)
    log_->debug("Folder cannot be walked whole, what was found goes: " + logger::escaped(folder.getUtf8String()));
  PathList entries;
  for (const fileops::FilePath& file : listing.files)
    if (claim(file)) entries.push_back(file);
  // Empty folders are added without a claim, so a folder that is found ready twice offers them
  // twice.
  entries.insert(entries.end(), listing.emptyFolders.begin(), listing.emptyFolders.end());
  return entries;
}

void AppFileEventGenerator::appendReady(const fileops::FilePath& path, bool file) {
  PathList entries;
  if (!file)
    entries = takeListing(path);
  else if (claim(path))
    entries.push_back(path);
  // Taken after the listing and the claims, so that a long walk does not hold up takeUp or a
  // broadcast.
  std::lock_guard<std::mutex> lock(readyLock_);
  ready_.insert(ready_.end(), entries.begin(), entries.end());
}

// When the activity reports a writer the answer is false at once and isFileComplete is not asked;
// without an activity isFileComplete decides alone.
bool AppFileEventGenerator::isFileFree(const fileops::FilePath& path) {
  if (activity_ && activity_->isBeingWritten(path.getWideString())) {
    log_->debug(std::string(activity_->isUncertain(path.getWideString()) ? "File may still be written (changes were lost): "
                                                                         : "File still being written: ") +
                path.getUtf8String());
    return false;
  }
  return isFileComplete(path);
}

bool AppFileEventGenerator::isFolderComplete(const fileops::FilePath& folder) {
  namespace fs = std::filesystem;
  std::error_code error;
  // A failed step also ends the walk, so the error code and not the iterator tells a broken walk
  // from a finished one. A broken walk gives false; a folder without files gives true.
  for (fs::recursive_directory_iterator it(fs::path(folder.getUtf8String()), error), end; !error && it != end;
       it.increment(error)) {
    // Kept apart from the walk's own error: an entry that vanishes before its status is read
    // counts as not a regular file and does not end the walk.
    std::error_code kindError;
    if (!fs::is_regular_file(it->symlink_status(kindError))) continue;  // links are not followed
    if (!isFileFree(fileops::FilePath(it->path().string()))) {
      log_->debug("File below the folder still held open: " + logger::escaped(it->path().string()));
      return false;
    }
  }
  if (error) log_->debug("Folder cannot be walked: " + logger::escaped(folder.getUtf8String()) + ": " + error.message());
  return !error;
}

void AppFileEventGenerator::checkReadyFiles(const SizedFileList& files, const SizedFileList& folders) {
  SizedFileList retry;
  const auto check = [&](const SizedFile& entry, bool folder) {
    const std::uint64_t size = getFileSize(entry.path);
    const std::int64_t changed = folder ? 0 : changeTimeOf(entry.path);
    // Any difference counts, not just growth: a file of 100 bytes rewritten in place to 100 bytes
    // has a new time and is dropped as well.
    if (size != entry.size || changed != entry.changed) {
      log_->debug("File size still growing. Not adding to transfer queue yet: " + logger::escaped(entry.path.getUtf8String()));
      return;
    }
    if (folder ? isFolderComplete(entry.path) : isFileFree(entry.path)) {
      appendReady(entry.path, !folder);
      return;
    }
    log_->debug("File complete OS check failed. Will retry  " + logger::escaped(entry.path.getUtf8String()));
    retry.push_back(SizedFile{entry.path, size, changed});
  };
  for (const SizedFile& folder : folders) check(folder, true);
  for (const SizedFile& file : files) check(file, false);
  scheduleRetry(retry);
  fireIfReady();
}

void AppFileEventGenerator::scheduleRetry(const SizedFileList& entries) {
  if (entries.empty()) return;
  std::uint64_t retry = 0;
  PathList paths;
  {
    std::lock_guard<std::mutex> lock(readyLock_);
    // One number marks all paths of this retry, and a later retry overwrites the mark. If retry 1
    // and then retry 2 cover the same path, the task of retry 1 finds id 2 and leaves the path
    // alone.
    retry = ++lastRetry_;
    for (const SizedFile& entry : entries) {
      retries_[entry.path.getWideString()] = Retry{retry, entry.size, entry.changed};
      paths.push_back(entry.path);
    }
  }
  const std::uint32_t delay = fileDetectionRetry();
  log_->info("Retrying os file complete check in " + std::to_string(delay) + " seconds");
  const std::shared_ptr<Guard> guard = guard_;
  tasks_.schedule(delay, [guard, paths, retry] {
    reach(guard, [&](AppFileEventGenerator& self) { self.retryCompleteCheck(paths, retry); });
  });
}

void AppFileEventGenerator::retryCompleteCheck(const PathList& paths, std::uint64_t retry) {
  for (const fileops::FilePath& path : paths) {
    Retry taken;
    {
      std::lock_guard<std::mutex> lock(readyLock_);
      const auto owner = retries_.find(path.getWideString());
      if (owner == retries_.end() || owner->second.id != retry) {
        log_->debug("A newer check took the file up, retry dropped: " + logger::escaped(path.getUtf8String()));
        continue;
      }
      taken = owner->second;
      // Removed in the same locked block that read it, so the entry is used once; the file checks
      // below run without the lock.
      retries_.erase(owner);
    }
    const bool folder = isFolder(path);
    // A file whose close may have been lost, or that was made without a write (no close follows),
    // has settled when its size and time held since the check.
    if (!folder && activity_ && activity_->maySettle(path.getWideString()) && getFileSize(path) == taken.size &&
        changeTimeOf(path) == taken.changed) {
      log_->debug("File unchanged since its check, taken as settled: " + logger::escaped(path.getUtf8String()));
      // Must come before the open test below, which would otherwise still see the file as being
      // written.
      activity_->settle(path.getWideString());
    }
    const bool complete = folder ? isFolderComplete(path) : isFileFree(path);
    if (complete)
      appendReady(path, !folder);
    else
      log_->error("File complete OS check failed. Will not transfer:  " + logger::escaped(path.getUtf8String()));
  }
  fireIfReady();
}

void AppFileEventGenerator::fireIfReady() {
  bool any = false;
  {
    // Released before fireReadySignal is called, since that takes the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(readyLock_);
    any = !ready_.empty();
  }
  if (any)
    fireReadySignal();
  else
    log_->info("Files still being added to monitored folder, waiting for file completion before adding to transfer queue.");
}

void AppFileEventGenerator::fireReadySignal() {
  PathList taken;
  {
    std::lock_guard<std::mutex> lock(readyLock_);
    // The swap empties ready_ under the lock, so a path collected once leaves in one broadcast,
    // and the broadcast itself is made without the lock.
    taken.swap(ready_);
  }
  if (log_->is_enabled(logger::trace))
    for (const fileops::FilePath& path : taken)
      log_->trace("AppFileEventGenerator::fireReadySignal, Processing... '", logger::escaped(path.getUtf8String()), "'");
  signalPool_->broadcast(kSignalOut, std::move(taken));
}

// A failed read looks like an empty file. An entry that is unreadable at both readings therefore
// passes the size comparison, and the open test has to turn it away.
std::uint64_t AppFileEventGenerator::getFileSize(const fileops::FilePath& path) {
  try {
    return fileops::FileStatWin(path).getSize();
  } catch (const std::exception&) {
    return 0;  // gone or unreadable: a later read that differs drops the file
  }
}

bool AppFileEventGenerator::isFolder(const fileops::FilePath& path) { return fileops::FileStatWin(path).isFolder(); }
