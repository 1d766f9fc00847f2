#include "logging/Logger.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>

namespace logger {

// Defined in LoggerRegistry.cpp: the installed callback, read without the registry lock.
std::shared_ptr<const line_callback> current_line_callback();

namespace {

const char* const kTags[level_count] = {"-ERROR] ", "-WARN] ", "-INFO] ", "-DEBUG] ", "-TRACE] "};

std::atomic<std::uint64_t> failedLines{0};
// Set by the first failure of an outage, cleared by the next line written.
std::atomic<bool> outageReported{false};

// Allocates nothing, so it also reports an out-of-memory failure of the callback.
void report_failed_line(const char* what) noexcept {
  failedLines.fetch_add(1, std::memory_order_relaxed);
  if (outageReported.exchange(true)) return;
  char text[1024];
  const int length = std::snprintf(text, sizeof text,
                                   "Tessarin: a log line could not be written (%.800s); the log tries again with "
                                   "each line, and failures are counted until one is written\n",
                                   what);
  if (length <= 0) return;
  // Straight to the descriptor: no stream state or lock that a failing log could leave behind.
  const std::size_t size = std::min(static_cast<std::size_t>(length), sizeof text - 1);
  if (::write(STDERR_FILENO, text, size) < 0) {
  }
}

}  // namespace

// Called when the line callback changes: an outage of the destination before is over, so the first
// failure of the new one is reported again (and counted, as every failure is).
void end_line_outage() noexcept { outageReported.store(false, std::memory_order_relaxed); }

namespace {

unsigned long current_thread_id() {
  thread_local const unsigned long id = static_cast<unsigned long>(::syscall(SYS_gettid));
  return id;
}

// Splits a clock reading into whole seconds and milliseconds 0..999 (also before 1970).
void split_millis(std::int64_t unixMillis, std::time_t& seconds, int& millis) {
  seconds = static_cast<std::time_t>(unixMillis / 1000);
  millis = static_cast<int>(unixMillis % 1000);
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
}

// "YYYY-MM-DD hh:mm:ss." of a second in local time, into `buffer`; returns the length.
std::size_t format_second(std::time_t seconds, char* buffer, std::size_t size) {
  std::tm local{};
  localtime_r(&seconds, &local);
  const int n = std::snprintf(buffer, size, "%04d-%02d-%02d %02d:%02d:%02d.", local.tm_year + 1900, local.tm_mon + 1,
                              local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return n > 0 ? std::min(static_cast<std::size_t>(n), size - 1) : 0;
}

void append_millis(std::string& out, int millis) {
  const char digits[3] = {static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                          static_cast<char>('0' + millis % 10)};
  out.append(digits, 3);
}

// The time prefix of a line written now by this thread: the same text as format_time_prefix, with the
// date and time of the current second and the thread's id formatted once per thread and reused.
void append_current_time_prefix(std::string& out, std::int64_t unixMillis) {
  struct Cache {
    std::time_t second = 0;
    bool valid = false;
    char secondText[64];
    std::size_t secondLength = 0;
    char idText[32];
    std::size_t idLength = 0;
  };
  thread_local Cache cache;
  std::time_t seconds;
  int millis;
  split_millis(unixMillis, seconds, millis);
  if (!cache.valid || cache.second != seconds) {
    cache.secondLength = format_second(seconds, cache.secondText, sizeof cache.secondText);
    cache.second = seconds;
    if (cache.idLength == 0) {
      const int n = std::snprintf(cache.idText, sizeof cache.idText, " %lx ", current_thread_id());
      cache.idLength = n > 0 ? std::min(static_cast<std::size_t>(n), sizeof cache.idText - 1) : 0;
    }
    cache.valid = true;
  }
  out.append(cache.secondText, cache.secondLength);
  append_millis(out, millis);
  out.append(cache.idText, cache.idLength);
}

}  // namespace

logger::logger(std::string name, const std::string& programPrefix) : name_(std::move(name)) {
  for (int i = 0; i < level_count; ++i) {
    enabled_[i].store(true);
    prefixes_[i] = programPrefix + " [" + name_ + kTags[i];
  }
}

void logger::set_level(level lvl) {
  for (int i = 0; i < level_count; ++i) enabled_[i].store(i <= lvl, std::memory_order_relaxed);
}

void logger::appendFloat(double value) {
  char buffer[64];
  int n = std::snprintf(buffer, sizeof buffer, "%f", value);
  if (n >= static_cast<int>(sizeof buffer)) {
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(&big[0], big.size(), "%f", value);
    big.resize(static_cast<std::size_t>(n));
    message_ += big;
  } else if (n > 0) {
    message_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::uint64_t failed_line_count() { return failedLines.load(std::memory_order_relaxed); }

bool logger::emit(level lvl) {
  using namespace std::chrono;
  const auto now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const std::string& prefix = prefixes_[(lvl >= 0 && lvl < level_count) ? lvl : ::logger::trace];
  line_.clear();
  append_current_time_prefix(line_, now);
  line_ += prefix;
  line_ += message_;
  const auto callback = current_line_callback();
  if (!callback) return true;
  try {
    (*callback)(lvl, line_);
  } catch (const std::exception& e) {
    report_failed_line(e.what());
    return false;
  } catch (...) {
    report_failed_line("unknown exception");
    return false;
  }
  if (outageReported.load(std::memory_order_relaxed)) outageReported.store(false, std::memory_order_relaxed);
  return true;
}

std::string format_time_prefix(std::int64_t unixMillis, unsigned long threadId) {
  std::time_t seconds;
  int millis;
  split_millis(unixMillis, seconds, millis);
  char buffer[64];
  std::string prefix(buffer, format_second(seconds, buffer, sizeof buffer));
  append_millis(prefix, millis);
  char id[32];
  const int n = std::snprintf(id, sizeof id, " %lx ", threadId);
  if (n > 0) prefix.append(id, std::min(static_cast<std::size_t>(n), sizeof id - 1));
  return prefix;
}

}  // namespace logger
