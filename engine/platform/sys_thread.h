#pragma once
// Engine threads: slots in a fixed table of 1024, a common start routine, joins with a time-out,
// wake events and sleeps that another thread can cut short.
//
// Every thread that calls the engine owns a slot: threads started with sys_thread_create get one,
// any other thread adopts one with sys_thread_register before its first engine call and returns it
// with sys_thread_unregister. The first thread that uses the layer gets slot 0 and number 0; slots are
// handed out in index order and a freed slot is reused only after every never-used one. Numbers come
// from a counter that starts at 1 and are never reused; the log stores print them in every line.
//
// A created thread runs body(user) on a stack of SYS_THREAD_STACK_SIZE bytes; its result is the exit
// code. When the body returns, every engine lock the thread still owns passes to its first waiter. A
// thread that is not detached keeps its slot until a join succeeds; a detached thread frees its slot
// itself when it ends (the engine detaches only right after creating).
//
// Waits block on one private event per thread (a mutex and a condition variable on the monotonic
// clock); a stale wake-up never restarts the full time-out. Results are the SYS_WAIT_ values.
//
// Thread-safe; no call blocks while holding the layer's table guard.

#include <cstddef>
#include <cstdint>

#include "engine/platform/sys_wait.h"

using sys_thread_body = int32_t (*)(void* user);

// Engine thread stacks: the designed 128 KB, and the size used on this platform. The deepest engine path
// (a message rendered into a 32767-byte stack buffer, then the caller's callback writing a log line
// through the common library's loggers into a file on that stack) measures about 47 KB under
// AddressSanitizer, and name resolution about 21 KB, of the 124 KB usable (tests/engine/platform/
// SysStackTest.cpp checks half as much again to spare), so the designed size is kept.
constexpr size_t SYS_THREAD_STACK_NOMINAL = 131072;
constexpr size_t SYS_THREAD_STACK_SIZE = 131072;

// Thread flags as the thread table stores them.
enum : int32_t {
  SYS_THREAD_SLEEPING = 1,
  SYS_THREAD_INTERRUPT_PENDING = 2,
  SYS_THREAD_DETACHED = 4,
  SYS_THREAD_REGISTERED = 8,
};

// Starts body(user) on a new thread; its slot, or SYS_NONE when no slot is free or the thread or its
// records cannot be made.
int32_t sys_thread_create(sys_thread_body body, void* user);

// Waits up to timeout_ms for the thread to end; on SYS_WAIT_OBTAINED stores its exit code (when
// exit_code is given) and frees the slot. SYS_WAIT_INVALID for the caller's own slot, a detached or
// free slot; SYS_WAIT_ABORTED when the thread is detached during the wait.
int32_t sys_thread_join(int32_t slot, int32_t* exit_code, uint32_t timeout_ms);

// Marks a running thread detached: it frees its slot when it ends, and waiting joins end with
// SYS_WAIT_ABORTED. A thread that has already ended is freed at once. Returns 0 only for a slot of 1024
// or more, else 1.
int32_t sys_thread_detach(int32_t slot);

// The caller's slot, adopting a free one (registered and detached) when the caller has none;
// SYS_NONE when no slot is free. Calling it twice returns the same slot.
int32_t sys_thread_register();

// Returns 1 when it released the caller's registered slot (its locks pass to their waiters), else 0
// (also for a thread started by sys_thread_create). The thread must register again before it uses the
// engine again.
int32_t sys_thread_unregister();

// The caller's slot, or SYS_NONE for a thread without one.
int32_t sys_thread_self();
// The caller's thread number, or SYS_NONE for a thread without a slot.
int32_t sys_thread_self_number();
// The number of the thread in a slot; SYS_NONE for a slot of 1024 or more or a free slot.
int32_t sys_thread_get_number(int32_t slot);
// The operating system's id of the calling thread.
uint32_t sys_thread_os_id();

// Signals the wake event of a live thread (a wake before the wait stays pending for it).
void sys_thread_wake(int32_t slot);
// Waits up to timeout_ms on the caller's own wake event.
int32_t sys_thread_wait_wake(uint32_t timeout_ms);

// Sleeps for the given microseconds (a remainder under 1000 is not slept). Returns 0 after the sleep
// (at once for a negative duration), 2 when it was interrupted, 3 when the underlying wait failed. A
// thread without a slot sleeps without the possibility of an interrupt.
int32_t sys_usleep(int64_t microseconds);
// sys_usleep(milliseconds x 1000); a negative value does nothing.
void sys_msleep(int32_t milliseconds);

// Sets the thread's interrupt-pending flag and, when it is inside sys_usleep, wakes it: that sleep (or,
// when none is in progress, the next one) returns 2. Returns 1, or 0 for a slot of 1024 or more or a
// slot without a live thread.
int32_t sys_thread_interrupt_sleep(int32_t slot);

// The smallest and largest timer periods in microseconds that sleeps can use. Timed waits are precise
// here, so the range is 1000 .. 2147483647.
void sys_timer_capabilities(int64_t* smallest_us, int64_t* largest_us);
