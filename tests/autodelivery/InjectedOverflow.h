#pragma once
// The folder watcher's read seam with an overflow on demand: each read passes the kernel's events on,
// but the first read after `next` was set answers a lone IN_Q_OVERFLOW instead (the events it read are
// lost, as the kernel's full queue loses them), so a test overflows the queue without touching the
// machine's inotify limits.

#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <functional>

inline std::function<long(int, void*, std::size_t)> readWithOverflowOnDemand(std::atomic<bool>& next) {
  return [&next](int fd, void* buffer, std::size_t size) -> long {
    const long got = ::read(fd, buffer, size);
    if (got <= 0 || !next.exchange(false)) return got;
    inotify_event overflow{};
    overflow.wd = -1;
    overflow.mask = IN_Q_OVERFLOW;
    std::memcpy(buffer, &overflow, sizeof overflow);
    return static_cast<long>(sizeof overflow);
  };
}
