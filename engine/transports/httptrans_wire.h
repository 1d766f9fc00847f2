#pragma once
// The HTTP tunnel's wire format: tunnel segments, the four request header templates, and the small
// decisions of the tunnel's exchange rhythm (burst counts, the 500 ms poll tick, what follows a
// response). Everything here is a pure function of its arguments, so the session
// (httptrans_internal.h) and the tests share one definition of the bytes on the wire.
//
// Segments. Every segment is an 8-byte head, all integers big-endian: type (1 byte), sequence number
// (4 bytes), payload length (3 bytes), then the payload.
//   1 open     session identifier, at most 64 bytes. Server to client: the tunnel is open; client to
//              server: first segment of every request after the connect request.
//   2 data     at most 32000 bytes of the tunnel's byte stream, both directions.
//   3 close    server to client; no action.
//   4 burst    16-bit count. Client to server, two in every request after the connect request:
//              "included" (data segments in this request), then "capacity" (data segments the client
//              takes in the response).
//   5 connect  1 byte, the protocol version 2; alone in the first request.
//   6 stats    32-bit value; server to client; no action.
//
// Requests. Request and header lines end with a single line feed; the header ends with an empty line.
// Segments of 2048 bytes or more travel as a POST body; shorter ones as a GET, URL-safe Base64 (with
// "=" padding) in the cookie "p". "Host:" always names the transfer server; through a proxy the
// request line carries the absolute form "http://host:port" before the path. A header must stay below
// HTTPTRANS_HEADER_SIZE bytes, the cookie below HTTPTRANS_COOKIE_SIZE.

#include <cstddef>
#include <cstdint>

enum : int32_t {
  HTTPTRANS_SEGMENT_OPEN = 1,
  HTTPTRANS_SEGMENT_DATA = 2,
  HTTPTRANS_SEGMENT_CLOSE = 3,
  HTTPTRANS_SEGMENT_BURST = 4,
  HTTPTRANS_SEGMENT_CONNECT = 5,
  HTTPTRANS_SEGMENT_STATS = 6,
};

enum : int32_t {
  HTTPTRANS_VERSION = 2,
  HTTPTRANS_SEGMENT_HEAD = 8,
  HTTPTRANS_ID_MAX = 64,                 // bytes of a session identifier
  HTTPTRANS_DATA_MAX = 32000,            // payload of one data segment, and one send/receive buffer
  HTTPTRANS_BUFFERS = 256,               // send buffers, and receive buffers, per session
  HTTPTRANS_REQUEST_SIZE = 8388608,      // request buffer, and the largest response body
  HTTPTRANS_HEADER_SIZE = 16384,         // request header buffer
  HTTPTRANS_COOKIE_SIZE = 8192,          // encoded cookie buffer
  HTTPTRANS_RESPONSE_HEADER_SIZE = 8192, // response header buffer (and its longest line)
  HTTPTRANS_POST_THRESHOLD = 2048,       // segments of this many bytes or more go in a POST body
  HTTPTRANS_MAX_BURST = 256,             // data segments per request at first
  HTTPTRANS_REDUCED_BURST = 64,          // ... after a slow response
  HTTPTRANS_CAPACITY = 64,               // data segments the client takes per response
  HTTPTRANS_POLL_MIN_FREE = 65,          // free receive buffers a poll needs
  HTTPTRANS_RESPONSE_WAIT_TICKS = 80,    // poll ticks a response may take (40 s)
  HTTPTRANS_SEND_RESPONSE_TICKS = 2,     // ticks after which a response counts as slow
  HTTPTRANS_POLL_MS = 500,
  HTTPTRANS_PROBE_MS = 100,
  HTTPTRANS_CONNECT_CHECK_MS = 500,
};

// A decoded segment head; payload points into the scanned bytes.
struct httptrans_segment {
  int32_t type;
  uint32_t sequence;
  int32_t length;
  const uint8_t* payload;
};

// Writes one segment (head and payload) at out, which must have room for 8 + length bytes; length must
// be below 2^24. Returns the bytes written.
int32_t httptrans_put_segment(uint8_t* out, int32_t type, uint32_t sequence, const void* payload, int32_t length);

// Reads the segment at the start of data. 1 when its head and its whole payload are among the
// available bytes (segment filled), 0 when more bytes are needed.
int32_t httptrans_scan_segment(const uint8_t* data, int32_t available, httptrans_segment* segment);

// The 16-bit value of a burst payload, the 32-bit value of a stats payload (0 when shorter).
int32_t httptrans_burst_count(const httptrans_segment& segment);
int64_t httptrans_stats_value(const httptrans_segment& segment);

// Where requests go: the transfer server, and whether they pass through a proxy (absolute form).
struct httptrans_target {
  const char* server;
  int32_t port;
  int32_t proxied;
};

// The GET header with the cookie value, and the POST header with its content length; unique is the
// query value (milliseconds since 1970). Returns the header's length, or -1 when it would take size
// bytes or more (nothing usable is left in out then).
int32_t httptrans_format_get(char* out, size_t size, const httptrans_target& target, int64_t unique,
                             const char* cookie);
int32_t httptrans_format_post(char* out, size_t size, const httptrans_target& target, int64_t unique,
                              int32_t content_length);

// The burst counts of a request carrying n data segments: included n, capacity 64 - n, but 1 when n is
// 64 or more (a poll, n = 0, asks for 64).
void httptrans_burst_counts(int32_t n, int32_t* included, int32_t* capacity);

// The response rhythm kept across poll ticks.
struct httptrans_timing {
  int32_t response_wait;    // ticks left for the outstanding response
  int32_t send_countdown;   // ticks until the outstanding response counts as slow
  int32_t max_burst;        // data segments per request: 256, or 64 for good after a slow response
  int32_t excessive;        // slow responses seen
};

// What one 500 ms poll tick does, by session state (httptrans_internal.h's HTTPTRANS_STATE_ values).
enum : int32_t {
  HTTPTRANS_TICK_POLL = 0,       // idle: send a poll request
  HTTPTRANS_TICK_WAITING = 1,    // a request is out; the counts were updated
  HTTPTRANS_TICK_TIMED_OUT = 2,  // the response wait ran out: end the tunnel, timer not re-armed
  HTTPTRANS_TICK_STOP = 3,       // terminating: timer not re-armed
};
// Flags out: the response became slow at this tick, and the max burst fell with it.
enum : int32_t {
  HTTPTRANS_TICK_EXCESSIVE = 1,
  HTTPTRANS_TICK_BURST_REDUCED = 2,
};
int32_t httptrans_poll_tick(httptrans_timing* timing, int32_t state, int32_t* flags);

// What the session sends once a response has been processed.
enum : int32_t {
  HTTPTRANS_NEXT_DATA = 0,   // outgoing data is queued: a data request
  HTTPTRANS_NEXT_POLL = 1,   // the response carried data: a poll at once
  HTTPTRANS_NEXT_PROBE = 2,  // the request carried data but the response none: a poll 100 ms later
  HTTPTRANS_NEXT_TIMER = 3,  // nothing: the 500 ms timer polls
};
int32_t httptrans_after_response(int32_t data_queued, int32_t response_carried_data, int32_t probe_pending);
