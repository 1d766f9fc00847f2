// Date texts: reading a stored date as local time, and the UTC text forms (TZ is UTC in this target,
// so local time and UTC agree).
//
// Properties:
// - parseDate throws only std::out_of_range (for texts of 16 characters or fewer) and never crashes;
// - a time from 2000 on, formatted with dateTimeFormat and read back, is the same second;
// - format with any format text and formatWithMillis never crash; the milliseconds suffix is "."
//   and three digits.

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>

#include "common/DateTime.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const TessarinApp::DateTime dates;
  // 2000-01-01 to 9999-12-31 23:59:59: the years the four-digit text form can hold.
  const auto seconds = input.ConsumeIntegralInRange<std::int64_t>(946684800, 253402300799);
  FUZZ_CHECK(dates.parseDate(dates.format(seconds, TessarinApp::DateTime::dateTimeFormat)) == seconds);

  const auto ticks = input.ConsumeIntegralInRange<std::int64_t>(946684800LL * 10000000, 253402300799LL * 10000000);
  const std::string withMillis =
      dates.formatWithMillis(TessarinApp::DateTime::TimePoint(TessarinApp::DateTime::Ticks(ticks)),
                             TessarinApp::DateTime::dateTimeFormat, true);
  FUZZ_CHECK(withMillis.size() >= 4 && withMillis[withMillis.size() - 4] == '.');
  FUZZ_CHECK(dates.parseDate(withMillis) == ticks / 10000000);

  const std::string formatText = input.ConsumeRandomLengthString(64);
  (void)dates.format(input.ConsumeIntegral<std::int32_t>(), formatText);

  const std::string text = input.ConsumeRemainingBytesAsString();
  try {
    (void)dates.parseDate(text);
    FUZZ_CHECK(text.size() > 16);
  } catch (const std::out_of_range&) {
    FUZZ_CHECK(text.size() <= 16);
  }
  return 0;
}
