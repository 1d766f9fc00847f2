#pragma once
// LogFilePruner: deletes the old log files of one folder, at once and then once per period.
//
// A pass looks at the folder's own entries (subfolders are not entered) and deletes every regular file
// whose name is a log file's, "<name>.log" or one of its daily archives "<name>.log.<number>", and that
// was last written more than `retentionDays` days (of 24 hours) ago; a file exactly that old is kept.
// Other files are never touched, also in a folder whose own path contains ".log".
//
// Lines (logger "LogFilePruner"): a missing folder gives debug "No log files to prune in folder: " and
// the folder on every pass; a file that cannot be examined or deleted gives error "Failed to prune log
// file: " with the reason and is tried again next pass; a folder that cannot be read ends the loop
// with error "Prune log file got an error, exit pruner thread: " and the reason.
//
// run loops until stop: a pass, then a wait of the period that stop ends at once. A stop that comes
// before run has begun still ends it (run then makes no pass). stop may be called from any thread;
// run belongs to one thread. The clock (100-nanosecond ticks since 1970, UTC) is a seam for the tests.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "common/AsyncTimer.h"
#include "common/FilePath.h"
#include "logging/Logger.h"

namespace client {

class LogFilePruner {
 public:
  using Clock = std::function<std::int64_t()>;

  static constexpr std::int64_t kTicksPerSecond = 10000000;
  static constexpr std::int64_t kTicksPerDay = 864000000000;

  LogFilePruner(const fileops::FilePath& folder, std::int32_t periodSeconds, std::uint16_t retentionDays,
                Clock clock = Clock());
  virtual ~LogFilePruner();
  LogFilePruner(const LogFilePruner&) = delete;
  LogFilePruner& operator=(const LogFilePruner&) = delete;

  void run();
  void stop();
  // One pass over the folder; throws what reading the folder throws.
  void pruneFolder();

  // Whether a file of this name is a log file: "<name>.log" or "<name>.log.<digits>".
  static bool isLogFileName(const std::string& fileName);

 private:
  // Tests and deletes one regular file; throws on a failure to read its time or to delete it.
  void pruneFile(const std::string& path, const std::string& fileName);
  std::int64_t now() const;

  const std::string folder_;  // UTF-8, without a trailing separator
  const std::int32_t periodSeconds_;
  const std::uint16_t retentionDays_;
  const Clock clock_;
  std::atomic<bool> stopped_{false};
  AsyncTimer timer_;
  LoggerPtr log_;
};

}  // namespace client
