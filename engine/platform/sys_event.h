#pragma once
// Engine events: auto-reset events with at most one pending signal.
//
// A signal releases exactly one wait: the longest-waiting thread when one waits (the event stays not
// signalled), else the next sys_event_wait, which then returns at once. Signals do not count up: two
// signals with nobody waiting leave one pending.
//
// Waiting needs a thread slot (engine thread or sys_thread_register); signal and reset may come from
// any thread. Bad or stale handles: wait returns SYS_WAIT_INVALID, destroy 0, signal and reset nothing.

#include <cstdint>

#include "engine/platform/sys_wait.h"

// A new event, not signalled; SYS_NONE when the table is full.
int32_t sys_event_create();

void sys_event_signal(int32_t event);
void sys_event_reset(int32_t event);

// Takes the pending signal or waits up to timeout_ms for one. Returns a SYS_WAIT_ result; 2 when the
// event is destroyed while the caller waits.
int32_t sys_event_wait(int32_t event, uint32_t timeout_ms);

// Destroys the event; every waiter gets SYS_WAIT_ABORTED. Returns 1, or 0 for an invalid handle.
int32_t sys_event_destroy(int32_t event);
