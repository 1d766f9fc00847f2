#pragma once
// The descriptor table of the engine's file layer.
//
// An engine descriptor is an index 0..1023 into fs_fd_table, not the Linux descriptor: sockets, pipes
// and the common library's files share the process's descriptor space, so a busy process easily passes
// descriptor 1024, and the engine must not then report "too many open files" (24). It does so only
// when all 1024 engine slots are in use.
//
// A slot goes from free to in use when fs_open hands it out (cleared, then filled) and back at fs_close.
// Taking a free slot is one atomic compare-and-swap per slot tried; nothing else locks: a slot is used
// only by the holder of its descriptor, like the descriptor itself.
//
// The stream fields of the designed slot (pump thread, events, backup and raw contexts) have no use
// here: opens in the backup-stream and raw modes fail before a slot is taken (fs_stream_modes.h).
//
// Internal to the file layer.

#include <atomic>
#include <cstdint>
#include <string>

constexpr int32_t FS_FD_SLOTS = 1024;

struct fs_fd_slot {
  std::atomic<uint8_t> in_use{0};
  uint8_t read_stream = 0;
  uint8_t write_stream = 0;
  uint8_t raw = 0;
  int os_fd = -1;        // the Linux descriptor
  int32_t flags = 0;     // the engine open flags
  std::string delete_path;  // Linux path to remove at close (FS_O_TEMPORARY), else empty
};

// Takes the lowest free slot and marks it in use, cleared; its index, or -1 when all are in use.
int32_t fs_fd_allocate();
// The slot of an engine descriptor in use, or null.
fs_fd_slot* fs_fd_get(int32_t fd);
// Clears the slot and makes it free.
void fs_fd_release(int32_t fd);
// How many slots are in use (for tests and diagnostics).
int32_t fs_fd_in_use_count();
