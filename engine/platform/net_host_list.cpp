#include "engine/platform/net_host_list.h"

#include <atomic>

#include "engine/platform/sys_lock.h"

namespace {

std::atomic<int32_t> g_lock{-1};

}  // namespace

int32_t net_host_list_init() {
  if (g_lock.load() >= 0) return 1;
  const int32_t lock = sys_lock_create(0);
  if (lock < 0) return 0;
  int32_t expected = -1;
  if (!g_lock.compare_exchange_strong(expected, lock)) sys_lock_destroy(lock);
  return 1;
}

void net_host_list_term() {
  const int32_t lock = g_lock.exchange(-1);
  if (lock >= 0) sys_lock_destroy(lock);
}

int32_t net_host_list_lock() { return g_lock.load(); }
