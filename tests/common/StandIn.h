#pragma once
// The stand-in program of the process tests, copied under a chosen name, and what it records.
// Tests copy it under names of their own (uniqueName), never under the application's program names:
// what a test looks for or ends machine-wide by name is then its own.

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/ProgramNames.h"
#include "common/FilePath.h"
#include "common/WinProcessFinder.h"
#include "platform/ProcessHandle.h"
#include "platform/ProcessList.h"

namespace standin {

// Copies the stand-in to `folder`/`name` (executable) and returns the copy's path.
inline std::string install(const std::string& folder, const std::string& name) {
  const std::filesystem::path target = std::filesystem::path(folder) / name;
  std::filesystem::create_directories(target.parent_path());
  std::filesystem::copy_file(TESSARIN_STANDIN, target, std::filesystem::copy_options::overwrite_existing);
  return target.string();
}

// The argv that the copy at `program` recorded, waiting up to 20 s for it to start; empty when it
// did not.
inline std::vector<std::string> recordedArguments(const std::string& program) {
  const std::string file = program + ".args";
  for (int i = 0; i < 2000 && !std::filesystem::exists(file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(file, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::size_t start = 0;
  for (std::size_t end; (end = content.find('\0', start)) != std::string::npos; start = end + 1)
    arguments.push_back(content.substr(start, end - start));
  return arguments;
}

// A file name that no other test process and no other call in this one uses: the stem, this
// program's process id and a count.
inline std::string uniqueName(const std::string& stem) {
  static std::atomic<int> made{0};
  return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(++made) + ".exe";
}

// Ends, by id, each process whose program file is `copy` (a canonical path), after the process was
// opened and its program file seen to be that copy: nothing else on the machine is touched.
inline void endProcessesOf(const std::string& copy) {
  const std::string name = std::filesystem::path(copy).filename().string();
  for (const std::uint32_t id : WinProcessFinder().findProcessIds(fileops::FilePath(name))) {
    platform::ProcessHandle process;
    std::string image;
    if (process.open(id) != 0 || platform::processImagePath(id, image) != 0 || image != copy) continue;
    int error = 0;
    if (process.kill() == 0) process.waitForEnd(std::chrono::seconds(20), error);
  }
}

// The application's programs as copies of the stand-in in one folder, under names of this run's own
// (ProgramNames for the code under test). At the end every process that still runs one of the copies
// is ended by its id.
class Installation {
 public:
  explicit Installation(std::string folder)
      : folder_(std::move(folder)),
        names_{uniqueName("TesApp"), uniqueName("TesClient"), uniqueName("TesUser"), uniqueName("TesWatchdog")} {}
  ~Installation() {
    for (const std::string& copy : installed_) endProcessesOf(copy);
  }
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  const ProgramNames& names() const { return names_; }
  const std::string& folder() const { return folder_; }
  std::string path(const std::string& name) const { return folder_ + "/" + name; }

  // Copies the stand-in into the folder under `name`; returns the copy's path.
  std::string install(const std::string& name) {
    const std::string copy = standin::install(folder_, name);
    installed_.push_back(std::filesystem::canonical(copy).string());
    return copy;
  }
  // The four programs.
  void installAll() {
    for (const std::string* name : {&names_.app, &names_.client, &names_.user, &names_.watchdog}) install(*name);
  }
  // The ids of the processes of the program `name`, ascending.
  std::vector<std::uint32_t> ids(const std::string& name) const {
    return WinProcessFinder().findProcessIds(fileops::FilePath(name));
  }

 private:
  const std::string folder_;
  const ProgramNames names_;
  std::vector<std::string> installed_;
};

}  // namespace standin
