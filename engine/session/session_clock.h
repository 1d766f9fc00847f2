#pragma once
// The clock of the session's connection deadlines: monotonic microseconds. Tests install a faster one
// so that a designed time-out passes without waiting it out; null restores the monotonic clock.
// Process-wide; set it while no connection attempt runs.

#include <cstdint>

using session_clock_function = int64_t (*)();
void session_set_clock(session_clock_function clock);
int64_t session_clock_now_us();
