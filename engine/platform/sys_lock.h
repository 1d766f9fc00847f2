#pragma once
// Engine locks: recursive locks that pass to their waiters in arrival order.
//
// An owner may acquire its lock again; every acquisition needs its own release. When the count drops
// to 0 the lock goes to the thread that has waited longest (first come, first served), so a waiter is
// never overtaken by a thread that arrives later. A lock that a thread still owns when it ends or
// unregisters is released for it completely and passes to its first waiter.
//
// The caller must be an engine thread or registered (sys_thread_register): the owner is the caller's
// thread slot. An unregistered caller gets SYS_WAIT_INVALID from sys_lock_acquire and SYS_NONE from
// sys_lock_create(1).
//
// Bad or stale handles: acquire returns SYS_WAIT_INVALID, release does nothing, destroy returns 0.

#include <cstdint>

#include "engine/platform/sys_wait.h"

// A new lock; held = 1 makes the caller its owner once. SYS_NONE when the table is full.
int32_t sys_lock_create(int32_t held);

// Waits up to timeout_ms for the lock. Returns a SYS_WAIT_ result; 2 when the lock is destroyed
// while the caller waits.
int32_t sys_lock_acquire(int32_t lock, uint32_t timeout_ms);

// Gives up one acquisition. A caller that is not the owner changes nothing.
void sys_lock_release(int32_t lock);

// Destroys a free lock or one the caller owns; every waiter gets SYS_WAIT_ABORTED. Returns 1, or 0
// when the handle is invalid or another thread owns the lock (which then keeps working).
int32_t sys_lock_destroy(int32_t lock);
