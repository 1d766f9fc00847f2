#pragma once
// Shared helpers of the channel's files (tecl_channel.h): trace, reports, the channel lock, state
// changes and the callback registrations. Callers hold the channel lock unless noted.

#include <cstdint>

#include "engine/session/tecl_channel.h"

void channel_log(const tecl_channel* channel, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Reports a catalog code through the event reporter (empty source texts); skipped without one.
#define CHANNEL_REPORT(channel, code, level, ...)                                                          \
  do {                                                                                                     \
    const tecl_callbacks* report_callbacks_ = (channel)->callbacks;                                        \
    if (report_callbacks_ != nullptr && report_callbacks_->event_reporter.function != nullptr)             \
      report_callbacks_->event_reporter.function(report_callbacks_->event_reporter.user_data, (code), (level), \
                                                 "", "", __VA_ARGS__);                                     \
  } while (0)

// Reports "type='%s' server='%s'" with the channel's names.
void channel_report_type_server(const tecl_channel* channel, int32_t code, int32_t level);

// 1 when the lock was taken (with the lock trace lines when on).
int32_t channel_lock(tecl_channel* channel);
void channel_unlock(tecl_channel* channel);

void channel_set_state(tecl_channel* channel, int32_t state);
void channel_abort_init(tecl_channel* channel);

// Registers the initialisation handler (before logged on) or the incoming callback, then kicks it.
void channel_register_incoming(tecl_channel* channel);
void channel_unregister_incoming(tecl_channel* channel, const char* reason);
void channel_register_outgoing(tecl_channel* channel);
void channel_unregister_outgoing(tecl_channel* channel, const char* reason);

// The transport callbacks.
void channel_init_callback(void* user, int32_t socket, sev_registration* registration, sev_context* context);
void channel_incoming_callback(void* user, int32_t socket, sev_registration* registration, sev_context* context);
void channel_outgoing_callback(void* user, int32_t socket, sev_registration* registration, sev_context* context);

int32_t channel_start_ssl(tecl_channel* channel);
void channel_unexpected_message(tecl_channel* channel, const char* line);

// Pacing clock (monotonic microseconds) and the bandwidth thread's time source.
int64_t channel_now_us();
const sev_time_source* channel_time_source();
// Stops and joins the bandwidth thread; called by channel_close without the channel lock.
void channel_stop_bandwidth_thread(tecl_channel* channel);
// Frees every queued message (channel_close).
void channel_free_messages(tecl_channel* channel);

// The text a trace shows for an outgoing line: itc_param and userdata lines as "<kind> <n bytes>".
// Writes into buffer (size bytes) when it replaces the line; returns what to show.
const char* channel_trace_text(const char* line, char* buffer, int32_t size);
