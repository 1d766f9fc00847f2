/*
 * Reads the wall and monotonic clocks and converts seconds since 1970 to calendar fields or to
 * file times in units of 100 nanoseconds. Results go to the caller's storage, and a null output
 * pointer is accepted throughout.
 */
#include "engine/platform/time_clock.h"

#include <endian.h>

int32_t time_now(time_value* now, time_zone_value* zone) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (now != nullptr) {
    now->seconds = static_cast<int32_t>(ts.tv_sec);
    now->microseconds = static_cast<int32_t>(ts.tv_nsec / 1000);
  }
  if (zone != nullptr) {
    // The runtime library's zone: the standard offset and whether the zone observes daylight saving.
    tzset();
    // The library counts seconds west of UTC, so a zone one hour east has -3600 and gives -60.
    // tzset must run first, as it sets both globals.
    zone->minutes_west = static_cast<int32_t>(timezone / 60);
    zone->dst = daylight != 0 ? 1 : 0;
  }
  return 0;
}

int32_t time_now_us(int64_t* out) {
  if (out == nullptr) return 0;
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  *out = static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  return 0;
}

int32_t time_monotonic_us(int64_t* out) {
  if (out == nullptr) return 0;
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  *out = static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  return 0;
}

struct tm* time_gmtime(int64_t seconds, struct tm* out) {
  if (out == nullptr) return nullptr;
  const time_t t = static_cast<time_t>(seconds);
  return gmtime_r(&t, out);
}

struct tm* time_localtime(int64_t seconds, struct tm* out) {
  if (out == nullptr) return nullptr;
  const time_t t = static_cast<time_t>(seconds);
  return localtime_r(&t, out);
}

int32_t time_to_filetime(int64_t seconds, int64_t* filetime) {
  if (filetime != nullptr) *filetime = seconds * 10000000 + TIME_FILETIME_1970;
  return 0;
}

int32_t time_from_filetime(int64_t filetime, int64_t* seconds) {
  if (filetime < TIME_FILETIME_1970) return -1;
  const int64_t s = (filetime - TIME_FILETIME_1970) / 10000000;
  // Accepted results are 0 to 4294967295; anything outside returns -1 and leaves the output
  // unwritten. Fractions are dropped: 15000000 units past 1970 give 1 second.
  if (s >= 4294967296LL) return -1;
  if (seconds != nullptr) *seconds = s;
  return 0;
}

uint64_t hton64(uint64_t value) { return htobe64(value); }
