#pragma once
// Block buffering of the lines a log store writes to its file, so that a trace level costs one write
// per block instead of one per line.
//
// A buffer holds whole lines only, in arrival order, and hands them to the file layer (fs_write) as
// one block: when the next line would not fit (LOG_STORE_BLOCK_SIZE), when its oldest line has waited
// LOG_STORE_FLUSH_AGE_MS (checked by every add and by the flusher), when the store's descriptor
// changes or the store is freed, when its owner asks (log_store_flush, at the end of a transfer), and
// on a fatal signal. So a clean end writes every line, a killed process loses at most the lines of its
// last second, and no line is ever cut in two by the buffering. The bytes are those the store would
// have written line by line; only the number of writes changes.
//
// The flusher: one thread of the process (a plain thread, no engine slot: it takes no engine lock),
// started with the first buffer and joined when the last one is freed. Every LOG_STORE_FLUSH_PASS_MS it
// writes each buffer whose oldest line is due, so a line waits at most the age plus one pass (600 ms).
// Whether a line is due is judged on the buffer clock (log_store_set_clock; the monotonic clock by
// default), so tests decide it with a clock of their own and run a pass with log_store_flush_due.
//
// The fatal-signal flush: while buffers exist, SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT first write
// every buffer's complete lines (write(2) only, no lock, no allocation), then go on to the action that
// was installed before, so a crash report or core dump follows as it would have. A buffer whose block is
// being written at that moment is skipped rather than written twice.
//
// Locks: each buffer has a mutex of its own, taken by every call below and by the flusher; the store
// calls under its engine lock (engine lock first, then the buffer's). Write errors lose the block, as a
// failed line write lost the line before.

#include <cstddef>
#include <cstdint>

enum : int32_t {
  LOG_STORE_BLOCK_SIZE = 65536,
  LOG_STORE_FLUSH_AGE_MS = 500,
  LOG_STORE_FLUSH_PASS_MS = 100,
};

struct log_store_buffer;

// A registered, empty buffer with no descriptor; null when memory is short (the store then writes
// line by line).
log_store_buffer* log_store_buffer_create();
// Writes what it holds to its descriptor, unregisters and frees it.
void log_store_buffer_free(log_store_buffer* buffer);
// Writes what it holds to the old descriptor, then takes the new one (-1: none).
void log_store_buffer_set_fd(log_store_buffer* buffer, int32_t fd);
// Appends one whole line (at most LOG_STORE_BLOCK_SIZE bytes), writing the held block first when the
// line would not fit or the block is due.
void log_store_buffer_add(log_store_buffer* buffer, const char* line, size_t length);
// Writes what it holds now.
void log_store_buffer_flush(log_store_buffer* buffer);
