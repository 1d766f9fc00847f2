/*
 * Hands out slots of one static array by index, with the atomic in_use byte deciding who owns a
 * slot. Allocation claims the byte and then clears the fields, while release clears them and then
 * gives the byte back.
 */
#include "engine/platform/fs_fd_table.h"

namespace {

fs_fd_slot fs_fd_table[FS_FD_SLOTS];

void clear(fs_fd_slot& slot) {
  slot.read_stream = slot.write_stream = slot.raw = 0;
  slot.os_fd = -1;
  slot.flags = 0;
  slot.delete_path.clear();
}

}  // namespace

int32_t fs_fd_allocate() {
  for (int32_t i = 0; i < FS_FD_SLOTS; ++i) {
    uint8_t expected = 0;
    // The plain load passes over busy slots cheaply; the exchange settles a race between two
    // threads for one free slot.
    if (fs_fd_table[i].in_use.load(std::memory_order_relaxed) == 0 &&
        fs_fd_table[i].in_use.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
      clear(fs_fd_table[i]);
      return i;
    }
  }
  return -1;
}

fs_fd_slot* fs_fd_get(int32_t fd) {
  if (fd < 0 || fd >= FS_FD_SLOTS) return nullptr;
  fs_fd_slot& slot = fs_fd_table[fd];
  return slot.in_use.load(std::memory_order_acquire) ? &slot : nullptr;
}

void fs_fd_release(int32_t fd) {
  if (fd < 0 || fd >= FS_FD_SLOTS) return;
  // Clear before the store: once in_use is 0 another thread may own the slot, and a late clear
  // would wipe its fields.
  clear(fs_fd_table[fd]);
  fs_fd_table[fd].in_use.store(0, std::memory_order_release);
}

int32_t fs_fd_in_use_count() {
  int32_t count = 0;
  for (const fs_fd_slot& slot : fs_fd_table) count += slot.in_use.load(std::memory_order_relaxed) ? 1 : 0;
  return count;
}
