#pragma once
// The record of one HTTP tunnel session and the protocol steps that httptrans_session.cpp (the HTTP
// thread's callbacks) and httptrans_api.cpp (the application's calls) share. httptrans.h is the
// contract; every function here runs with the session lock held.

#include <sys/socket.h>

#include <cstdint>

#include "engine/platform/sev_context.h"
#include "engine/platform/tecl_callbacks.h"
#include "engine/transports/httptrans_response.h"
#include "engine/transports/httptrans_wire.h"

struct httptrans_session;

// Session states.
enum : int32_t {
  HTTPTRANS_STATE_IDLE = 0,
  HTTPTRANS_STATE_PREPARED = 1,
  HTTPTRANS_STATE_SENDING_HEADER = 2,
  HTTPTRANS_STATE_SENDING_BODY = 3,
  HTTPTRANS_STATE_WAITING = 4,
  HTTPTRANS_STATE_READING_HEADER = 5,
  HTTPTRANS_STATE_READING_BODY = 6,
  HTTPTRANS_STATE_TERMINATING = 7,
};

// One send or receive buffer: its bytes from position up to length are still to be sent or read.
struct httptrans_buffer {
  int32_t number;
  int32_t position;
  int32_t length;
  uint8_t* data;
};

// 256 buffers, each free (a stack of numbers) or queued (a ring of numbers, in order).
struct httptrans_pool {
  httptrans_buffer buffers[HTTPTRANS_BUFFERS];
  uint8_t* block;  // the buffers' data, HTTPTRANS_BUFFERS x HTTPTRANS_DATA_MAX bytes
  int32_t free_list[HTTPTRANS_BUFFERS];
  int32_t free_count;
  int32_t queue[HTTPTRANS_BUFFERS];
  int32_t queue_head;
  int32_t queue_count;
};

// A thread waiting in recv, send or select; lives on that thread's stack.
struct httptrans_waiter {
  httptrans_waiter* next;
  int32_t slot;
  int32_t want_receive;
  int32_t want_send;
  int32_t* control;  // select's interrupt control, or null
  int32_t woken;
};

struct httptrans_session {
  // Connection.
  int32_t socket;
  char server[128];
  int32_t port;
  char proxy[128];
  int32_t proxy_port;
  int32_t proxied;
  struct sockaddr_storage target;
  struct sockaddr_storage local;
  int64_t connect_deadline;  // on the session's clock (microseconds)
  int32_t error;             // socket-kind number of the last failure, 0 for none
  int32_t connect_failed;
  int32_t connect_done;
  int32_t tunnel_open;
  int32_t nonblocking;

  // State.
  int32_t state;
  httptrans_timing timing;
  int32_t probe_pending;
  int32_t data_received;
  int32_t poll_suppressed;
  int32_t receive_stalled;  // a data segment waits for a free receive buffer

  // Protocol.
  uint32_t sequence;
  uint8_t identifier[HTTPTRANS_ID_MAX];
  int32_t identifier_length;

  // Threads.
  int32_t lock;
  int32_t thread;  // slot of the HTTP thread, -1 none
  int32_t event;   // the session event
  sev_context* context;
  sev_registration* outgoing;
  sev_registration* incoming;
  sev_registration* connect_registration;
  sev_timer* poll_timer;
  sev_timer* probe_timer;
  sev_timer* check_timer;
  httptrans_waiter* waiters;
  int32_t receive_remembered;
  int32_t send_remembered;
  sev_time_source time_source;
  int32_t has_time_source;

  // Request.
  uint8_t* request;
  int32_t request_used;
  int32_t request_data_segments;
  int32_t included_at;  // offsets of the two burst counts' payloads
  int32_t capacity_at;
  char header[HTTPTRANS_HEADER_SIZE];
  int32_t header_length;
  int32_t header_sent;
  int32_t body_length;  // 0 for a GET
  int32_t body_sent;
  char cookie[HTTPTRANS_COOKIE_SIZE];

  // Response.
  char response[HTTPTRANS_RESPONSE_HEADER_SIZE];
  int32_t response_held;  // received bytes not yet given to the parser (the next response's start)
  httptrans_header_parser parser;
  uint8_t* content;
  int32_t content_buffered;   // bytes of the body received
  int32_t content_parsed;     // bytes of the body processed as segments
  int32_t content_remaining;  // bytes of the body still to receive

  httptrans_pool send_pool;
  httptrans_pool receive_pool;
  int32_t pending;  // received bytes not yet read

  tecl_log_function trace_function;
  void* trace_store;
};

void httptrans_trace(httptrans_session* session, const char* format, ...) __attribute__((format(printf, 2, 3)));
int64_t httptrans_now_us(httptrans_session* session);
void httptrans_set_state(httptrans_session* session, int32_t state);

// The HTTP thread's body (argument: the session).
int32_t httptrans_thread(void* session);

// The probe timer's callback (100 ms after a response that answered data with none).
void httptrans_probe_callback(void* session, sev_timer* timer, sev_context* context);

// Starts the TCP connection to the proxy or the server within timeout_ms; the attempt completes on the
// HTTP thread (connect_done or connect_failed, then the session event).
void httptrans_tcp_connect(httptrans_session* session, int32_t timeout_ms);

// Requests, in state idle: the connect request, a poll, a data request.
void httptrans_prepare_connect(httptrans_session* session);
void httptrans_prepare_poll(httptrans_session* session);
void httptrans_prepare_data(httptrans_session* session);

// The application freed a receive buffer: a held-back poll or a stalled response may go on.
void httptrans_receive_buffer_freed(httptrans_session* session);

// Wakes the waiters with receive (send) interest; remembered when nobody was woken.
void httptrans_post_receive(httptrans_session* session);
void httptrans_post_send(httptrans_session* session);
// Wakes every waiter (the tunnel ended).
void httptrans_wake_all(httptrans_session* session);

// Buffer pools.
int32_t httptrans_pool_init(httptrans_pool* pool);
void httptrans_pool_free(httptrans_pool* pool);
httptrans_buffer* httptrans_pool_take(httptrans_pool* pool);       // a free buffer, or null
void httptrans_pool_give(httptrans_pool* pool, httptrans_buffer* buffer);  // back to the free list
void httptrans_pool_enqueue(httptrans_pool* pool, httptrans_buffer* buffer);
httptrans_buffer* httptrans_pool_first(httptrans_pool* pool);      // first queued, or null
void httptrans_pool_dequeue(httptrans_pool* pool);                 // drops the first queued
