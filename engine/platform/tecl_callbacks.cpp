// Trace lines through the client's callback table (tecl_callbacks.h).
#include "engine/platform/tecl_callbacks.h"

#include <cstdio>

#include "engine/platform/log_store.h"

void tecl_vlog(const tecl_callbacks* callbacks, const char* format, va_list arguments) {
  if (callbacks == nullptr || callbacks->log.function == nullptr) return;
  // The engine's own store formats the line itself, once, and only when it takes it: a level that is
  // off builds no line, and a line taken is not rendered twice.
  if (callbacks->log.function == log_store_text_callback) {
    log_store_vprintf(static_cast<log_store*>(callbacks->log.user_data), 0, format, arguments);
    return;
  }
  char line[4096];
  vsnprintf(line, sizeof line, format, arguments);
  callbacks->log.function(callbacks->log.user_data, "%s", line);
}

void tecl_log(const tecl_callbacks* callbacks, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  tecl_vlog(callbacks, format, arguments);
  va_end(arguments);
}
