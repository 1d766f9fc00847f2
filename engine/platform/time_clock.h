#pragma once
// The engine's clocks and time conversions.
//
// time_now and time_now_us read the wall clock (seconds and microseconds since 1970 UTC): they stamp
// log lines, statistics and file times. Every time-out, timer and expiry inside the engine runs on
// time_monotonic_us instead, so a step of the wall clock neither holds nor fires a timer.
//
// Thread-safe; no state.

#include <time.h>

#include <cstdint>

struct time_value {
  int32_t seconds;       // since 1970-01-01 UTC
  int32_t microseconds;  // 0..999999
};

// The runtime library's zone values (timezone and daylight after tzset).
struct time_zone_value {
  int32_t minutes_west;  // of UTC, in standard time
  int32_t dst;           // 1 when the zone observes daylight saving time
};

// Difference between the file-time epoch (1601) and 1970, in 100-nanosecond units.
constexpr int64_t TIME_FILETIME_1970 = 116444736000000000LL;

// Wall clock; zone may be null. Returns 0.
int32_t time_now(time_value* now, time_zone_value* zone);
// Wall clock in microseconds since 1970; nothing is stored when out is null. Returns 0.
int32_t time_now_us(int64_t* out);
// Monotonic microseconds (arbitrary origin, never steps back). Returns 0.
int32_t time_monotonic_us(int64_t* out);

// Broken-down UTC or local time of seconds since 1970 into out; out, or null when it cannot convert.
struct tm* time_gmtime(int64_t seconds, struct tm* out);
struct tm* time_localtime(int64_t seconds, struct tm* out);

// Seconds since 1970 to 100-nanosecond units since 1601. Returns 0.
int32_t time_to_filetime(int64_t seconds, int64_t* filetime);
// The whole seconds since 1970 of a file time; -1 (nothing stored) before 1970 or 2^32 seconds or more
// after it.
int32_t time_from_filetime(int64_t filetime, int64_t* seconds);

// The 64-bit value in network (big-endian) byte order.
uint64_t hton64(uint64_t value);
