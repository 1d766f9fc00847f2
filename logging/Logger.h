#pragma once
// Named loggers from one process-wide registry, and the shared log-line format.
//
// A line reads: local date and time with milliseconds, the thread id in hex, two blanks (the second
// one opens the program prefix, when set), the program name with its process id, " [", the logger's
// name, the level tag, then the message. Finished lines go to one process-wide line callback.
//
// A writer never throws because of the callback: an exception the callback throws (the log file cannot
// be opened or written) is caught, counted (failed_line_count), and reported on standard error once
// per outage, that is for the first failure after a line was last written or the callback was set;
// the next line tries again.
// The writers return false for such a line, so the log start-up can test that the file is writable.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

namespace logger {

enum level : std::int32_t { error = 0, warning = 1, info = 2, debug = 3, trace = 4 };

constexpr int level_count = 5;

// Receives each finished line with its level.
using line_callback = std::function<void(level, const std::string&)>;

class logger {
 public:
  // Only the registry creates loggers (get_logger).
  logger(std::string name, const std::string& programPrefix);
  logger(const logger&) = delete;
  logger& operator=(const logger&) = delete;

  const std::string& name() const { return name_; }

  bool is_enabled(level lvl) const {
    return lvl >= 0 && lvl < level_count && enabled_[lvl].load(std::memory_order_relaxed);
  }

  // Sets flags 0..lvl and clears the flags above it; takes no lock.
  void set_level(level lvl);

  // Each writes one line of its level and returns false only when the line callback failed on it.
  template <typename... Args> bool error(const Args&... args) { return write(::logger::error, args...); }
  template <typename... Args> bool warning(const Args&... args) { return write(::logger::warning, args...); }
  template <typename... Args> bool info(const Args&... args) { return write(::logger::info, args...); }
  template <typename... Args> bool debug(const Args&... args) { return write(::logger::debug, args...); }
  template <typename... Args> bool trace(const Args&... args) { return write(::logger::trace, args...); }

 private:
  template <typename... Args> bool write(level lvl, const Args&... args) {
    std::unique_lock<std::mutex> lock(mutex_);
    MessageReset reset{message_};
    (append(args), ...);
    return emit(lvl);
  }

  // Empties the message buffer however the line ends.
  struct MessageReset {
    std::string& message;
    ~MessageReset() { message.clear(); }
  };

  void append(const std::string& text) { message_ += text; }
  void append(const char* text) { message_ += text ? text : ""; }
  void append(char c) { message_ += c; }
  void append(bool value) { message_ += value ? '1' : '0'; }
  template <typename T> void append(const T& value) {
    if constexpr (std::is_integral_v<T>) {
      message_ += std::to_string(value);
    } else if constexpr (std::is_floating_point_v<T>) {
      appendFloat(static_cast<double>(value));
    } else if constexpr (std::is_enum_v<T>) {
      message_ += std::to_string(static_cast<std::underlying_type_t<T>>(value));
    } else {
      message_ += std::string(value);
    }
  }
  void appendFloat(double value);

  // Builds the line from the message buffer and hands it to the line callback; false when that threw.
  bool emit(level lvl);

  std::string message_;
  std::string line_;
  const std::string name_;
  std::atomic<bool> enabled_[level_count];
  std::mutex mutex_;
  std::string prefixes_[level_count];
};

using ptr = std::shared_ptr<logger>;

// Registry and levels.
std::shared_ptr<logger> get_logger(const std::string& name);
std::map<std::string, level> logger_level_names();
level logger_level_from_name(const std::string& name);  // throws out_of_range "invalid map<K, T> key"
std::string logger_level_name(level lvl);               // "" for a value without a name
void set_global_log_level(level lvl);                   // also the POCO root priority
void set_all_loggers_level(level lvl);                  // also those made later; leaves the POCO root priority
void set_log_globals(level lvl, const std::string& programName, const std::string& processId);
// The path of the program's own log file, stored when its logging starts (LogInit::start); the empty
// text before that.
void set_log_file_path(const std::string& path);
std::string log_file_path();
level global_log_level();
void set_poco_root_priority(level lvl);
int poco_priority(level lvl);

// The line callback; an empty function removes it. It may throw to report a line it could not write.
void set_line_callback(line_callback callback);
// Lines whose callback threw, since the process started.
std::uint64_t failed_line_count();
void forward_line_to_poco(level lvl, const std::string& line);

// The time prefix of a line for a given clock reading: "YYYY-MM-DD hh:mm:ss.mmm <tid> ".
std::string format_time_prefix(std::int64_t unixMillis, unsigned long threadId);

}  // namespace logger

using LoggerPtr = std::shared_ptr<logger::logger>;
