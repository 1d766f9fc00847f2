#pragma once
// FileMonitor: watches one upload folder with all its subfolders and broadcasts its raw changes as
// lists of FileEvent on signal 1 of the folder's signal pool, the first stage of the folder's upload
// pipeline. With no signal 1 in the pool (nothing connected yet, or removed) the lists go nowhere.
//
// start(folder) returns whether the monitor runs; stop() ends it and may be followed by another start.
// resume(folder) starts again after a stop and reports, as code 1, every entry below the folder that
// changed while nothing watched it (the network folder's pipeline stops its monitor while the share is
// away); without a stop of that folder before, it is start. The owner may call all three from any
// thread; they never interleave.
//
// activity() is what the monitor heard of each file as it heard it (FileActivity), for the readiness
// checks; a monitor notes each change there before its list is broadcast.

#include <cstdint>
#include <memory>
#include <string>

#include "common/FilePath.h"

class FileActivity;
namespace logger {
class logger;
}
namespace ts {
namespace ptl {
class BroadcastSignalPool;
}
}  // namespace ts

class FileMonitor {
 public:
  // The number of the pool's signal that carries the lists.
  static constexpr std::uint32_t kChangeSignal = 1;

  explicit FileMonitor(std::shared_ptr<ts::ptl::BroadcastSignalPool> signalPool);
  FileMonitor(const FileMonitor&) = delete;
  FileMonitor& operator=(const FileMonitor&) = delete;
  virtual ~FileMonitor();

  // The folder as UTF-8 text.
  virtual bool start(const std::string& folder) = 0;
  virtual void stop() = 0;
  virtual bool resume(const std::string& folder) = 0;

  const std::shared_ptr<FileActivity>& activity() const { return activity_; }

 protected:
  fileops::FilePath folder_;  // empty until start, cleared by stop
  std::shared_ptr<ts::ptl::BroadcastSignalPool> signalPool_;
  std::shared_ptr<logger::logger> log_;  // "FileMonitor"
  const std::shared_ptr<FileActivity> activity_;
};
