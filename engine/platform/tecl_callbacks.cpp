// Trace lines through the client's callback table (tecl_callbacks.h).
#include "engine/platform/tecl_callbacks.h"

#include <cstdio>

void tecl_vlog(const tecl_callbacks* callbacks, const char* format, va_list arguments) {
  if (callbacks == nullptr || callbacks->log.function == nullptr) return;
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
