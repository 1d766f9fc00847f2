#pragma once
// The client's callback table: how every layer of the engine reports to the Transfer SDK.
//
// Four pairs of {function, user data}, owned by the caller; the engine keeps a pointer to the table
// for as long as it uses it and copies nothing.
//
//   event_reporter   (user, code, level, text, text, format, values...): a catalog code with its level
//                    and named arguments such as "server='%s'"; the SDK installs msg_post_callback
//                    with its message system. The two texts are passed empty.
//   second_reporter  the same form; kept in the table, not called by the engine.
//   log              (user, printf format, values...): trace lines; the SDK installs
//                    log_store_text_callback with a log store.
//   verbose_log      the same form as log, for milestone lines.
//
// The session replaces a missing function by one that does nothing (tecl_session_create); code that
// may run on a table not yet checked tests the function before calling it.

#include <cstdarg>
#include <cstdint>

using tecl_report_function = int (*)(void* user, int32_t code, int32_t level, const char* source,
                                     const char* information, const char* format, ...);
using tecl_log_function = int (*)(void* user, const char* format, ...);

struct tecl_report_pair {
  tecl_report_function function;
  void* user_data;
};

struct tecl_log_pair {
  tecl_log_function function;
  void* user_data;
};

struct tecl_callbacks {
  tecl_report_pair event_reporter;
  tecl_report_pair second_reporter;
  tecl_log_pair log;
  tecl_log_pair verbose_log;
};

// One trace line through callbacks->log, rendered here (up to 4095 bytes) and handed over as "%s", so
// the log function never sees a caller's format. Nothing when the table or its log function is
// missing. The engine's own log store (log_store_text_callback) gets the format and values
// (log_store_vprintf), so that it builds the line only when it takes it.
void tecl_log(const tecl_callbacks* callbacks, const char* format, ...) __attribute__((format(printf, 2, 3)));
void tecl_vlog(const tecl_callbacks* callbacks, const char* format, va_list arguments)
    __attribute__((format(printf, 2, 0)));
