#include "engine/platform/log_store_buffer.h"

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "engine/platform/err_code.h"
#include "engine/platform/fs_file.h"
#include "engine/platform/log_store.h"
#include "engine/platform/time_clock.h"

struct log_store_buffer {
  std::mutex mutex;
  int32_t fd = -1;
  char* data = nullptr;  // LOG_STORE_BLOCK_SIZE bytes, allocated with the first line
  size_t used = 0;
  int64_t oldest_us = 0;  // buffer clock at the first held line
  // What the fatal-signal flush may write without the mutex: the complete lines (`committed` bytes of
  // `data`), unless a block is being written (`writing`).
  std::atomic<size_t> committed{0};
  std::atomic<int32_t> writing{0};
  int32_t slot = -1;  // index in the registry
};

namespace {

constexpr int kMaxBuffers = 256;  // buffers beyond this many are not registered: their store writes per line
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

std::atomic<log_store_clock> g_clock{nullptr};

int64_t buffer_now_us() {
  if (const log_store_clock clock = g_clock.load(std::memory_order_acquire)) return clock();
  int64_t now = 0;
  time_monotonic_us(&now);
  return now;
}

// The registry: every live buffer, for the flusher and the fatal-signal flush. Its slots are atomics so
// that the signal handler reads them without the mutex.
struct registry {
  std::mutex mutex;
  std::condition_variable wake;
  std::atomic<log_store_buffer*> slots[kMaxBuffers] = {};
  int32_t count = 0;
  uint64_t generation = 0;  // a flusher runs while this is the value it started with
  std::thread flusher;
  struct sigaction previous[sizeof kFatalSignals / sizeof kFatalSignals[0]] = {};
  bool handlers_installed = false;
};

// Never destroyed: the signal handler and a late free must find it whatever the order of static
// destruction at exit.
registry& the_registry() {
  static registry* r = new registry();
  return *r;
}

// Writes the block under the buffer's mutex. Errors lose it and leave the caller's last error as it was.
void write_held(log_store_buffer* b) {
  if (b->used > 0 && b->fd != -1) {
    b->writing.store(1, std::memory_order_release);
    const int32_t kept = err_get_last(ERR_KIND_RUNTIME);
    if (fs_write(b->fd, b->data, static_cast<int32_t>(b->used)) < 0) err_set_last(kept, ERR_KIND_RUNTIME);
    b->writing.store(0, std::memory_order_release);
  }
  b->used = 0;
  b->committed.store(0, std::memory_order_release);
}

bool due(const log_store_buffer* b, int64_t now) {
  return b->used > 0 && now - b->oldest_us >= static_cast<int64_t>(LOG_STORE_FLUSH_AGE_MS) * 1000;
}

void flush_due_buffers() {
  registry& r = the_registry();
  std::lock_guard<std::mutex> hold(r.mutex);
  const int64_t now = buffer_now_us();
  for (auto& slot : r.slots) {
    log_store_buffer* b = slot.load(std::memory_order_acquire);
    if (b == nullptr) continue;
    std::lock_guard<std::mutex> lock(b->mutex);
    if (due(b, now)) write_held(b);
  }
}

void flusher_body(uint64_t generation) {
  registry& r = the_registry();
  std::unique_lock<std::mutex> hold(r.mutex);
  while (r.generation == generation) {
    r.wake.wait_for(hold, std::chrono::milliseconds(LOG_STORE_FLUSH_PASS_MS));
    if (r.generation != generation) break;
    hold.unlock();
    flush_due_buffers();
    hold.lock();
  }
}

// Async-signal-safe: atomics, fs_write (a table look-up and write(2)) and sigaction only.
void fatal_signal_flush(int signal_number, siginfo_t* info, void*) {
  registry& r = the_registry();
  for (auto& slot : r.slots) {
    log_store_buffer* b = slot.load(std::memory_order_acquire);
    if (b == nullptr || b->writing.load(std::memory_order_acquire) != 0) continue;
    const size_t committed = b->committed.load(std::memory_order_acquire);
    if (committed > 0 && b->fd != -1) {
      fs_write(b->fd, b->data, static_cast<int32_t>(committed));
      b->committed.store(0, std::memory_order_release);
    }
  }
  for (size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i) {
    if (kFatalSignals[i] == signal_number) sigaction(signal_number, &r.previous[i], nullptr);
  }
  // A fault comes back from the same instruction to the earlier action; a sent signal is sent again.
  if (info == nullptr || info->si_code <= 0) raise(signal_number);
}

void install_fatal_signal_flush(registry& r) {
  if (r.handlers_installed) return;
  struct sigaction action {};
  action.sa_sigaction = fatal_signal_flush;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i)
    sigaction(kFatalSignals[i], &action, &r.previous[i]);
  r.handlers_installed = true;
}

// Puts back the actions found at installation, unless someone installed another since.
void remove_fatal_signal_flush(registry& r) {
  if (!r.handlers_installed) return;
  for (size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i) {
    struct sigaction current {};
    sigaction(kFatalSignals[i], nullptr, &current);
    if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == fatal_signal_flush)
      sigaction(kFatalSignals[i], &r.previous[i], nullptr);
  }
  r.handlers_installed = false;
}

}  // namespace

log_store_buffer* log_store_buffer_create() {
  auto* b = new (std::nothrow) log_store_buffer();
  if (b == nullptr) return nullptr;
  registry& r = the_registry();
  std::lock_guard<std::mutex> hold(r.mutex);
  for (int32_t i = 0; i < kMaxBuffers; ++i) {
    if (r.slots[i].load(std::memory_order_relaxed) == nullptr) {
      b->slot = i;
      break;
    }
  }
  if (b->slot < 0) {
    delete b;
    return nullptr;
  }
  r.slots[b->slot].store(b, std::memory_order_release);
  if (r.count++ == 0) {
    install_fatal_signal_flush(r);
    try {
      r.flusher = std::thread(flusher_body, r.generation);
    } catch (const std::exception&) {
      // No flusher: blocks still go out when full, due at the next line, flushed or freed.
    }
  }
  return b;
}

void log_store_buffer_free(log_store_buffer* b) {
  if (b == nullptr) return;
  registry& r = the_registry();
  std::thread ended;
  {
    std::lock_guard<std::mutex> hold(r.mutex);
    r.slots[b->slot].store(nullptr, std::memory_order_release);
    if (--r.count == 0) {
      remove_fatal_signal_flush(r);
      ++r.generation;
      ended = std::move(r.flusher);
    }
  }
  r.wake.notify_all();
  if (ended.joinable()) ended.join();
  {
    std::lock_guard<std::mutex> lock(b->mutex);
    write_held(b);
  }
  std::free(b->data);
  delete b;
}

void log_store_buffer_set_fd(log_store_buffer* b, int32_t fd) {
  std::lock_guard<std::mutex> lock(b->mutex);
  write_held(b);
  b->fd = fd;
}

void log_store_buffer_add(log_store_buffer* b, const char* line, size_t length) {
  std::lock_guard<std::mutex> lock(b->mutex);
  if (b->data == nullptr) {
    b->data = static_cast<char*>(std::malloc(LOG_STORE_BLOCK_SIZE));
    if (b->data == nullptr) {  // no block: the line goes out alone
      const int32_t kept = err_get_last(ERR_KIND_RUNTIME);
      if (fs_write(b->fd, line, static_cast<int32_t>(length)) < 0) err_set_last(kept, ERR_KIND_RUNTIME);
      return;
    }
  }
  const int64_t now = buffer_now_us();
  if (b->used + length > LOG_STORE_BLOCK_SIZE || due(b, now)) write_held(b);
  if (b->used == 0) b->oldest_us = now;
  std::memcpy(b->data + b->used, line, length);
  b->used += length;
  b->committed.store(b->used, std::memory_order_release);
}

void log_store_buffer_flush(log_store_buffer* b) {
  std::lock_guard<std::mutex> lock(b->mutex);
  write_held(b);
}

void log_store_set_clock(log_store_clock clock) { g_clock.store(clock, std::memory_order_release); }

void log_store_flush_due() { flush_due_buffers(); }
