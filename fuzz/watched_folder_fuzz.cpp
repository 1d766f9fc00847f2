// The coalescing of a watched upload folder's raw changes (FileEventScheduler) and its readiness checks
// over names on disk. The scheduler is given lists of events of any path and code, and its windows
// close when the input says. For the checks, the input builds a tree in a
// folder of fuzz::Scratch (files, folders and symbolic links, some pointing out of the folder, with
// names of any bytes but "/" and NUL), then hands the checks lists of change events (paths of the
// tree, paths that climb out of it, and codes of any value) and says which files another program
// holds open. The task scheduler is a stand-in that runs the scheduled checks when the input says, so
// no check waits out its second.
//
// Properties:
// - the scheduler hands on every event it was given exactly once, in arrival order and with its code
//   unchanged, and nothing it was not given; after stop nothing more;
// - nothing outside the watched folder is ever offered: every ready path names an entry that is not
//   a symbolic link and whose real path lies inside the folder;
// - a ready path was named by an event, or lies below a folder an event (or the first-time sync)
//   named, and is offered once per list; a ready folder holds nothing (a folder found ready goes as
//   its regular files and empty folders, so no transfer is given a folder to walk);
// - the entries outside the watched folder are left as they were;
// - the pending files of the folder (HotFolderGenerator, fed ready lists, offers, refusals, requeues
//   and deferral from the input) follow their model: each path pending once, a batch offered is
//   exactly what was pending, a refused or requeued batch goes back in front, never an empty batch;
// - every log line is one line.

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "autodelivery/BroadcastSignalPool.h"
#include "autodelivery/FileEvent.h"
#include "autodelivery/FileEventScheduler.h"
#include "autodelivery/HotFolderGenerator.h"
#include "autodelivery/WinAppFileEventGenerator.h"
#include "config/JsonConfig.h"
#include "fuzz/FuzzSupport.h"
#include "logging/LogText.h"
#include "logging/Logger.h"
#include "modules/TaskScheduler.h"
#include "modules/base/ServiceContainer.h"

namespace fs = std::filesystem;

namespace {

// Keeps the tasks; the target runs them.
class Tasks : public TaskScheduler {
 public:
  std::string scheduleTask(std::uint32_t, std::function<void()> task) override {
    pending.push_back(std::move(task));
    return "task-" + std::to_string(++made_);
  }
  void cancelTask(const std::string&) override {}
  // Runs what is pending, the tasks these schedule included, up to `limit` tasks.
  void runAll(int limit) {
    while (!pending.empty() && limit-- > 0) {
      std::function<void()> task = std::move(pending.front());
      pending.erase(pending.begin());
      if (task) task();
    }
  }
  std::vector<std::function<void()>> pending;

 private:
  int made_ = 0;
};

class Checks : public WinAppFileEventGenerator {
 public:
  using WinAppFileEventGenerator::WinAppFileEventGenerator;
  ~Checks() override { release(); }
  bool isFileComplete(const fileops::FilePath& path) override {
    return held.count(path.getUtf8String()) == 0 && ::access(path.getUtf8String().c_str(), F_OK) == 0;
  }
  std::set<std::string> held;
};

// A name of one path element from the input: any bytes but "/" and NUL, never "." or "..".
std::string elementName(FuzzedDataProvider& input) {
  const char* const names[] = {"a.txt", "sub", "n\nl", "x\x7f", " lead", "~$tmp", ".hidden", "back\\slash"};
  std::string name = input.ConsumeBool() ? input.PickValueInArray(names) : input.ConsumeRandomLengthString(12);
  for (char& c : name)
    if (c == '/' || c == '\0') c = '_';
  if (name.empty() || name == "." || name == "..") name = "e";
  return name;
}

bool inside(const fs::path& root, const fs::path& path) {
  const std::string r = root.string() + "/";
  return path.string().compare(0, r.size(), r) == 0;
}

}  // namespace

namespace {

void coalescing(FuzzedDataProvider& input) {
  auto pool = std::make_shared<ts::ptl::BroadcastSignalPool>();
  std::mutex lock;
  FileEventList out;
  pool->connect<FileEventList>(2, [&](const FileEventList& list) {
    std::lock_guard<std::mutex> hold(lock);
    out.insert(out.end(), list.begin(), list.end());
  });
  Tasks tasks;
  FileEventList in;
  {
    FileEventScheduler scheduler(input.ConsumeIntegralInRange(-2, 3), pool, tasks);
    scheduler.start();
    const int lists = input.ConsumeIntegralInRange(0, 6);
    for (int i = 0; i < lists; ++i) {
      FileEventList list;
      const int n = input.ConsumeIntegralInRange(0, 4);
      for (int k = 0; k < n; ++k)
        list.push_back(
            {fileops::FilePath(input.ConsumeRandomLengthString(16)), input.ConsumeIntegral<std::uint32_t>()});
      scheduler.handlePendingEvent(list);
      in.insert(in.end(), list.begin(), list.end());
      if (input.ConsumeBool()) tasks.runAll(4);
    }
    tasks.runAll(16);
    scheduler.stop();
  }
  tasks.runAll(16);  // a window's task after stop sends nothing
  pool->remove(2);
  FUZZ_CHECK(out.size() == in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    FUZZ_CHECK(out[i].path.getWideString() == in[i].path.getWideString());
    FUZZ_CHECK(out[i].code == in[i].code);
  }
}

// Puts `front` before `rest`, each path once (its first place kept).
std::vector<std::string> merged(const std::vector<std::string>& front, const std::vector<std::string>& rest) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto* list : {&front, &rest})
    for (const std::string& path : *list)
      if (seen.insert(path).second) out.push_back(path);
  return out;
}

std::vector<std::string> texts(const HotFolderGenerator::FileList& files) {
  std::vector<std::string> out;
  for (const fileops::FilePath& file : files) out.push_back(file.getUtf8String());
  return out;
}

void pendingFiles(FuzzedDataProvider& input) {
  Tasks tasks;
  HotFolderGenerator::Stages stages;
  stages.tasks = &tasks;
  HotFolderGenerator generator(stages);
  std::vector<std::string> model;
  std::vector<std::vector<std::string>> offers;  // what the callback was given
  bool take = true;
  int editing = 0;  // the callback drops its batch's first path before refusing
  generator.setTransferCallback([&](HotFolderGenerator::FileList& files, bool) {
    offers.push_back(texts(files));
    if (!take && editing > 0 && !files.empty()) files.erase(files.begin());
    return take;
  });
  const char* const names[] = {"/w/a", "/w/b", "/w/a/", "/w/n\nl", "/w/c"};
  for (int step = 0; step < 12 && input.remaining_bytes() > 0; ++step) {
    take = input.ConsumeBool();
    editing = input.ConsumeIntegralInRange(0, 1);
    const std::size_t offersBefore = offers.size();
    std::vector<std::string> list;
    const int n = input.ConsumeIntegralInRange(0, 4);
    for (int i = 0; i < n; ++i)
      list.push_back(input.ConsumeBool() ? std::string(input.PickValueInArray(names))
                                         : input.ConsumeRandomLengthString(10));
    // The UTF-16 form is what tells paths apart; a text that is not UTF-8 stands for several.
    for (std::string& path : list)
      if (!fuzz::validUtf8(path)) path = "/w/not-utf8";
    HotFolderGenerator::FileList files;
    for (const std::string& path : list) files.emplace_back(path);
    auto offer = [&](bool newFiles) {
      if (generator.isDeferred() && !newFiles) {
        FUZZ_CHECK(offers.size() == offersBefore);
        return;
      }
      const std::vector<std::string> batch = model;
      model.clear();
      if (batch.empty()) {
        FUZZ_CHECK(offers.size() == offersBefore);
        return;
      }
      FUZZ_CHECK(offers.size() == offersBefore + 1);
      FUZZ_CHECK(offers.back() == batch);
      if (take) return;
      std::vector<std::string> back = batch;
      if (editing > 0) back.erase(back.begin());
      model = merged(back, model);
    };
    switch (input.ConsumeIntegralInRange(0, 3)) {
      case 0:
        generator.onFilesReady(files);
        model = merged(model, list);
        offer(true);
        break;
      case 1: {
        const bool newFiles = input.ConsumeBool();
        generator.transferReadyFiles(newFiles);
        offer(newFiles);
        break;
      }
      case 2:
        generator.requeue(files);
        if (!list.empty()) model = merged(list, model);
        break;
      default:
        generator.setDeferred(input.ConsumeBool());
        break;
    }
    FUZZ_CHECK(offers.size() <= offersBefore + 1);
    for (std::size_t i = offersBefore; i < offers.size(); ++i) FUZZ_CHECK(!offers[i].empty());
    FUZZ_CHECK(texts(generator.pendingFiles()) == model);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    fuzz::LogLines::get();
    for (const char* name : {"AppFileEventGenerator", "FileEventScheduler", "HotFolderGenerator"})
      logger::get_logger(name)->set_level(logger::trace);
    return true;
  }();
  (void)ready;
  FuzzedDataProvider input(data, size);
  fuzz::LogLines::get().clear();
  JsonConfig config{fileops::FilePath()};
  ServiceContainer::registerInstance<IJsonConfig>(&config);
  coalescing(input);
  pendingFiles(input);

  const fs::path base = fuzz::Scratch::get().file("watched");
  std::error_code ignored;
  fs::remove_all(base, ignored);
  const fs::path root = base / "watch";
  const fs::path outside = base / "outside";
  fs::create_directories(root);
  fs::create_directories(outside / "dir");
  fuzz::Scratch::get().write("watched/outside/secret.txt", "outside");
  fuzz::Scratch::get().write("watched/outside/dir/inner.txt", "outside too");

  // The tree: every entry below root or below a folder made before it.
  std::vector<fs::path> folders{root};
  std::vector<fs::path> entries;
  const int count = input.ConsumeIntegralInRange(0, 10);
  for (int i = 0; i < count; ++i) {
    const fs::path parent = folders[input.ConsumeIntegralInRange<std::size_t>(0, folders.size() - 1)];
    const fs::path path = parent / elementName(input);
    if (fs::symlink_status(path, ignored).type() != fs::file_type::not_found) continue;
    switch (input.ConsumeIntegralInRange(0, 4)) {
      case 0:
        fs::create_directory(path, ignored);
        folders.push_back(path);
        break;
      case 1:
        fs::create_symlink(outside / "secret.txt", path, ignored);
        break;
      case 2:
        fs::create_directory_symlink(outside / "dir", path, ignored);
        break;
      case 3:
        if (!entries.empty())
          fs::create_symlink(entries[input.ConsumeIntegralInRange<std::size_t>(0, entries.size() - 1)], path, ignored);
        break;
      default:
        std::ofstream(path, std::ios::binary) << input.ConsumeRandomLengthString(16);
        break;
    }
    entries.push_back(path);
  }

  auto pool = std::make_shared<ts::ptl::BroadcastSignalPool>();
  std::mutex lock;
  std::vector<std::vector<fileops::FilePath>> offered;
  pool->connect<std::vector<fileops::FilePath>>(3, [&](const std::vector<fileops::FilePath>& list) {
    std::lock_guard<std::mutex> hold(lock);
    offered.push_back(list);
  });
  Tasks tasks;
  std::set<std::string> named;     // every path an event named
  std::set<std::string> everHeld;  // held open at some time
  {
    Checks checks(pool, tasks, fileops::FilePath(root.string()));
    for (int round = 0; round < 4 && input.remaining_bytes() > 0; ++round) {
      FileEventList events;
      const int n = input.ConsumeIntegralInRange(0, 8);
      for (int i = 0; i < n; ++i) {
        std::string path;
        switch (input.ConsumeIntegralInRange(0, 3)) {
          case 0:
            path = root.string() + "/../outside/secret.txt";
            break;
          case 1:
            path = root.string() + "/" + elementName(input);
            break;
          default:
            path = entries.empty() ? root.string()
                                   : entries[input.ConsumeIntegralInRange<std::size_t>(0, entries.size() - 1)].string();
            break;
        }
        if (input.ConsumeBool()) path = root.string();
        const std::uint32_t codes[] = {0, 1, 2, 3, 4, 5, 6, 0xFFFFFFFF};
        events.push_back({fileops::FilePath(path), input.PickValueInArray(codes)});
        named.insert(path);
      }
      if (input.ConsumeBool() && !entries.empty()) {
        const std::string held = entries[input.ConsumeIntegralInRange<std::size_t>(0, entries.size() - 1)].string();
        checks.held.insert(held);
        everHeld.insert(held);
      }
      if (input.ConsumeBool()) checks.held.clear();
      checks.handlePendingEvents(events);
      if (input.ConsumeBool()) tasks.runAll(16);
    }
    if (input.ConsumeBool()) {  // the first-time sync
      checks.awaitWholeFolder(fileops::FilePath(root.string()));
      named.insert(root.string());
    }
    tasks.runAll(64);
  }
  pool->remove(3);  // returns once the queued deliveries have run
  const auto underNamed = [&](const std::string& text) {
    for (fs::path parent = fs::path(text).parent_path(); !parent.empty() && parent != parent.root_path();
         parent = parent.parent_path())
      if (named.count(parent.string())) return true;
    return false;
  };

  const fs::path realRoot = fs::canonical(root);
  for (const auto& list : offered) {
    std::set<std::string> once;
    for (const fileops::FilePath& path : list) {
      const std::string text = path.getUtf8String();
      FUZZ_CHECK(once.insert(text).second);
      FUZZ_CHECK(named.count(text) == 1 || underNamed(text));
      const fs::file_status status = fs::symlink_status(text, ignored);
      FUZZ_CHECK(status.type() != fs::file_type::symlink);
      if (status.type() == fs::file_type::not_found) continue;
      if (status.type() == fs::file_type::directory) FUZZ_CHECK(fs::is_empty(text, ignored));
      const fs::path real = fs::canonical(text, ignored);
      FUZZ_CHECK(real == realRoot || inside(realRoot, real));
    }
  }
  FUZZ_CHECK(fuzz::Scratch::get().read("watched/outside/secret.txt") == "outside");
  FUZZ_CHECK(fuzz::Scratch::get().read("watched/outside/dir/inner.txt") == "outside too");
  for (const std::string& line : fuzz::LogLines::get().lines())
    for (char c : line) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
        std::fprintf(stderr, "line: %s\n", logger::escaped(line).c_str());
      FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    }
  ServiceContainer::clear();
  return 0;
}
