#pragma once
// Server-command connections: the short TCP connection over which the load-balancer probe asks a
// transfer server's balancer which server to use.
//
// One exchange (svrcmd_connect): the client connects and sends "serverconnect\n" when the address
// item is direct (its target host is its connect address), else "connect <target> itc high\n" to the
// relay; the server answers "initiateSSLhandshake\n" and the client runs the TLS client handshake
// (encryption mode 0), then sends `{ "command" : "hostinfo" }` and a line feed; the answer is one
// JSON object on one line, `{ "hostinfo" : { "hostname" : "<server>" } }`.
//
// The answer is believed only over TLS with the certificate's host check on (the server must be the
// target host, whatever certificatevalidate says): a balancer's answer redirects every fallback
// entry, so anything said before the handshake, or by a server that cannot prove its name, is
// ignored. A connection that never gets to TLS ends after the answer time-out with 63.
//
// Results: 0 a host name was received; 63 failure (no transport, no connect, no request sent, no
// answer in time, no usable host name); 38 a read or write error; 15 the TLS set-up or handshake
// failed.
//
// Threads: the caller's thread runs the transport's event wait, inside which the incoming callback
// runs; a time-out thread ends the wait after the answer time-out. The server command lock guards
// `waiting`, the receive buffer, the TLS state and the host name; only the party that finds `waiting`
// set aborts the wait. svrcmd_connect joins the time-out thread before it closes. Callers must be
// engine threads or registered.
//
// Borrowed for the block's life: the TLS context, the callbacks (trace lines through its log, reports
// through its event reporter), the property table and the transport's trace sink.

#include <cstddef>
#include <cstdint>

#include "engine/platform/tecl_callbacks.h"
#include "engine/transports/chssl.h"

struct bio_st;
struct log_store;
struct prop_table;
struct ssl_ctx_st;
struct transport_methods;

constexpr int32_t SVRCMD_RECEIVE_SIZE = 1024;
constexpr int32_t SVRCMD_CONNECT_TIMEOUT_MS = 30000;
constexpr int32_t SVRCMD_ANSWER_TIMEOUT_MS = 60000;

struct svr_connect_info {
  char* channel_name;  // "server command"
  char* host;          // the host dialled
  int32_t port;
  int32_t encryption_mode;  // always 0
  const tecl_callbacks* log;
  int32_t waiting;     // 1 while the event wait runs for an answer
  int32_t tls_active;  // reads and writes go through TLS
  chssl_state tls;
  chssl_verify_ctx verify;
  int32_t root_depth;
  uint8_t identity_verified;
  char* target_host;  // the name the certificate must carry
  bio_st* bio;
  ssl_ctx_st* tls_context;
  uint8_t trace;  // "ssltrace" is "on"
  const transport_methods* methods;
  void* transport;
  int32_t incoming_registered;
  tecl_log_function trace_function;
  log_store* trace_context;
  char* host_name;  // the server name received, or null
  int32_t lock;
  int32_t timeout_thread;  // SYS_NONE when none
  int32_t result;
  int64_t deadline_us;  // of the answer (monotonic)
  char receive[SVRCMD_RECEIVE_SIZE];
  int32_t received;
};

// A new block, or null after the trace "Insufficient memory for a new svr_connect_info block\n".
svr_connect_info* svrcmd_create(ssl_ctx_st* tls_context, const tecl_callbacks* log, prop_table* properties,
                                tecl_log_function trace_function, log_store* trace_context);
// One exchange with connect_address:port for target_host; the result (0, 63, 38 or 15).
int32_t svrcmd_connect(svr_connect_info* block, const char* target_host, int32_t port, const char* connect_address);
// Copies at most size bytes of the received host name into out (not terminated when the name has size
// bytes or more); out is made empty when there is none.
void svrcmd_get_host_name(svr_connect_info* block, char* out, int32_t size);
// Ends the connection of the last exchange (the block stays usable).
void svrcmd_close(svr_connect_info* block);
void svrcmd_free(svr_connect_info* block);

// Reads one answer line: 0 with a new copy of the host name in *host_name (the caller frees it), or 63
// with *host_name null when the text is not a JSON object whose first "hostinfo" object that begins
// with a "hostname" member gives a string there. Other root members and a "hostinfo" that is not an
// object are skipped (traced through log, which may be null).
int32_t svrcmd_parse_answer(const char* text, size_t length, const tecl_callbacks* log, char** host_name);

// The answer time-out in milliseconds (SVRCMD_ANSWER_TIMEOUT_MS); tests shorten it. Process-wide;
// 0 or less restores it.
void svrcmd_set_answer_timeout_ms(int32_t timeout_ms);
