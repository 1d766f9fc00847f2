/*
 * Converts between counts of time since 1970 and date texts. All formatting ends in format(),
 * which works in whole seconds and UTC; the other formatting methods choose the moment and add a
 * suffix for the milliseconds. parseDate goes the other way but reads its fields as local time, so
 * it is not the inverse of format() unless the local zone is UTC.
 */
#include "common/DateTime.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>

#include "platform/RuntimeErrors.h"

namespace TessarinApp {

namespace {

constexpr std::int64_t kFarFutureSeconds = 630720000;  // 7300 days
constexpr std::int64_t kTicksPerMillisecond = 10000;
constexpr std::int64_t kTicksPerSecond = 10000000;

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The number in at most `length` characters of `text` from `position`, read as atoi does (0 without digits).
int field(const std::string& text, std::size_t position, std::size_t length) {
  return std::atoi(text.substr(position, length).c_str());
}

}  // namespace

std::string DateTime::format(std::int64_t seconds, const std::string& formatText) const {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm utc{};
  ::gmtime_r(&time, &utc);
  std::ostringstream out;
  // Keeps month and day names, where a format asks for them, independent of the global locale.
  out.imbue(std::locale::classic());
  out << std::put_time(&utc, formatText.c_str());
  return out.str();
}

std::string DateTime::formatNow(const std::string& formatText) const { return format(nowSeconds(), formatText); }

std::string DateTime::formatFarFuture(const std::string& formatText) const {
  return format(nowSeconds() + kFarFutureSeconds, formatText);
}

std::string DateTime::formatWithMillis(TimePoint time, const std::string& formatText, bool withMillis) const {
  const std::int64_t ticks = time.time_since_epoch().count();
  std::string text = format(ticks / kTicksPerSecond, formatText);
  if (withMillis) {
    // Takes the whole seconds out of the milliseconds: 12345678 ticks are 1234 ms and 1 s, which
    // leaves 234 and the suffix ".234". The fill below turns 50 into ".050".
    const std::int64_t millis = ticks / kTicksPerMillisecond - 1000 * (ticks / kTicksPerSecond);
    std::ostringstream suffix;
    suffix << '.' << std::setw(3) << std::setfill('0') << millis;
    text += suffix.str();
  }
  return text;
}

std::string DateTime::toIsoString(TimePoint time) const { return formatWithMillis(time, isoFormat, true) + "Z"; }

std::string DateTime::formatNowWithMillis(const std::string& formatText) const {
  const char* separator = formatText == fileNameFormat ? "-" : ".";
  return formatNow(formatText) + separator + std::to_string(getMillisecondPart());
}

int DateTime::getMillisecondPart() const {
  const std::int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  return static_cast<int>(nanos / 1000000 - (nanos / 1000000000) * 1000);
}

std::int64_t DateTime::parseDate(const std::string& text) const {
  // The second starts at character 17: a shorter text ends before it.
  if (text.size() <= 16) platform::throwInvalidStringPosition();
  std::tm local{};
  // tm counts years from 1900 and months from 0, so "2024-03-05" gives 124, 2 and 5, and the lower
  // bound of 100 stands for the year 2000.
  local.tm_year = std::max(field(text, 0, 4) - 1900, 100);
  local.tm_mon = std::max(field(text, 5, 2) - 1, 0);
  const int day = field(text, 8, 2);
  local.tm_mday = day <= 0 ? 1 : day;
  local.tm_hour = field(text, 11, 2);
  local.tm_min = field(text, 14, 2);
  local.tm_sec = field(text, 17, 2);
  local.tm_isdst = 0;
  // mktime carries fields that are too large into the next unit: February 31 of 2024 becomes March
  // 2.
  return static_cast<std::int64_t>(std::mktime(&local));
}

}  // namespace TessarinApp
