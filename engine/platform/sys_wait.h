#pragma once
// Handles and wait results shared by every blocking operation of the engine's system layer.
//
// Threads, locks and events are records in three fixed tables and are named by their index: a thread
// slot 0..1023, a lock 0..8191, an event 0..2047. SYS_NONE (-1) means "none", or "failed" where an
// operation returns a handle.
//
// Every wait (lock acquire, event wait, join, wake wait, sleep) returns one of the four results below.
// Time-outs are milliseconds; SYS_INFINITE waits without limit. Every time-out runs on the monotonic
// clock, so a step of the wall clock neither shortens nor stretches a wait.

#include <cstdint>

enum : int32_t {
  SYS_THREAD_SLOTS = 1024,
  SYS_LOCK_SLOTS = 8192,
  SYS_EVENT_SLOTS = 2048,
  SYS_NONE = -1,
};

enum : int32_t {
  SYS_WAIT_OBTAINED = 0,  // lock owned, event signal taken, join done, sleep completed
  SYS_WAIT_TIMEOUT = 1,   // the time-out passed first
  SYS_WAIT_ABORTED = 2,   // object destroyed during the wait, joined thread detached, sleep interrupted
  SYS_WAIT_INVALID = 3,   // bad handle, caller without a slot, or the underlying wait failed
};

constexpr uint32_t SYS_INFINITE = 0xFFFFFFFFu;
