#pragma once
// The engine session record and its fallback entries, shared by the session's own files.
//
// A session is made by tecl_session_create and freed by tecl_session_destroy (tecl_session.cpp); the
// connection attempts over its fallback entries run in session_connect.cpp, and the entries are built
// and pruned in session_fallback.cpp. Fields marked "creation" are set while the session is made and
// only read afterwards; the others name the session lock that guards them. Lock order: data, control,
// fallback, lists, stats; channel locks after every session lock. All five are engine locks (recursive,
// waited for without limit).

#include <openssl/types.h>

#include <atomic>
#include <cstdint>

#include "engine/api/tecl_session.h"
#include "engine/api/tecl_session_stats.h"
#include "engine/platform/tecl_callbacks.h"
#include "engine/platform/tecl_file_ops.h"
#include "engine/session/data_element_reader.h"
#include "engine/session/file_lists.h"
#include "engine/session/session_stream.h"
#include "engine/session/target_names.h"

struct prop_table;
struct sev_context;
struct sev_timer;
struct notify_context;
struct tecl_channel;
struct log_store;

// Channel trace sinks handed to tecl_session_create (owned by the caller).
struct channel_trace_sinks {
  log_store* control_store;
  tecl_log_function control_log;
  log_store* data_store;
  tecl_log_function data_log;
};

// Fallback entry kinds (also the channels' transport kinds).
enum : int32_t {
  FALLBACK_KIND_PENDING = 0,  // only while a "udp_then_tcp" entry is being built
  FALLBACK_KIND_TCP = 1,
  FALLBACK_KIND_UDP = 2,
  FALLBACK_KIND_HTTP = 3,
};

// Address item statuses.
enum : int32_t {
  ADDRESS_IDLE = 0,
  ADDRESS_IN_PROGRESS = 1,
  ADDRESS_SUCCEEDED = 2,
  ADDRESS_FAILED = 3,
  ADDRESS_HANDSHAKE_FAILED = 4,
};

constexpr int32_t SESSION_DEFAULT_PORT = 49221;
// Host-name fields: a name of up to 128 characters (the longest a server or the load balancer may
// name) and its terminator.
constexpr int32_t SESSION_HOST_SIZE = 129;

struct fallback_entry;

struct fallback_item {
  tecl_session* session;
  fallback_entry* entry;
  tecl_channel* channel;
  int32_t status;
  int32_t thread;  // SYS_NONE when none
  char target_host[SESSION_HOST_SIZE];
  char connect_address[SESSION_HOST_SIZE];
  int32_t port;
};

struct fallback_entry {
  int32_t kind;
  char* name;
  const char* server_host;  // into the winning item; null before
  int32_t item_count;
  int32_t winner;
  fallback_item* items;
};

// Session states.
enum : int32_t {
  SESSION_IDLE = 0,
  SESSION_INITIALIZING = 1,
  SESSION_ACTIVE = 2,
  SESSION_WAITING_ACTIVE_COMPLETION = 3,
  SESSION_WAITING_AGENT_COMPLETION = 4,
};

struct tecl_session {
  prop_table* properties;  // borrowed
  const char* user;
  const char* password;
  int32_t encryption_mode;
  char session_name[256];
  char local_host[128];
  char local_account[384];
  const char* system_type;
  const char* package_id;
  const char* package_session_id;
  uint8_t null_destination;
  X509* ca_certificate;
  SSL_CTX* tls_context;
  int32_t statistics_period;
  int32_t connect_timeout;  // control
  prop_table* parameters;   // owned from the first tecl_session_run
  channel_trace_sinks* sinks;
  int32_t dir_handling_mode;
  int32_t collision_handling;
  int32_t udp_port_range;
  int32_t direction;  // 0 send, 1 receive
  char destination_dir[1024];
  char sandbox_dir[1024];
  int32_t retries;
  uint32_t manifest_flush_limit;
  tecl_file_ops file_ops;
  char strip_target_prefix[1024];

  int32_t control_lock;
  int32_t connection_event;
  char* remote_host;  // control
  // control for every write; the session's work threads (manifest, streams, elements) and the
  // callbacks poll it without a lock, so it is atomic.
  std::atomic<uint8_t> terminating;
  int32_t state;
  int32_t bandwidth_limit;
  const char* server_address;  // control; the winner's target host
  int32_t server_port;
  char http_proxy[256];             // fallback
  int64_t connection_attempt_start;  // fallback
  tecl_channel* control_channel;     // control; owned
  int32_t control_channel_state;

  int32_t data_lock;
  int32_t lists_lock;
  int32_t stats_lock;
  uint8_t initial_throttle_pending;
  tecl_session_stats stats;  // stats
  tecl_callbacks* callbacks;  // borrowed
  void* client_context;       // borrowed
  uint8_t lock_trace;
  int32_t element_event;
  int32_t element_thread;
  sev_context* events;
  sev_timer* heartbeat_timer;
  sev_timer* statistics_timer;
  notify_context* notifications;
  int32_t completion_code;

  int32_t fallback_lock;
  int32_t attempt_counter;
  int32_t entry_count;
  fallback_entry* entries;
  fallback_entry* current_entry;
  int32_t cleanup_in_progress;

  tecl_walk_callback walk_callback;
  tecl_file_check_callback file_check_callback;

  // The control-channel protocol (session_control.cpp), under the control lock.
  struct channel_line_assembly* control_line;  // a partly read line, or null
  uint8_t control_line_truncated;
  uint8_t heartbeats_requested;
  int32_t agent_command_counter;
  int32_t silent_periods;
  int32_t messages_since_heartbeat;
  tecl_channel* data_channel;  // owned
  int32_t data_channel_state;
  int32_t wan_floor;
  int32_t wan_ceiling;
  uint8_t manifest_done;          // lists lock
  uint8_t cancel_thread_started;  // cancel_thread is joined by tecl_session_destroy
  int32_t cancel_thread;
  struct session_bandwidth_table* bandwidth_table;  // creation; changed and read under the control lock

  // The data channel's set-up, text phase and elements (session_data_channel.cpp), under the data
  // lock unless marked.
  elembuf_pool* element_pool;        // made with the data channel, freed with the session
  element_reader element_input;      // the element being received, the receive counter: the data
                                     // channel's event thread alone (binary_phase reads without the lock)
  uint8_t input_starved;             // the last drain stopped for want of a free input buffer
  data_element* received_head;       // received elements for the element thread, in arrival order
  data_element* received_tail;
  int32_t send_sequence;
  struct channel_line_assembly* data_line;  // the text phase's partial line, or null
  uint8_t element_thread_stop;       // set by tecl_session_destroy before it joins the element thread

  // The streams (session_stream.h), under the data lock.
  stream_record streams[2];
  int32_t manifest_stream;  // the stream carrying the manifest: 0 on an upload, the peer's on a download
  uint8_t manifest_terminator_sent;  // this side's "transfer manifest terminator" is queued

  // The item lists (file_lists.h), under the lists lock.
  manifest_list verify_list;      // described, waiting for a response (upload) or for content (download)
  manifest_list send_list;        // waiting for the send stream
  manifest_list completion_list;  // content moved in this attempt, completion awaited
  manifest_list restart_list;     // earlier attempts' items, finished items (slim), at the end all items
  uint8_t restart_list_handed_out;
  file_report_list report;
  request_list requests;          // receiving side: the entries of `files`, built at creation by the
                                  // receiving side; freed with the session
  int32_t requested_count;
};

const char* session_state_name(int32_t state);
const char* session_kind_word(int32_t kind);
void session_lock_control(tecl_session* session);
void session_unlock_control(tecl_session* session);
void session_lock_data(tecl_session* session);
void session_unlock_data(tecl_session* session);
void session_lock_lists(tecl_session* session);
void session_unlock_lists(tecl_session* session);
void session_lock_stats(tecl_session* session);
void session_unlock_stats(tecl_session* session);
void session_lock_fallback(tecl_session* session);
void session_unlock_fallback(tecl_session* session);

// Reports a catalog code through the event reporter (level as given) with an optional format.
#define SESSION_REPORT(session, code, level, ...) \
  (session)->callbacks->event_reporter.function((session)->callbacks->event_reporter.user_data, (code), (level), "", "", __VA_ARGS__)
#define SESSION_LOG(session, ...) (session)->callbacks->log.function((session)->callbacks->log.user_data, __VA_ARGS__)
#define SESSION_VERBOSE(session, ...) \
  (session)->callbacks->verbose_log.function((session)->callbacks->verbose_log.user_data, __VA_ARGS__)

// Fallback entries (session_fallback.cpp).
fallback_entry* session_add_fallback_entry(tecl_session* session, const char* host, int32_t kind);
int32_t session_parse_url_list(tecl_session* session, const char* text);
int32_t session_parse_agent_list(tecl_session* session, const char* agent_list, const char* transport);
void session_prune_fallback_entries(tecl_session* session, bool allow_udp, bool allow_http);
void session_free_fallback_entries(tecl_session* session);
void session_cleanup_entry(tecl_session* session);

// A new copy of a property of the parameter table given to tecl_session_run (the caller frees it), or
// null: no session, no parameter table yet, no such property.
char* session_get_itc_property(tecl_session* session, const char* name);
// Puts directory and '/' before the name (a 1024-byte buffer) in place, only for a directory of 1 to
// 1022 characters and a result shorter than 1024; otherwise the name is unchanged. Returns name.
char* path_prepend_dir(const char* directory, char* name);

// Changes the session state (logged and notified) under the control lock.
void session_set_state(tecl_session* session, int32_t state);
void session_control_failure_callback(void* user, tecl_channel* channel);

// The control-channel protocol (session_control.cpp).
void session_terminate_transfer(tecl_session* session, int32_t completion_code);
void session_send_agent_command(tecl_session* session, const char* text);
void session_send_stats_update(tecl_session* session);
void session_control_incoming(void* user, tecl_channel* channel);
int32_t session_handle_agent_command(tecl_session* session);
void session_set_control_state(tecl_session* session, int32_t state);
void session_activate(tecl_session* session);
void session_check_active_complete(tecl_session* session);
void session_post_stats_snapshot(tecl_session* session);
// Starts the manifest thread of a sending session that is active (session_manifest_send.cpp).
void session_start_manifest_stream(tecl_session* session);
// The pause between described entries that TECL_FILE_GENERATE_WAIT asks for (seconds; unparsable 1).
void session_file_generate_wait(tecl_session* session);
// Marks the manifest exchange done and runs the completion check again.
void session_set_manifest_done(tecl_session* session);
// Registers the heartbeat timer, and the statistics timer (control lock held).
void session_control_arm_heartbeat(tecl_session* session);
void session_control_arm_statistics(tecl_session* session);
// The data channel (session_data_channel.cpp).
// Opens, logs on and brings the data channel into its text phase; called with the text after
// "data_channel_port: " by the control-channel line handler, which holds the control lock. Never
// takes the data lock (the order is data before control). Failures terminate the transfer.
void session_open_data_channel(tecl_session* session, const char* port_text);
// The data channel's incoming callback: text phase below state 5, elements in state 5.
void session_data_incoming(void* user, tecl_channel* channel);
// Streams still in state 0 go to 1 "idle" and the data channel reads again (the session became
// active with both channels ready).
void session_data_channel_ready(tecl_session* session);
// Completes an output element's header and queues it on the data channel (nothing while terminating).
void session_enqueue_element(tecl_session* session, int32_t stream, data_element* element);
// The same for a chain of elements (linked by queue_next), queued in one step.
void session_enqueue_elements(tecl_session* session, int32_t stream, data_element* head);
// Builds a text element on the stream and queues it; returns 1 when queued, 0 otherwise.
int32_t stream_send_element(tecl_session* session, int32_t stream, int32_t type, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// Waits until the data channel has written every element queued on it (at most limit_ms; not while
// terminating), waking on the stream's buffer-available event. No lock held by the caller.
void session_wait_data_output(tecl_session* session, int32_t stream, int32_t limit_ms);
// After the event loop: stops and joins the element thread, then closes and forgets the data channel
// (data lock, then control lock; the channel is closed outside both).
void session_end_data_channel(tecl_session* session);
// session_end_data_channel, then frees the queued elements and the pool (tecl_session_destroy).
void session_free_data_elements(tecl_session* session);

// Joins both streams' work threads and cleans up a stream left busy (tecl_session_destroy; the
// session is terminating).
void session_stop_streams(tecl_session* session);
// Frees the verify, send, completion, report and request lists, and the restart list unless it was
// handed out (tecl_session_destroy).
void session_free_lists(tecl_session* session);
// The server of the current fallback entry, for reports ("" before one is known).
const char* session_server_name(tecl_session* session);

// Waits for a cancel thread that may still run (tecl_session_destroy).
void session_join_cancel_thread(tecl_session* session);
// The heartbeat period in milliseconds (60000); tests shorten it. Process-wide; 0 or less restores it.
void session_set_heartbeat_period_ms(int32_t period_ms);
