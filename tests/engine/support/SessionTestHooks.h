#pragma once
// Hooks that engine session tests hand to a session: a log callback that writes the session's lines
// to standard error only when SESSION_TEST_LOG is set, and a walk hook that holds an upload's
// manifest thread at its one file until the session ends (so the session stays active with nothing
// described while other parts of it are tested).

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "engine/session/tecl_session_internal.h"

namespace engine_test {

inline int log_line(void*, const char* format, ...) {
  if (std::getenv("SESSION_TEST_LOG") == nullptr) return 0;
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stderr, format, arguments);
  va_end(arguments);
  return 0;
}

inline int32_t hold_manifest(tecl_session* session, const char*, const fs_stat_record*, int32_t) {
  while (!session->terminating) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return 0;
}

}  // namespace engine_test
