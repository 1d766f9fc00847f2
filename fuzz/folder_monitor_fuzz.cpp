// The folder change monitor (WinFolderEventMonitor on the platform's directory watcher, inotify) as it
// watches a real folder of fuzz::Scratch while the input changes it: files written and closed or left
// open, folders, deep trees, symbolic links (some pointing out of the folder, one to a tree shaped like
// the folder it replaces), removals, renames within the folder and moves in and out, names of any
// bytes but "/" and NUL (the folder's own name holds a line break). The input also says when the
// target waits for the monitor: the watcher's reads are held back until then, and a link made last
// (the marker) tells, by its own event, that every change made before it has been read and broadcast.
// So each stretch of changes between two waits is read in one go, the same way every time the input
// runs. Each input has a monitor of its own, started on the tree the input makes first.
//
// Properties, for each stretch:
// - every event names a path inside the watched folder (code 0 only for the folder itself), never a
//   path through a link: each names an entry the stretch had, with a code that one of its changes
//   gives (1 an entry that was there, 2 one removed, 3 a file, 4 an old name, 5 a new name); a change
//   queued in a folder before it was renamed may come under its new name;
// - nothing the stretch did is missing: a change in a folder watched since the last wait comes with its
//   own code (1 made, 2 removed, 3 written, 4 and 5 the names of a move; below a folder renamed or
//   moved away later in the stretch, its own old name stands for them), and an entry that appeared
//   anywhere and is still there (its path unchanged) is reported as 1 or 5, unless the kernel's queue
//   overflowed (a code 0);
// - after the last stretch, changes to the trees outside the folder (the links' targets, what was
//   moved out, new entries there) report nothing;
// - stop leaves no thread and no descriptor behind (listed in /proc/self before and after), and every
//   log line is one line.

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "autodelivery/BroadcastSignalPool.h"
#include "autodelivery/FileEvent.h"
#include "autodelivery/WinFolderEventMonitor.h"
#include "fuzz/FuzzSupport.h"
#include "logging/LogText.h"
#include "logging/Logger.h"

namespace fs = std::filesystem;

namespace {

// The open descriptors of the kinds a monitor makes (change descriptors, its exit key, folders of the
// scratch), each with what it names. libFuzzer's own (the pipes to the symbolizer it starts when it
// first names a new function) come and go with the fuzzing, not with the monitor.
std::set<std::string> descriptors() {
  std::set<std::string> out;
  const std::string scratch = fuzz::Scratch::get().file("");
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (target.compare(0, 11, "anon_inode:") == 0 || target.compare(0, scratch.size(), scratch) == 0)
      out.insert(entry.path().filename().string() + " " + target);
  }
  return out;
}

std::size_t entriesOf(const char* folder) {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    (void)entry;
    ++count;
  }
  return count;
}

// Holds the watcher's reads back until the target waits for the monitor, and closes again after the
// read that carries the marker's record.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  bool exiting = false;
  std::string marker;  // the name of the marker link in the watched folder

  long read(int fd, void* buffer, std::size_t size) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return open || exiting; });
    }
    const long got = ::read(fd, buffer, size);
    if (got <= 0) return got;
    const char* data = static_cast<const char*>(buffer);
    std::lock_guard<std::mutex> lock(mutex);
    for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(got);) {
      inotify_event record;
      std::memcpy(&record, data + at, sizeof record);
      const char* name = data + at + sizeof record;
      at += sizeof record + record.len;
      if (at > static_cast<std::size_t>(got)) break;
      if ((record.mask & IN_CREATE) && record.len && marker == std::string(name, ::strnlen(name, record.len)))
        open = false;
    }
    return got;
  }
};

// The lists broadcast on signal 1, flattened, in order.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::u16string, std::uint32_t>> events;

  void add(const FileEventList& list) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const FileEvent& event : list) events.emplace_back(event.path.getWideString(), event.code);
    changed.notify_all();
  }
  // Waits for `event`, looking from `from` on; returns the index after it, or 0 when it never came.
  std::size_t waitFor(const std::pair<std::u16string, std::uint32_t>& event, std::size_t from) {
    std::unique_lock<std::mutex> lock(mutex);
    std::size_t found = 0;
    changed.wait_for(lock, std::chrono::seconds(8), [&] {
      for (; from < events.size(); ++from)
        if (events[from].second == event.second && events[from].first == event.first) return (found = from + 1) != 0;
      return false;
    });
    return found;
  }
};

enum class Kind { file, folder, link };

// A name of one path element from the input: any bytes but "/" and NUL, never "." or "..", and never
// starting with "@" (the target's own names: markers and what lies outside the folder).
std::string elementName(FuzzedDataProvider& input) {
  const char* const names[] = {"a.txt", "sub", "n\nl", "x\x7f", " lead", "~$tmp", ".hidden", "back\\slash", "\xff\xfe"};
  std::string name = input.ConsumeBool() ? input.PickValueInArray(names) : input.ConsumeRandomLengthString(12);
  for (char& c : name)
    if (c == '/' || c == '\0') c = '_';
  if (name.empty() || name == "." || name == "..") name = "e";
  if (name[0] == '@') name[0] = '#';
  return name;
}

// A path (by its number) and an event code as one number.
std::int64_t coded(int path, std::uint32_t code) { return static_cast<std::int64_t>(path) * 8 + (code & 7); }

bool under(const std::string& path, const std::string& top) {
  return path.size() > top.size() && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/';
}

bool selfOrUnder(const std::string& path, const std::string& top) { return path == top || under(path, top); }

std::string parentOf(const std::string& rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

std::string join(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

class Run {
 public:
  Run(FuzzedDataProvider& input, const fs::path& base, const std::string& root, Gate& gate, Recorder& recorder)
      : gate(gate),
        recorder(recorder),
        input_(input),
        base_(base),
        root_(root),
        rootKey_(fileops::FilePath(root_).getWideString()) {
    fs::create_directories(root_);
    fs::create_directories(base / "outside");
    fs::create_directories(base / "staging");
    fs::create_directories(base / "gone");
    std::ofstream(base / "outside" / "@secret") << "outside";
  }

  // The tree there before the monitor starts.
  void buildFirstTree() {
    const int count = input_.ConsumeIntegralInRange(0, 8);
    for (int i = 0; i < count; ++i) {
      const std::string rel = newPath();
      if (rel.empty()) continue;
      if (input_.ConsumeBool()) {
        fs::create_directory(path(rel));
        tree_[rel] = Kind::folder;
      } else {
        std::ofstream(path(rel), std::ios::binary) << input_.ConsumeRandomLengthString(8);
        tree_[rel] = Kind::file;
      }
    }
  }

  Gate& gate;
  Recorder& recorder;

  const std::string& root() const { return root_; }

  void startStretch() {
    existed_.clear();
    for (const auto& entry : tree_) existed_.insert(key(entry.first));
    removed_.clear();
    files_.clear();
    oldNames_.clear();
    newNames_.clear();
    strict_.clear();
    appeared_.clear();
    renames_.clear();
    stable_ = {std::string()};
    for (const auto& entry : tree_)
      if (entry.second == Kind::folder) stable_.insert(entry.first);
    for (const auto& entry : tree_)
      if (entry.second == Kind::file) files_.insert(key(entry.first));
  }

  // One change of the input.
  void change() {
    switch (input_.ConsumeIntegralInRange(0, 11)) {
      case 0:
        makeFile();
        break;
      case 1: {
        const std::string rel = newPath();
        if (rel.empty()) break;
        fs::create_directory(path(rel));
        added(rel, Kind::folder);
        break;
      }
      case 2:
        makeLink();
        break;
      case 3:
        writeOpen();
        break;
      case 4:
        closeOne();
        break;
      case 5:
        removeOne();
        break;
      case 6:
        renameWithin();
        break;
      case 7:
        moveOut();
        break;
      case 8:
        moveIn();
        break;
      case 9:
        replaceFolderByLink();
        break;
      case 10:
        deepTree();
        break;
      default:
        writeExisting();
        break;
    }
  }

  void closeAll() {
    while (!open_.empty()) closeAt(0);
  }

  // Lets the monitor read up to a marker made now and checks the stretch since the last wait.
  void settle() {
    const std::string marker = "@mark" + std::to_string(marks_++);
    existed_.insert(key(marker));
    const std::size_t end = readUpTo(marker);
    std::vector<std::pair<std::u16string, std::uint32_t>> events;
    {
      std::lock_guard<std::mutex> lock(recorder.mutex);
      events.assign(recorder.events.begin() + seen_, recorder.events.begin() + end - 1);
    }
    seen_ = end;
    check(events);
    startStretch();
  }

  // Writes to every file outside the folder: nothing of it may be reported.
  void touchOutside() {
    for (const char* folder : {"outside", "gone", "staging"})
      for (auto it = fs::recursive_directory_iterator(base_ / folder); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_symlink() || !it->is_regular_file()) continue;
        std::ofstream(it->path(), std::ios::binary | std::ios::app) << "changed";
      }
    for (const char* folder : {"outside", "gone"}) {
      fs::create_directory(base_ / folder / "@new-folder");
      std::ofstream(base_ / folder / "@new-file") << "new";
    }
  }

 private:
  // Opens the gate, makes the marker link and waits for its event; returns the index after it.
  std::size_t readUpTo(const std::string& marker) {
    {
      std::lock_guard<std::mutex> lock(gate.mutex);
      gate.marker = marker;
      gate.open = true;
    }
    gate.changed.notify_all();
    tree_[marker] = Kind::link;
    FUZZ_CHECK(::symlink("nowhere", path(marker).c_str()) == 0);
    const std::size_t end = recorder.waitFor({fileops::FilePath(path(marker)).getWideString(), 1}, seen_);
    FUZZ_CHECK(end != 0);
    return end;
  }

  std::string path(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }
  // The number of a path as the monitor's events carry it (UTF-16, so texts that are not UTF-8 may
  // meet); the sets of the model hold these numbers. Texts are told apart by their hashes, which
  // spares the instrumented comparisons of long paths.
  int id(const std::u16string& text) {
    const auto known = ids_.emplace(std::hash<std::u16string>()(text), static_cast<int>(texts_.size()));
    if (known.second) texts_.push_back(text);
    return known.first->second;
  }
  int key(const std::string& rel) {
    auto known = keys_.find(rel);
    if (known == keys_.end()) known = keys_.emplace(rel, id(fileops::FilePath(path(rel)).getWideString())).first;
    return known->second;
  }

  // An entry of the tree of the given kinds (a mask of 1 file, 2 folder, 4 link), or "" when none.
  std::string pick(int kinds) {
    std::vector<const std::string*> found;
    for (const auto& entry : tree_)
      if (kinds & (1 << static_cast<int>(entry.second)) && entry.first[0] != '@') found.push_back(&entry.first);
    if (found.empty()) return std::string();
    return *found[input_.ConsumeIntegralInRange<std::size_t>(0, found.size() - 1)];
  }
  std::string pickFolder() {
    if (input_.ConsumeBool()) return std::string();
    return pick(2);
  }
  // A path not in the tree, in the root or one of its folders; "" when the name is taken.
  std::string newPath() {
    const std::string rel = join(pickFolder(), elementName(input_));
    if (rel.size() > 3000 || tree_.count(rel)) return std::string();
    return rel;
  }

  void added(const std::string& rel, Kind kind) {
    tree_[rel] = kind;
    existed_.insert(key(rel));
    if (kind == Kind::file) files_.insert(key(rel));
    appeared_.push_back({rel, true});
    if (stable_.count(parentOf(rel))) expect(rel, 1);
  }

  // Everything at or below `rel` leaves the tree (removed or moved): what was expected to stay there
  // no longer is, and its folders are no longer known to be watched.
  std::vector<std::pair<std::string, Kind>> takeOut(const std::string& rel) {
    std::vector<std::pair<std::string, Kind>> out;
    for (auto it = tree_.begin(); it != tree_.end();) {
      if (selfOrUnder(it->first, rel)) {
        out.push_back(*it);
        it = tree_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& appeared : appeared_)
      if (selfOrUnder(appeared.first, rel)) appeared.second = false;
    for (auto& open : open_)
      if (selfOrUnder(open.second, rel)) open.second.clear();
    return out;
  }
  void expect(const std::string& rel, std::uint32_t code) { strict_.emplace_back(rel, code); }
  // A folder renamed or moved away takes what was queued in it along: a change queued below it may
  // come under its new name or not at all, as the folder's own old name stands for all of it.
  void waiveBelow(const std::string& rel) {
    for (auto it = strict_.begin(); it != strict_.end();)
      it = under(it->first, rel) ? strict_.erase(it) : it + 1;
  }
  void unstable(const std::string& rel) {
    for (auto it = stable_.begin(); it != stable_.end();) {
      if (!it->empty() && selfOrUnder(*it, rel))
        it = stable_.erase(it);
      else
        ++it;
    }
  }

  void makeFile() {
    const std::string rel = newPath();
    if (rel.empty()) return;
    std::ofstream(path(rel), std::ios::binary) << input_.ConsumeRandomLengthString(16);
    added(rel, Kind::file);
    if (stable_.count(parentOf(rel))) expect(rel, 3);
  }

  void makeLink() {
    const std::string rel = newPath();
    if (rel.empty()) return;
    std::string target;
    switch (input_.ConsumeIntegralInRange(0, 3)) {
      case 0:
        target = (base_ / "outside" / "@secret").string();
        break;
      case 1:
        target = (base_ / "outside").string();
        break;
      case 2:
        target = "../../../..";
        break;
      default: {
        const std::string other = pick(7);
        target = other.empty() ? "dangling" : path(other);
        break;
      }
    }
    FUZZ_CHECK(::symlink(target.c_str(), path(rel).c_str()) == 0);
    added(rel, Kind::link);
  }

  void writeOpen() {
    std::string rel = input_.ConsumeBool() ? pick(1) : std::string();
    const bool fresh = rel.empty();
    if (fresh) rel = newPath();
    if (rel.empty()) return;
    const int fd = ::open(path(rel).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    FUZZ_CHECK(fd >= 0);
    if (fresh) added(rel, Kind::file);
    const std::string bytes = "x" + input_.ConsumeRandomLengthString(16);
    FUZZ_CHECK(::write(fd, bytes.data(), bytes.size()) == static_cast<long>(bytes.size()));
    if (stable_.count(parentOf(rel))) expect(rel, 3);
    open_.emplace_back(fd, rel);
  }

  void closeAt(std::size_t at) {
    ::close(open_[at].first);
    const std::string rel = open_[at].second;  // "" when it left its path meanwhile
    if (!rel.empty() && stable_.count(parentOf(rel))) expect(rel, 3);
    open_.erase(open_.begin() + static_cast<long>(at));
  }

  void closeOne() {
    if (open_.empty()) return;
    closeAt(input_.ConsumeIntegralInRange<std::size_t>(0, open_.size() - 1));
  }

  void removeOne() {
    const std::string rel = pick(7);
    if (rel.empty()) return;
    removeTree(rel);
  }
  void removeTree(const std::string& rel) {
    std::error_code ignored;
    fs::remove_all(path(rel), ignored);
    for (const auto& entry : takeOut(rel)) {
      removed_.insert(key(entry.first));
      if (stable_.count(parentOf(entry.first))) expect(entry.first, 2);
    }
    unstable(rel);
  }

  // Puts back what `moved` held (relative to its old top `from`) below `to`, as entries that appeared.
  void moveTreeTo(const std::vector<std::pair<std::string, Kind>>& moved, const std::string& from,
                  const std::string& to) {
    for (const auto& entry : moved) {
      const std::string rel = to + entry.first.substr(from.size());
      tree_[rel] = entry.second;
      existed_.insert(key(rel));
      if (entry.second == Kind::file) files_.insert(key(rel));
      appeared_.push_back({rel, true});
    }
  }

  void renameWithin() {
    const std::string from = pick(7);
    if (from.empty()) return;
    const std::string to = newPath();
    if (to.empty() || selfOrUnder(to, from)) return;
    if (::rename(path(from).c_str(), path(to).c_str()) != 0) return;
    const bool fromStable = stable_.count(parentOf(from)) != 0;
    const bool toStable = stable_.count(parentOf(to)) != 0;
    const auto moved = takeOut(from);
    unstable(from);
    waiveBelow(from);
    moveTreeTo(moved, from, to);
    oldNames_.insert(key(from));
    newNames_.insert(key(to));
    renames_.emplace_back(texts_[key(from)], texts_[key(to)]);
    if (fromStable) expect(from, 4);
    if (toStable) expect(to, 5);
  }

  void moveOut() {
    const std::string rel = pick(7);
    if (rel.empty()) return;
    const fs::path target = base_ / "gone" / ("@out" + std::to_string(outs_++));
    FUZZ_CHECK(::rename(path(rel).c_str(), target.c_str()) == 0);
    if (stable_.count(parentOf(rel))) expect(rel, 4);
    oldNames_.insert(key(rel));
    takeOut(rel);
    unstable(rel);
    waiveBelow(rel);
  }

  void moveIn() {
    const std::string rel = newPath();
    if (rel.empty()) return;
    const fs::path made = base_ / "staging" / ("@in" + std::to_string(outs_++));
    std::vector<std::pair<std::string, Kind>> tree;  // relative to `made`, with a leading "/"
    if (input_.ConsumeBool()) {
      std::ofstream(made, std::ios::binary) << input_.ConsumeRandomLengthString(8);
      tree.push_back({"", Kind::file});
    } else {
      fs::create_directory(made);
      tree.push_back({"", Kind::folder});
      std::vector<std::string> folders{""};
      const int count = input_.ConsumeIntegralInRange(0, 6);
      for (int i = 0; i < count; ++i) {
        const std::string rel = folders[input_.ConsumeIntegralInRange<std::size_t>(0, folders.size() - 1)] + "/" +
                                elementName(input_);
        if (fs::symlink_status(made.string() + rel).type() != fs::file_type::not_found) continue;
        if (input_.ConsumeBool()) {
          fs::create_directory(made.string() + rel);
          folders.push_back(rel);
          tree.push_back({rel, Kind::folder});
        } else {
          std::ofstream(made.string() + rel, std::ios::binary) << "in";
          tree.push_back({rel, Kind::file});
        }
      }
    }
    FUZZ_CHECK(::rename(made.c_str(), path(rel).c_str()) == 0);
    for (const auto& entry : tree) {
      tree_[rel + entry.first] = entry.second;
      existed_.insert(key(rel + entry.first));
      if (entry.second == Kind::file) files_.insert(key(rel + entry.first));
      appeared_.push_back({rel + entry.first, true});
    }
    newNames_.insert(key(rel));
    if (stable_.count(parentOf(rel))) expect(rel, 5);
  }

  // A folder removed and a link of its name made to a tree outside with the same folders, each
  // holding a file of the target's own: a watch or a walk through the link would report it.
  void replaceFolderByLink() {
    const std::string rel = pick(2);
    if (rel.empty()) return;
    const fs::path mirror = base_ / "outside" / ("@mirror" + std::to_string(outs_++));
    fs::create_directory(mirror);
    std::ofstream(mirror / "@inside") << "outside";
    for (const auto& entry : tree_)
      if (entry.second == Kind::folder && under(entry.first, rel)) {
        const fs::path folder = mirror.string() + entry.first.substr(rel.size());
        fs::create_directories(folder);
        std::ofstream(folder / "@inside") << "outside";
      }
    removeTree(rel);
    FUZZ_CHECK(::symlink(mirror.c_str(), path(rel).c_str()) == 0);
    added(rel, Kind::link);
  }

  void deepTree() {
    std::string rel = newPath();
    if (rel.empty()) return;
    const int depth = input_.ConsumeIntegralInRange(1, 12);
    for (int level = 0; level < depth && rel.size() < 3000; ++level) {
      fs::create_directory(path(rel));
      added(rel, Kind::folder);
      rel = join(rel, elementName(input_));
    }
    std::ofstream(path(rel), std::ios::binary) << "deep";
    added(rel, Kind::file);
  }

  void writeExisting() {
    const std::string rel = pick(1);
    if (rel.empty()) return;
    std::ofstream(path(rel), std::ios::binary | std::ios::app) << input_.ConsumeRandomLengthString(16);
    if (stable_.count(parentOf(rel))) expect(rel, 3);
  }

  // Whether a change under `path` with `code` was made in the stretch: by that name, or under another
  // name of a folder renamed within the tree. The kernel has one watch per folder, named by the
  // monitor as it reads: when several nested folders are renamed before it reads, what was queued in
  // one may come under its new name (the walk of a folder it was moved into found it) or its old one
  // (its own rename's record was dropped with its parent's watch); the renames of the folders above
  // and the walks of their new places keep the pipeline's view right.
  bool made(const std::u16string& path, std::uint32_t code, int depth = 0) const {
    const std::unordered_set<int>* sets[] = {nullptr, &existed_, &removed_, &files_, &oldNames_, &newNames_};
    const auto known = ids_.find(std::hash<std::u16string>()(path));
    if (code >= 1 && code <= 5 && known != ids_.end() && sets[code]->count(known->second)) return true;
    if (depth > 4) return false;
    for (const auto& rename : renames_)
      for (const auto& [from, to] :
           {std::make_pair(&rename.second, &rename.first), std::make_pair(&rename.first, &rename.second)})
        if (path.size() > from->size() && path.compare(0, from->size(), *from) == 0 && path[from->size()] == u'/' &&
            made(*to + path.substr(from->size()), code, depth + 1))
          return true;
    return false;
  }
  // Whether a change of the stretch was reported: by its name, or by the name its folder was renamed to.
  bool reportedAs(const std::unordered_set<std::int64_t>& reported, const std::u16string& path, std::uint32_t code,
                  int depth = 0) const {
    const auto known = ids_.find(std::hash<std::u16string>()(path));
    if (known != ids_.end() && reported.count(coded(known->second, code))) return true;
    if (depth > 8) return false;
    for (const auto& rename : renames_)
      if (path.size() > rename.first.size() && path.compare(0, rename.first.size(), rename.first) == 0 &&
          path[rename.first.size()] == u'/' &&
          reportedAs(reported, rename.second + path.substr(rename.first.size()), code, depth + 1))
        return true;
    return false;
  }

  void check(const std::vector<std::pair<std::u16string, std::uint32_t>>& events) {
    const std::u16string prefix = rootKey_ + u"/";
    bool overflow = false;
    std::unordered_set<std::int64_t> reported;
    for (const auto& event : events) {
      reported.insert(coded(id(event.first), event.second));
      if (event.second == 0) {
        FUZZ_CHECK(event.first == rootKey_);
        overflow = true;
        continue;
      }
      if (event.first.compare(0, prefix.size(), prefix) != 0)
        std::fprintf(stderr, "outside: %s code %u\n",
                     logger::escaped(fileops::FilePath(event.first).getUtf8String()).c_str(), event.second);
      FUZZ_CHECK(event.first.compare(0, prefix.size(), prefix) == 0);
      const bool allowed = made(event.first, event.second);
      if (!allowed)
        std::fprintf(stderr, "not made: %s code %u\n",
                     logger::escaped(fileops::FilePath(event.first).getUtf8String()).c_str(), event.second);
      FUZZ_CHECK(allowed);
    }
    if (overflow) return;
    for (const auto& expected : strict_) {
      const std::u16string text = texts_[static_cast<std::size_t>(key(expected.first))];
      const std::uint32_t code = expected.second;
      const bool found = reportedAs(reported, text, code);
      if (!found)
        std::fprintf(stderr, "missing: %s code %u\n", logger::escaped(fileops::FilePath(text).getUtf8String()).c_str(),
                     code);
      FUZZ_CHECK(found);
    }
    for (const auto& appeared : appeared_) {
      if (!appeared.second || !tree_.count(appeared.first)) continue;
      const int k = key(appeared.first);
      const bool found = reported.count(coded(k, 1)) || reported.count(coded(k, 5));
      if (!found) std::fprintf(stderr, "missing: %s appeared\n", logger::escaped(path(appeared.first)).c_str());
      FUZZ_CHECK(found);
    }
  }


  FuzzedDataProvider& input_;
  const fs::path base_;
  const std::string root_;
  const std::u16string rootKey_;
  std::map<std::string, Kind> tree_;  // relative to the root
  std::unordered_map<std::string, int> keys_;
  std::unordered_map<std::size_t, int> ids_;  // by the text's hash
  std::vector<std::u16string> texts_;
  std::vector<std::pair<int, std::string>> open_;  // descriptors written and left open, and their paths
  int marks_ = 0;
  int outs_ = 0;
  std::size_t seen_ = 0;  // recorder events of the stretches checked
  // The stretch since the last wait.
  std::unordered_set<int> existed_, removed_, files_, oldNames_, newNames_;
  std::set<std::string> stable_;  // folders watched since the last wait, "" the root
  std::vector<std::pair<std::string, std::uint32_t>> strict_;  // path and code
  std::vector<std::pair<std::string, bool>> appeared_;  // false: it left its path meanwhile
  std::vector<std::pair<std::u16string, std::u16string>> renames_;  // folders renamed within: old, new
};

}  // namespace

// The monitor's threads make each run's coverage differ a little: tens of thousands of features, whose
// entropic bookkeeping took libFuzzer twice as long as the run itself. The target keeps to the plain
// schedule unless told otherwise.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i)
    if (std::strncmp((*argv)[i], "-entropic=", 10) == 0) return 0;
  static std::vector<char*> args;
  static char plain[] = "-entropic=0";
  args.assign(*argv, *argv + *argc);
  args.push_back(plain);
  args.push_back(nullptr);
  *argc += 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    fuzz::LogLines::get();
    logger::get_logger("FileMonitor")->set_level(logger::trace);
    return true;
  }();
  (void)ready;
  FuzzedDataProvider input(data, size);
  fuzz::LogLines::get().clear();

  const fs::path base = fuzz::Scratch::get().file("monitor");
  const std::string root = (base / "watch\n\x7f").string();
  std::error_code ignored;
  fs::remove_all(base, ignored);
  const std::set<std::string> before = descriptors();
  const std::size_t threads = entriesOf("/proc/self/task");
  {
    Gate gate;
    Recorder recorder;
    Run run(input, base, root, gate, recorder);
    run.buildFirstTree();
    auto pool = std::make_shared<ts::ptl::BroadcastSignalPool>();
    pool->connect<FileEventList>(FileMonitor::kChangeSignal,
                                 [&recorder](const FileEventList& list) { recorder.add(list); });
    WinFolderEventMonitor::Options options;
    options.watcher.read = [&gate](int fd, void* buffer, std::size_t length) { return gate.read(fd, buffer, length); };
    {
      WinFolderEventMonitor monitor(pool, options);
      FUZZ_CHECK(monitor.start(root));
      run.startStretch();
      const int changes = input.ConsumeIntegralInRange(0, 20);
      for (int i = 0; i < changes && input.remaining_bytes() > 0; ++i) {
        if (input.ConsumeIntegralInRange(0, 7) == 0) run.settle();
        run.change();
      }
      run.closeAll();
      run.settle();
      run.touchOutside();
      run.settle();
      {
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.exiting = true;
      }
      gate.changed.notify_all();
      monitor.stop();
      FUZZ_CHECK(!monitor.isRunning());
    }
    pool->clear();
  }
  fs::remove_all(base, ignored);
  const std::set<std::string> left = descriptors();
  for (const std::string& descriptor : left)
    if (!before.count(descriptor)) std::fprintf(stderr, "left open: %s\n", descriptor.c_str());
  FUZZ_CHECK(left == before);
  // A joined thread may stay listed for a moment while the kernel reaps it.
  const auto reaped = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (entriesOf("/proc/self/task") > threads && std::chrono::steady_clock::now() < reaped) std::this_thread::yield();
  FUZZ_CHECK(entriesOf("/proc/self/task") == threads);
  for (const std::string& line : fuzz::LogLines::get().lines())
    for (char c : line) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
        std::fprintf(stderr, "line: %s\n", logger::escaped(line).c_str());
      FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    }
  // Nothing of the input stays allocated: libFuzzer would run it again to look for a leak.
  fuzz::LogLines::get().clear();
  return 0;
}
