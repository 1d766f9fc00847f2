#pragma once
// Engine channels: one line-and-element connection from the engine to the transfer server's process
// controller ("control") or to its agent ("data").
//
// A channel owns its transport connection (transport_methods.h) and the transport's BIO, runs the
// client side of TLS over it (chssl.h), speaks the initialisation dialogue and the logon with the
// process controller, and then carries text lines (message mode) or data elements (element mode).
//
// Lifecycle and states (channel_state_name): idle -> initializing (transport connected, "connect"
// line sent) -> performing SSL handshake ("initiateSSLhandshake") -> connected (handshake done) ->
// logging on to process controller (channel_logon) -> authenticating ("domain=") -> logged on
// ("userdata-ok") -> shutting down (channel_shutdown, a failed renegotiation, a failed TLS start,
// channel_close). A UDP data channel waits for "#data_channel_connected" instead and ends
// channel_connect logged on. Encryption modes: 0 "high" (TLS), 1 "none" (TLS with the NULL suites),
// 2 "off" (NULL-suite handshake, then plain traffic on the transport BIO).
//
// The dialogue (engine -> server, <- server):
//   -> "connect <server> itc <high|none|off>"   <- "initiateSSLhandshake"   TLS handshake (client)
//   -> `user "<user>" version=24`               <- "user=...", "version=<n>", "domain=..."
//   -> "itc_param <up to 1988 bytes of the ITC block>" ..., "userdata <Base64 of the RSA-encrypted
//      password>"                               <- "itc_param <name=value\n...>" ..., "userdata-ok"
// Rejections: a line containing "login rejected" or "itc_param FAULT " (41027), a "zdx_pc: " message
// (60016, or the peer's own record; 41027 as well for its messages 9165 and 9166), any other
// unexpected line (41011), a password that cannot be encrypted (41009).
//
// What leaves the engine and what it keeps from the peer:
//   - The ITC block is the parameter table's "name=value" lines (line breaks escaped, each followed by
//     the two characters '\' 'n'), without the secret names (prop_is_secret: password, service_data,
//     storage.config, file_crypt_config, api_key): the password travels only RSA-encrypted in
//     "userdata", and in modes 1 and 2 the block crosses the network readable.
//   - Peer "itc_param" pieces are stored in the parameter table only under names that begin with
//     CHANNEL_CONNECTION_PREFIX; any other name is logged by name and dropped, so the server can
//     neither rename downloads nor switch certificate checks off through the caller's own settings.
//   - Trace lines show "itc_param" and "userdata" lines only as their kind and length
//     ("itc_param <n bytes>"), never their content.
//
// Sending is driven by the transport: while something is queued the channel registers its outgoing
// callback, and the transport calls it from the channel's event wait thread. In element mode an
// optional bandwidth limit spaces the elements: element k of the window leaves when the bytes counted
// since the window start (its own included) are due at the limit; the delay runs as a one-shot timer
// on the channel's bandwidth thread. A write error other than "would block" stops all output: every
// later message is discarded ("Discarded outgoing ...").
//
// Locks: every operation takes the channel lock (an engine lock, recursive; callers must be engine
// threads or registered); transport callbacks take it too. channel_connect and channel_logon release
// it while they wait for the init event. Session handlers (incoming, failure) run with it released.
// channel_abort_connect takes only the connect lock. channel_close wakes a waiting connect or logon
// and, outside the lock, waits until that call has left the channel before it frees the block.
//
// Borrowed for the channel's life: the TLS context, the callbacks, the transport trace sink, the
// parameter table given to channel_connect and the element owner. Reports go through the event
// reporter of the callbacks (severity 0 unless noted, empty source texts), trace lines through its log
// function.

#include <sys/socket.h>

#include <cstdint>

#include "engine/platform/sev_context.h"
#include "engine/platform/tecl_callbacks.h"
#include "engine/transports/chssl.h"
#include "engine/transports/transport_methods.h"

struct bio_st;
struct log_store;
struct prop_table;
struct data_element;
struct elembuf_pool;

// Channel states.
enum : int32_t {
  CH_IDLE = 0,
  CH_INITIALIZING = 1,
  CH_SSL_HANDSHAKE = 2,
  CH_CONNECTED = 3,
  CH_LOGGING_ON = 4,
  CH_AUTHENTICATING = 5,
  CH_LOGGED_ON = 6,
  CH_SHUTTING_DOWN = 7,
};

// Encryption modes (the session maps "strong", "none", "unsigned" to them).
enum : int32_t {
  CH_ENCRYPT_STRONG = 0,
  CH_ENCRYPT_NONE = 1,
  CH_ENCRYPT_UNSIGNED = 2,
};

// channel_readline results.
enum : int32_t {
  CH_READ_EOF = -1,
  CH_READ_INCOMPLETE = -2,
  CH_READ_ERROR = -3,
  CH_READ_TRUNCATED = -4,
};

constexpr int32_t CHANNEL_PROTOCOL_VERSION = 24;
constexpr int32_t CHANNEL_LINE_BUFFER_SIZE = 2048;
constexpr int32_t CHANNEL_ITC_PIECE = 1988;  // block bytes per "itc_param " line
constexpr char CHANNEL_CONNECTION_PREFIX[] = "com.tessarin.interactivetransfer.connection.";

// The UDP transport's server entry (its transport fills the rest when it joins).
struct channel_udp_params {
  char server[256];
  int32_t port;
  int32_t remote_connection_id;
  uint32_t ceiling;
  uint32_t floor;
  int32_t ip_mtu;
};

struct channel_message {
  channel_message* next;
  const char* position;
  int32_t remaining;
  int32_t length;
  char text[1];  // the line with its NUL; allocated with the message
};

struct channel_line_assembly {
  channel_line_assembly* next;
  char* position;  // where the next part goes
  int32_t room;    // CHANNEL_LINE_BUFFER_SIZE at the start
  int32_t held;
  char text[CHANNEL_LINE_BUFFER_SIZE + 8];
};

struct channel_line_buffer {
  int32_t offset;
  int32_t count;  // unread bytes from offset
  char data[CHANNEL_LINE_BUFFER_SIZE];
};

struct tecl_channel;
using channel_handler = void (*)(void* user, tecl_channel* channel);

struct tecl_channel {
  char* type_name;
  char* server;
  uint32_t port;
  struct ssl_ctx_st* tls_context;
  int32_t authentication_mode;
  int32_t encryption_mode;
  const tecl_callbacks* callbacks;
  const void* transport_options;
  channel_udp_params udp;
  char http_proxy[256];
  char* user;
  char* password;
  int32_t transport_kind;
  int64_t deadline_us;  // monotonic; 0 none
  prop_table* parameters;
  char* itc_block;
  int32_t itc_length;
  int32_t itc_capacity;
  int32_t itc_offset;
  int32_t state;
  sockaddr_storage local_address;
  int32_t lock;
  int32_t connect_lock;
  int32_t event_thread;
  uint8_t incoming_registered;
  uint8_t outgoing_registered;
  const transport_methods* methods;
  void* transport;
  bio_st* bio;
  chssl_state tls;
  chssl_verify_ctx verify;
  int32_t agent_protocol;
  int32_t root_depth;
  tecl_log_function trace_function;
  log_store* trace_store;
  int32_t trace_level;
  uint8_t identity_verified;
  uint8_t handshake_failed;  // a TLS handshake started and did not complete
  uint8_t discard_output;
  uint8_t data_channel_connected;
  uint8_t lock_trace;
  uint8_t truncated_line;
  // Message and element traffic.
  channel_message* message_head;
  channel_message* message_tail;
  channel_message* current_message;
  data_element* element_head;
  data_element* element_tail;
  data_element* current_element;
  uint8_t element_mode;
  elembuf_pool* element_owner;
  int64_t window_start_us;
  int64_t bytes_counted;
  int32_t bandwidth_limit;
  int32_t bandwidth_thread;
  sev_context* bandwidth_events;
  sev_timer* delay_timer;
  int32_t bandwidth_ready;  // event: the bandwidth thread has stored its context
  // Session handlers.
  channel_handler incoming_handler;
  void* incoming_user;
  channel_handler failure_handler;
  void* failure_user;
  // Line buffers.
  channel_line_assembly* free_buffers;
  channel_line_assembly* init_line;
  int32_t init_event;
  int32_t waiters;  // threads inside channel_connect or channel_logon's wait (channel_close waits them out)
  channel_line_buffer* line;
  // An element-mode read that ended a run of records early keeps its end (0 or an error) for the next.
  uint8_t read_end_held;
  int32_t held_result;
  int32_t held_error;
};

const char* channel_state_name(int32_t state);

tecl_channel* channel_create(const char* type_name, const char* server, int32_t authentication_mode,
                             int32_t encryption_mode, struct ssl_ctx_st* tls_context, tecl_log_function trace,
                             log_store* trace_store, const tecl_callbacks* callbacks);
void channel_set_udp_params(tecl_channel* channel, const channel_udp_params* params);
void channel_set_http_proxy(tecl_channel* channel, const char* proxy);
// 1 when the channel reached "connected" (or "logged on" for a UDP data channel), 0 otherwise.
int32_t channel_connect(tecl_channel* channel, const char* address, uint32_t port, int32_t transport_kind,
                        int32_t timeout_ms, prop_table* parameters);
int32_t channel_logon(tecl_channel* channel, const char* user, const char* password, int32_t timeout_ms);
int32_t channel_get_agent_protocol(tecl_channel* channel);
// The channel's state (CH_...), read under the channel's lock; -1 for no channel.
int32_t channel_get_state(tecl_channel* channel);
int32_t channel_renegotiate_ssl(tecl_channel* channel, int32_t timeout_s);
void channel_ssl_detach(tecl_channel* channel);
bool channel_ssl_handshake_failed(tecl_channel* channel);
int32_t channel_enable_incoming(tecl_channel* channel, channel_handler handler, void* user);
void channel_set_failure_callback(tecl_channel* channel, channel_handler handler, void* user);
void channel_disable_incoming(tecl_channel* channel, const char* reason);
void channel_kick_incoming(tecl_channel* channel);
void channel_set_cancel(tecl_channel* channel);
void channel_abort_connect(tecl_channel* channel);
int32_t channel_get_statistics(tecl_channel* channel, void* stats);
channel_line_assembly* channel_get_buffer(tecl_channel* channel);
void channel_release_buffer(tecl_channel* channel, channel_line_assembly* buffer);
void channel_shutdown(tecl_channel* channel, const char* reason);
void channel_close(tecl_channel* channel);

// Traffic.
int32_t channel_enqueue_message(tecl_channel* channel, const char* line);
int32_t channel_enqueue_line(tecl_channel* channel, const char* line);
int32_t channel_enqueue_element(tecl_channel* channel, data_element* element);
// Queues a chain of elements (linked by queue_next, in order) in one hold of the lock, with one wake-up
// of the event thread: 1 queued, 0 refused (none of them; the caller keeps them).
int32_t channel_enqueue_elements(tecl_channel* channel, data_element* head);
int32_t channel_set_element_mode(tecl_channel* channel, elembuf_pool* owner);
int32_t channel_read(tecl_channel* channel, void* buffer, int32_t size, int32_t* error);
int32_t channel_readline(tecl_channel* channel, char* buffer, int32_t size, int32_t* error);
int32_t channel_readline_buffered(tecl_channel* channel, char* buffer, int32_t size, int32_t* error);
int32_t channel_set_bandwidth_limit(tecl_channel* channel, int32_t bytes_per_second);
int32_t read_channel(tecl_channel* channel, void* buffer, int32_t size, int32_t* error);

// The pacing delay in microseconds of an element when `counted` bytes (its own included) have been
// scheduled since window_start_us, at `limit` bytes per second: 0 without a limit or below 1000 us.
int64_t channel_pacing_delay(int64_t counted, int32_t limit, int64_t now_us, int64_t window_start_us);

// Dialogue.
int32_t channel_parse_pc_message(tecl_channel* channel, const char* line);
void channel_get_connection_info(tecl_channel* channel);
int32_t channel_itc_append(tecl_channel* channel, const char* line);
int32_t channel_send_itc_params(tecl_channel* channel);

// The clock of pacing and of the bandwidth thread's event context (monotonic microseconds and poll;
// sev_time_source). Null restores the defaults. For tests; set before channels are created.
void channel_set_time_source(const sev_time_source* source);
