// How deep the deepest engine path goes on an engine thread's stack.
//
// A message post renders into a 32767-byte buffer on the stack and then runs the caller's callback
// there; the Transfer SDK's callbacks write through the common library's loggers into a log file. The
// test paints the unused part of an engine thread's stack, runs that path, and finds the deepest byte
// that changed: the path with half as much again to spare must fit the stack engine threads get.

#include <gtest/gtest.h>

#include <netdb.h>
#include <pthread.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "engine/platform/sys_thread.h"
#include "logging/Logger.h"
#include "logging/files/LogInit.h"
#include "tests/engine/support/EngineThreads.h"
#include "tests/support/TempFolder.h"

namespace {

constexpr unsigned char PAINT = 0xA5;

struct stack_bounds {
  char* low;   // lowest usable address (above the guard)
  char* high;  // one past the highest
};

stack_bounds own_stack() {
  pthread_attr_t attr;
  pthread_getattr_np(pthread_self(), &attr);
  void* addr = nullptr;
  size_t size = 0, guard = 0;
  pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_getguardsize(&attr, &guard);
  pthread_attr_destroy(&attr);
  return {static_cast<char*>(addr) + guard, static_cast<char*>(addr) + size};
}

// Paints from the bottom of the stack up to a little below the caller's frame.
__attribute__((noinline, no_sanitize_address, no_sanitize("thread"))) void paint(char* low, char* below) {
  for (volatile char* p = low + 256; p < below; ++p) *p = static_cast<char>(PAINT);
}

__attribute__((noinline, no_sanitize_address, no_sanitize("thread"))) char* deepest_change(char* low, char* below) {
  for (char* p = low + 256; p < below; ++p) {
    if (static_cast<unsigned char>(*static_cast<volatile char*>(p)) != PAINT) return p;
  }
  return below;
}

// The SDK's log callback: one line through a logger into the log file.
void sdk_log_callback(const char* text, int size) {
  logger::get_logger("EngineStackProbe")->info("engine message ", size, ": ", text);
}

// The message post: render into a stack buffer, then call back on the same stack.
__attribute__((noinline)) void post(const char* format, ...) {
  char rendered[32767];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(rendered, sizeof rendered, format, args);
  va_end(args);
  sdk_log_callback(rendered, n);
}

// A connector thread resolves the server's name before it connects.
void resolve() {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo("localhost", "49221", &hints, &found) == 0) freeaddrinfo(found);
  if (getaddrinfo("name.invalid", "49221", &hints, &found) == 0) freeaddrinfo(found);
}

struct probe {
  size_t used = 0;
  size_t available = 0;
};

int32_t measure(void (*path)(), probe* result) {
  const stack_bounds s = own_stack();
  char here;
  char* below = &here - 4096;
  paint(s.low, below);
  path();
  char* deepest = deepest_change(s.low, below);
  result->used = static_cast<size_t>(s.high - deepest);
  result->available = static_cast<size_t>(s.high - s.low);
  return 0;
}

}  // namespace

TEST(SysStack, DeepestPathFitsEngineThreadStacksWithRoomToSpare) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer gives threads stacks of its own size and uses them itself";
#endif
  engine_test::Registered self;
  TempFolder folder;
  LogInit log("EngineStackProbe");
  log.setLogFolder(fileops::FilePath(folder.path()));
  log.start();

  struct Path {
    const char* name;
    void (*run)();
    size_t at_least;
  } paths[] = {
      {"message post with a logging callback",
       [] { post("%s '%s' at %d of %.3f seconds", "Connected to", "server.example", 49221, 1.25); }, 32767},
      {"name resolution", resolve, 0},
  };
  for (const Path& p : paths) {
    probe result;
    const int32_t slot = engine_test::start_thread([&] { return measure(p.run, &result); });
    ASSERT_GE(slot, 0);
    ASSERT_EQ(sys_thread_join(slot, nullptr, SYS_INFINITE), SYS_WAIT_OBTAINED);
    printf("%s: %zu bytes of %zu usable (nominal %zu, configured %zu)\n", p.name, result.used, result.available,
           SYS_THREAD_STACK_NOMINAL, SYS_THREAD_STACK_SIZE);
    EXPECT_GT(result.used, p.at_least) << p.name;
    EXPECT_LT(result.used + result.used / 2, result.available) << p.name;
  }
  EXPECT_NE(folder.read("EngineStackProbe.log").find("engine message"), std::string::npos);
}
