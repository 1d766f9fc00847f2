/*
 * Runs a loop that alternates a pass over one folder with a cancellable wait, deleting log files
 * whose last write lies beyond the retention. Each pass filters entries by file type, then by
 * name, then by age. Errors are handled at two levels: one entry's failure is logged and the pass
 * goes on, while a failure to read the folder leaves the pass and ends the loop. The atomic stop
 * flag and the timer are what stop shares with the running thread.
 */
#include "client/LogFilePruner.h"

#include <chrono>
#include <exception>

#include <boost/filesystem.hpp>

namespace bfs = boost::filesystem;

namespace client {

namespace {

// The size test keeps a lone "/" from becoming an empty path; "logs//" becomes "logs".
std::string withoutTrailingSeparators(std::string folder) {
  while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  return folder;
}

}  // namespace

LogFilePruner::LogFilePruner(const fileops::FilePath& folder, std::int32_t periodSeconds, std::uint16_t retentionDays,
                             Clock clock)
    : folder_(withoutTrailingSeparators(folder.getUtf8String())),
      periodSeconds_(periodSeconds),
      retentionDays_(retentionDays),
      clock_(std::move(clock)),
      log_(logger::get_logger("LogFilePruner")) {}

LogFilePruner::~LogFilePruner() = default;

// Gives 100-nanosecond ticks, the unit in which pruneFile compares ages; an injected clock has to
// use the same unit and epoch.
std::int64_t LogFilePruner::now() const {
  if (clock_) return clock_();
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, kTicksPerSecond>>>(sinceEpoch)
      .count();
}

void LogFilePruner::run() {
  try {
    while (!stopped_.load()) {
      pruneFolder();
      // A stop that arrived during the pass ends the loop here instead of entering the wait.
      if (stopped_.load()) break;
      timer_.run(std::chrono::seconds(periodSeconds_));
    }
  } catch (const std::exception& e) {
    log_->error("Prune log file got an error, exit pruner thread: ", e.what());
  }
}

void LogFilePruner::stop() {
  // The flag is set before the timer is cancelled, so a loop woken from its wait already sees it
  // and makes no further pass.
  stopped_ = true;
  timer_.cancel();
}

bool LogFilePruner::isLogFileName(const std::string& fileName) {
  // The last ".log" counts: "a.log.log" is judged by its second one, and a name that starts with
  // its only ".log" is refused.
  const std::size_t dot = fileName.rfind(".log");
  if (dot == std::string::npos || dot == 0) return false;
  const std::string rest = fileName.substr(dot + 4);
  if (rest.empty()) return true;
  // "a.log.12" leaves ".12" and passes; "a.log." leaves a single dot and "a.logx" leaves "x", and
  // both are refused.
  if (rest[0] != '.' || rest.size() == 1) return false;
  for (std::size_t i = 1; i < rest.size(); ++i)
    if (rest[i] < '0' || rest[i] > '9') return false;
  return true;
}

void LogFilePruner::pruneFolder() {
  const bfs::path folder(folder_);
  if (!fileops::FilePath(folder_).exists()) {
    if (log_->is_enabled(logger::debug)) log_->debug("No log files to prune in folder: ", folder_);
    return;
  }
  for (bfs::directory_iterator entry(folder), end; entry != end; ++entry) {
    // The try sits inside the loop so one bad entry doesn't cost the others their turn; errors
    // from opening or advancing the iterator lie outside it and reach the caller.
    try {
      if (!bfs::is_regular_file(entry->status())) continue;
      const std::string fileName = entry->path().filename().string();
      pruneFile(folder_ + "/" + fileName, fileName);
    } catch (const std::exception& e) {
      log_->error("Failed to prune log file: ", e.what());
    }
  }
}

void LogFilePruner::pruneFile(const std::string& path, const std::string& fileName) {
  if (!isLogFileName(fileName)) return;
  if (log_->is_enabled(logger::trace)) log_->trace("Checking expiry on log file:", path);
  // The file time comes in whole seconds and is scaled to ticks to match now().
  const std::int64_t written = static_cast<std::int64_t>(bfs::last_write_time(bfs::path(path))) * kTicksPerSecond;
  // With a retention of 1 day the limit is 864000000000 ticks: an age of exactly that is kept, one
  // tick more is deleted. A write time in the future gives a negative age and is kept.
  if (now() - written <= static_cast<std::int64_t>(retentionDays_) * kTicksPerDay) return;
  log_->info("Expiring log file:", path);
  bfs::remove(bfs::path(path));
}

}  // namespace client
