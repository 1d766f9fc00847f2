#pragma once
// Date texts of the system: UTC times in fixed formats, a date 7300 days ahead, millisecond suffixes,
// and the reading of a stored date text as local time. No state; make one on the stack.

#include <chrono>
#include <cstdint>
#include <ratio>
#include <string>

namespace TessarinApp {

class DateTime {
 public:
  // A system-clock time point: 100-nanosecond ticks since 1970-01-01 00:00 UTC.
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
  using TimePoint = std::chrono::time_point<std::chrono::system_clock, Ticks>;

  static constexpr const char* dateTimeFormat = "%Y-%m-%d %H:%M:%S";
  static constexpr const char* fileNameFormat = "%Y-%m-%d-%H-%M-%S";
  static constexpr const char* isoFormat = "%Y-%m-%dT%H:%M:%S";

  virtual ~DateTime() = default;

  // `seconds` since 1970 in UTC, formatted with strftime conversions.
  std::string format(std::int64_t seconds, const std::string& formatText) const;
  std::string formatNow(const std::string& formatText) const;
  // The current time plus 630720000 seconds (7300 days).
  std::string formatFarFuture(const std::string& formatText) const;
  // The whole seconds of `time` in UTC; with milliseconds followed by "." and three digits.
  std::string formatWithMillis(TimePoint time, const std::string& formatText, bool withMillis) const;
  // formatWithMillis with isoFormat and milliseconds, followed by "Z".
  std::string toIsoString(TimePoint time) const;
  // formatNow, then "-" (for fileNameFormat) or ".", then getMillisecondPart() without leading zeros.
  std::string formatNowWithMillis(const std::string& formatText) const;
  // The milliseconds within the current second of the steady clock (0 to 999); not the wall clock's.
  int getMillisecondPart() const;
  // Reads a text in dateTimeFormat (or longer) as local time. Years before 2000 read as 2000, month
  // and day 0 as 1; the characters between the fields are ignored. Throws std::out_of_range for a
  // text of 16 characters or fewer.
  std::int64_t parseDate(const std::string& text) const;
};

}  // namespace TessarinApp
