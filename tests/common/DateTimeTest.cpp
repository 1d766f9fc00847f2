/*
 * Checks the conversion between second or tick counts and calendar text. Output is expected in UTC
 * under any zone, while parsing reads its text as local time, so each test sets the process-wide
 * zone before it creates a DateTime. Expected seconds come from utc(), which does not depend on
 * that zone.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <stdexcept>

#include "common/DateTime.h"

using TessarinApp::DateTime;

namespace {

// The 1 makes setenv replace a value already there, and tzset makes the C library read it again.
// The zone outlives the test that set it.
void setZone(const char* zone) {
  setenv("TZ", zone, 1);
  tzset();
}

// A tick is a ten-millionth of a second here: 15000000 ticks print as 1.500 seconds.
DateTime::TimePoint ticks(std::int64_t count) { return DateTime::TimePoint(DateTime::Ticks(count)); }

// Seconds of a UTC calendar time.
std::int64_t utc(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  // std::tm counts years from 1900 and months from 0, so March 2021 is stored as 121 and 2.
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return static_cast<std::int64_t>(::timegm(&t));
}

}  // namespace

TEST(DateTime, FormatsInUtcWhateverTheZone) {
  setZone("EST5");
  DateTime dt;
  EXPECT_EQ(dt.format(0, DateTime::dateTimeFormat), "1970-01-01 00:00:00");
  EXPECT_EQ(dt.format(utc(2021, 3, 4, 5, 6, 7), DateTime::fileNameFormat), "2021-03-04-05-06-07");
  EXPECT_EQ(dt.format(utc(2021, 3, 4, 5, 6, 7), DateTime::isoFormat), "2021-03-04T05:06:07");
  EXPECT_EQ(dt.formatWithMillis(ticks(15000000), DateTime::dateTimeFormat, true), "1970-01-01 00:00:01.500");
  EXPECT_EQ(dt.formatWithMillis(ticks(15000000), DateTime::dateTimeFormat, false), "1970-01-01 00:00:01");
  // Milliseconds are cut, not rounded, and padded to three digits: the 59999 ticks past the second
  // are 5.9999 ms and print as 005.
  EXPECT_EQ(dt.formatWithMillis(ticks(10059999), DateTime::dateTimeFormat, true), "1970-01-01 00:00:01.005");
  EXPECT_EQ(dt.toIsoString(ticks(15000000)), "1970-01-01T00:00:01.500Z");
  EXPECT_EQ(dt.toIsoString(ticks(utc(2024, 2, 29, 23, 59, 59) * 10000000 + 9990000)), "2024-02-29T23:59:59.999Z");
}

TEST(DateTime, CurrentAndFarFutureTimes) {
  setZone("UTC");
  DateTime dt;
  // The two clock readings bracket the formatted times, so a second that passes during the test
  // does no harm. The zone must be UTC, because the text is written in UTC but parsed as local
  // time.
  const std::int64_t before = std::time(nullptr);
  const std::int64_t now = dt.parseDate(dt.formatNow(DateTime::dateTimeFormat));
  const std::int64_t future = dt.parseDate(dt.formatFarFuture(DateTime::dateTimeFormat));
  const std::int64_t after = std::time(nullptr);
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
  // 630720000 seconds are 7300 days of 86400 seconds, or twenty years of 365 days.
  EXPECT_GE(future, before + 630720000);
  EXPECT_LE(future, after + 630720000);

  // Unlike formatWithMillis, this form does not pad: 5 ms ends in 5, and 005 would not match. The
  // character before the milliseconds depends on the format, a dash here and a dot below.
  EXPECT_TRUE(std::regex_match(dt.formatNowWithMillis(DateTime::fileNameFormat),
                               std::regex(R"(\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d-(0|[1-9]\d{0,2}))")));
  EXPECT_TRUE(std::regex_match(dt.formatNowWithMillis(DateTime::dateTimeFormat),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.(0|[1-9]\d{0,2}))")));
  for (int i = 0; i < 100; ++i) {
    const int millis = dt.getMillisecondPart();
    ASSERT_GE(millis, 0);
    ASSERT_LE(millis, 999);
  }
}

TEST(DateTime, ParseDateRules) {
  setZone("UTC");
  DateTime dt;
  struct Case {
    const char* text;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"2021-03-04 05:06:07", utc(2021, 3, 4, 5, 6, 7)},
      {"2021/03/04T05x06y07.123Z", utc(2021, 3, 4, 5, 6, 7)},  // separators and a tail are ignored
      {"1999-03-04 05:06:07", utc(2000, 3, 4, 5, 6, 7)},       // years before 2000 read as 2000
      {"1850-03-04 05:06:07", utc(2000, 3, 4, 5, 6, 7)},
      {"2021-00-00 00:00:00", utc(2021, 1, 1, 0, 0, 0)},       // month and day 0 read as January 1st
      {"2021-03-04 05:06:", utc(2021, 3, 4, 5, 6, 0)},         // 17 characters: the second is empty
      {"2021-03-04 05:06:7", utc(2021, 3, 4, 5, 6, 7)},
      {"abcd-03-04 05:06:07", utc(2000, 3, 4, 5, 6, 7)},       // no digits: year 0
      {"2021-12-31 23:59:60", utc(2022, 1, 1, 0, 0, 0)},       // fields are normalised by the conversion
  };
  for (const Case& c : cases) EXPECT_EQ(dt.parseDate(c.text), c.expected) << c.text;

  // These texts have 0, 10 and 16 characters. The shortest one accepted above has 17, which
  // reaches just up to the seconds.
  for (const char* shortText : {"", "2021-03-04", "2021-03-04 05:06"}) {
    try {
      dt.parseDate(shortText);
      ADD_FAILURE() << "no exception for '" << shortText << "'";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "invalid string position");
    }
  }
}

TEST(DateTime, ParseDateReadsLocalTime) {
  setZone("EST5");  // five hours behind UTC, no daylight saving
  DateTime dt;
  EXPECT_EQ(dt.parseDate("2021-03-04 05:06:07"), utc(2021, 3, 4, 10, 6, 7));
  // A UTC text read back as local time is off by the local offset, yet such texts still compare correctly.
  const std::int64_t now = utc(2023, 6, 1, 12, 0, 0);
  const std::int64_t readBack = dt.parseDate(dt.format(now, DateTime::dateTimeFormat));
  // 12:00 written in UTC is read as 12:00 EST, which is 17:00 UTC.
  EXPECT_EQ(readBack - now, 5 * 3600);
  EXPECT_LT(readBack, dt.parseDate(dt.format(now + 1, DateTime::dateTimeFormat)));
}
