// The engine's clocks, file-time conversions, byte order and the process account.

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <string>

#include "engine/platform/err_code.h"
#include "engine/platform/sys_account.h"
#include "engine/platform/time_clock.h"

// The system clock is read after the engine's, so the two differ by the time between the calls.
// Five seconds of slack absorbs a slow machine, while a wrong epoch or unit still fails.
TEST(TimeClock, WallClockAgreesWithTheSystemAndSplitsIntoSecondsAndMicroseconds) {
  int64_t us = 0;
  EXPECT_EQ(time_now_us(&us), 0);
  const auto system = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_LT(std::llabs(system - us), 5000000);
  time_value now{};
  // Both fields start at -1, a value the dst check rejects, so a call that leaves the zone
  // unfilled is noticed.
  time_zone_value zone{-1, -1};
  EXPECT_EQ(time_now(&now, &zone), 0);
  EXPECT_GE(now.microseconds, 0);
  EXPECT_LT(now.microseconds, 1000000);
  EXPECT_LE(std::llabs(static_cast<int64_t>(now.seconds) - us / 1000000), 5);
  EXPECT_TRUE(zone.dst == 0 || zone.dst == 1);
  EXPECT_EQ(time_now_us(nullptr), 0);
}

TEST(TimeClock, MonotonicNeverGoesBack) {
  int64_t a = 0, b = 0;
  time_monotonic_us(&a);
  for (int i = 0; i < 1000; ++i) {
    time_monotonic_us(&b);
    ASSERT_GE(b, a);
    a = b;
  }
}

TEST(TimeClock, FileTimes) {
  int64_t ft = 0;
  EXPECT_EQ(time_to_filetime(0, &ft), 0);
  // Unix time 0 is 116444736000000000 ticks of 100 ns after the file-time epoch of 1601; each
  // further second adds 10000000 ticks.
  EXPECT_EQ(ft, 116444736000000000LL);
  time_to_filetime(1700000000, &ft);
  EXPECT_EQ(ft, 1700000000LL * 10000000 + 116444736000000000LL);

  struct Case {
    int64_t filetime;
    int32_t result;
    int64_t seconds;
  } cases[] = {
      {116444736000000000LL, 0, 0},
      {116444736000000000LL + 15 * 10000000LL + 9999999, 0, 15},  // whole seconds only
      {116444736000000000LL - 864000000000LL, -1, 0},             // 1969-12-31
      {116444736000000000LL + 4294967295LL * 10000000, 0, 4294967295LL},
      {116444736000000000LL + 4294967296LL * 10000000, -1, 0},
  };
  for (const Case& c : cases) {
    // A refused conversion must leave the output alone, so s starts at -1 and has to be -1 still.
    // Accepted seconds run from 0 to 4294967295, the unsigned 32-bit range.
    int64_t s = -1;
    EXPECT_EQ(time_from_filetime(c.filetime, &s), c.result) << c.filetime;
    EXPECT_EQ(s, c.result == 0 ? c.seconds : -1) << c.filetime;
  }
}

TEST(TimeClock, BrokenDownTimesAndByteOrder) {
  struct tm t;
  // 86400 + 3661 seconds is one day, one hour, one minute and one second: 2 January 1970,
  // 01:01:01. tm_year counts from 1900.
  ASSERT_EQ(time_gmtime(86400 + 3661, &t), &t);
  EXPECT_EQ(t.tm_year, 70);
  EXPECT_EQ(t.tm_mday, 2);
  EXPECT_EQ(t.tm_hour, 1);
  EXPECT_EQ(t.tm_min, 1);
  EXPECT_EQ(t.tm_sec, 1);
  EXPECT_EQ(time_localtime(0, &t), &t);
  EXPECT_EQ(time_gmtime(0, nullptr), nullptr);
  // The bytes are looked at in memory order, so 1 to 8 proves big-endian layout whatever the
  // host's own order.
  const uint64_t v = hton64(0x0102030405060708ULL);
  uint8_t bytes[8];
  memcpy(bytes, &v, 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(bytes[i], i + 1);
}

TEST(SysAccount, LowerCaseHostBackslashUser) {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  if (char* dot = strchr(host, '.')) *dot = '\0';
  std::string expected = std::string(host) + "\\" + getpwuid(geteuid())->pw_name;
  // tolower is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  char buffer[512];
  uint32_t size = sizeof buffer;
  ASSERT_EQ(sys_get_user_account(buffer, &size), 1);
  EXPECT_EQ(std::string(buffer), expected);
  EXPECT_EQ(size, expected.size());

  // size goes in as the buffer's capacity. On success it comes back as the length without the NUL,
  // on failure as the capacity needed with it.
  size = static_cast<uint32_t>(expected.size());  // no room for the NUL
  EXPECT_EQ(sys_get_user_account(buffer, &size), 0);
  EXPECT_EQ(size, expected.size() + 1);
  EXPECT_EQ(err_get_last(3), err_make_code(122, 3));
}

TEST(TimeClock, ZoneIsTheRuntimeLibrarysStandardOffsetAndDaylightFlag) {
  const char* saved = getenv("TZ");
  // The text is copied because setenv may invalidate the pointer getenv returned.
  const std::string before = saved != nullptr ? saved : "";
  struct Case {
    const char* tz;
    // West counts positive: EST5EDT gives 5 * 60 = 300, IST-5:30 lies east and gives -330. dst
    // says that the zone has a daylight rule, not that it is in force today.
    int32_t minutes_west, dst;
  } cases[] = {{"EST5EDT", 300, 1}, {"UTC0", 0, 0}, {"IST-5:30", -330, 0}};
  for (const Case& c : cases) {
    setenv("TZ", c.tz, 1);
    time_value now;
    time_zone_value zone{};
    time_now(&now, &zone);
    EXPECT_EQ(zone.minutes_west, c.minutes_west) << c.tz;
    EXPECT_EQ(zone.dst, c.dst) << c.tz;
  }
  if (saved != nullptr) {
    setenv("TZ", before.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}
