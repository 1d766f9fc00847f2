#pragma once
// The log store: the sink of the engine's trace lines (session trace, control-channel and data-channel
// traces).
//
// A store formats one printf-style line, prefixes it with the UTC time stamp
// "YYYY-MM-DD hh:mm:ss.mmm (N) " (N: the writing engine thread's number) or a channel tag
// ("DATA_CHANNEL: ", "CONTROL_CHANNEL: "), ends it with a line feed, and hands it to the owner's line
// function when the sink has one, else writes it to the attached file descriptor. Until a file is
// attached the store keeps the most recent complete lines in a 64000-byte ring (ring mode, on at
// creation), which a flushing attach writes out oldest first; a non-flushing attach drops the ring and
// stops it.
//
// Admission: a store without a sink takes no line at all; a store that is not enabled takes only lines
// written with LOG_STORE_ALWAYS; a store with ring mode off, no file and no line function takes
// nothing. Every line is one line: the control characters of the formatted text (a certificate's name
// or a line of the server holding a line feed, ...) are written as \n, \r or \xNN, tabs and the text's
// own last line feed excepted, so that no text of a peer can start a line of its own. Lines are cut,
// never split: the text to 4095 characters (after escaping); a line for the file longer than
// 4096 characters to its first 4096 and "... (truncated)\n"; a line for the line function longer than
// 4096 characters after 4076 characters and the same marker; a line kept in the ring to 4096 characters
// ending in "...\n".
//
// Lines for the file are written in whole blocks (log_store_buffer.h): held in the store's block until
// it is full, its oldest line is half a second old, the descriptor changes, the owner flushes
// (log_store_flush, at the end of a transfer) or frees the store, or a fatal signal arrives. The file's
// bytes are those of a line-by-line write; a clean end writes every line, a killed process loses at most
// its last second, and no line is split between two writes. The ring's flush is one write, as before.
//
// Locks: every writer holds the store's engine lock for the whole line, so lines from several threads
// never interleave (a store that is not enabled refuses a line that is not LOG_STORE_ALWAYS before
// taking the lock, and formats nothing for it); the line function and the block's hand-over run under it (a line function must not
// wait for another thread that writes into the same store). Callers must be engine threads or
// registered. No allocation per line: each line is built in the store's own buffer. Write errors on
// the descriptor are ignored (the block is lost).
//
// The descriptor is an engine descriptor (fs_open, fs_file.h), written with fs_write and closed with
// fs_close, like every file the engine opens: it is an index into the file layer's table, not a
// Linux descriptor, so writing or closing it as one would reach whatever the process holds under
// that number (its standard input or output, a socket, another file).
//
// Ownership: the store borrows its sink (set by the owner after creation, kept until the store is
// freed) and owns the descriptor only when log_store_free is asked to close it.

#include <cstdarg>
#include <cstdint>

// Write flags.
enum : int32_t {
  LOG_STORE_STAMP = 0x1,     // time-stamp the line also on thread number 0
  LOG_STORE_ALWAYS = 0x2,    // write even when the store is not enabled
  LOG_STORE_DATA = 0x20,     // data-channel line: "DATA_CHANNEL: " instead of the time stamp
  LOG_STORE_CONTROL = 0x40,  // control-channel line: "CONTROL_CHANNEL: " (DATA wins when both are set)
};

enum : int32_t {
  LOG_STORE_RING_SIZE = 64000,
  LOG_STORE_TEXT_MAX = 4095,  // characters of formatted text per line
  LOG_STORE_LINE_MAX = 4096,  // characters of a line before it is cut
  LOG_STORE_LINE_FUNCTION_CUT = 4076,
};

struct log_store_sink;
struct log_store_buffer;

// Receives each finished line: channel is 1 for a control- or data-channel line, else 0.
using log_store_line_function = void (*)(log_store_sink* sink, int32_t channel, const char* line);

// The owner's sink record; the store uses only its line function.
struct log_store_sink {
  void* owner;
  log_store_line_function line;
};

struct log_store {
  int32_t fd;         // engine descriptor; -1 when no file is attached
  int32_t enabled;    // 0: only LOG_STORE_ALWAYS lines are taken
  int32_t ring_mode;  // 1: every line is also kept in the ring
  log_store_sink* sink;
  int32_t lock;
  log_store_buffer* buffer;  // the file's block; null when memory was short (lines go out one by one)
  // The time stamp's date and time part of the last line, for the next line of the same second.
  int64_t stamp_second;
  int32_t stamp_length;
  char stamp[32];
  // The ring: complete NUL-terminated lines, oldest first from `ring_oldest` up to `ring_write`
  // (wrapping at the end); `ring_filled` tells a full ring from an empty one when the two meet.
  int32_t ring_write;
  int32_t ring_oldest;
  int32_t ring_filled;
  char ring[LOG_STORE_RING_SIZE];
  // Longest prefix, the text, the line feed, the NUL and the truncation marker.
  char line[64 + LOG_STORE_TEXT_MAX + 1 + 1 + 16];
  // The formatted text before its control characters are escaped into `line`.
  char text[LOG_STORE_TEXT_MAX + 1];
};

// A store with no file, enabled, ring mode on, an empty ring and no sink; null when memory or a lock is
// short.
log_store* log_store_create();

// Sets the store's sink (null: the store takes no lines).
void log_store_set_sink(log_store* store, log_store_sink* sink);

// Under the lock sets the descriptor and the enabled flag. flush = 1 writes the ring's lines to the
// descriptor (when it is not -1) in one write, oldest first and without their NULs, and keeps ring mode
// as it is; flush = 0 empties the ring and turns ring mode off.
void log_store_attach(log_store* store, int32_t fd, int32_t enabled, int32_t flush);

// Writes the held lines, closes the descriptor when asked (and attached), destroys the lock and frees
// the store.
void log_store_free(log_store* store, int32_t close_file);

// Writes the lines the store holds for its file now (the end of a transfer; before a report that the
// log must precede).
void log_store_flush(log_store* store);

// The clock that decides when held lines are due (monotonic microseconds); null: the monotonic clock.
// For tests, with log_store_flush_due, which runs one pass of the process's flusher on the caller's
// thread.
using log_store_clock = int64_t (*)();
void log_store_set_clock(log_store_clock clock);
void log_store_flush_due();

void log_store_printf(log_store* store, int32_t flags, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void log_store_vprintf(log_store* store, int32_t flags, const char* format, va_list arguments)
    __attribute__((format(printf, 3, 0)));

// The log pair of the engine's callback table: writes with flags 0. `store` is a log_store. Returns 0.
int log_store_text_callback(void* store, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Channel trace sinks: flags LOG_STORE_CONTROL and LOG_STORE_DATA.
void log_store_control_printf(log_store* store, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void log_store_data_printf(log_store* store, const char* format, ...) __attribute__((format(printf, 2, 3)));
