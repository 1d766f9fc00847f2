#pragma once
// The UDP transport's wire format: every datagram type, its byte layout, sequence arithmetic and the
// names that traces use.
//
// Two classes of datagram share one socket. A first byte of 128 or more is a transport datagram and the
// byte is its type (connect, ack, nak, ack2, keepalive, shutdown, reset, redirect, pmtu). A first byte
// below 128 is the top byte of the 32-bit sequence number of a sequenced datagram (connect, data,
// shutdown, reset, measurement of one connection), which has an 8-byte header. All fields are
// big-endian. Sequence numbers have 30 bits and wrap; a is after b when (a - b) mod 2^30 lies in
// 1..0x1FFFFFFF.
//
// The encoders write exactly the designed length into a buffer the caller sizes (UDP_DATAGRAM_MAX is
// always enough) and return it. The decoders check the length and the consistency of the fields and
// return 0, or -1 for a malformed datagram; decoded texts are always NUL-terminated, whatever the
// peer sent. Pure functions: no state, safe on any thread.

#include <cstdint>

constexpr int32_t UDP_DATAGRAM_MAX = 2048;  // receive buffer: the largest datagram
constexpr int32_t UDP_PAYLOAD_MAX = 2040;   // largest payload of a data datagram
constexpr int32_t UDP_HEADER_SIZE = 8;      // header of a sequenced datagram
constexpr int32_t UDP_CONNECT_SIZE = 344;   // transport connect, protocol version 7 and later
constexpr int32_t UDP_CONNECT_SIZE_V6 = 280;  // transport connect of protocol version 6 or lower (no relay name)
constexpr int32_t UDP_ACK_SIZE = 20;
constexpr int32_t UDP_ACK2_SIZE = 8;
constexpr int32_t UDP_REDIRECT_SIZE = 8;
constexpr int32_t UDP_PMTU_HEADER_SIZE = 8;
constexpr int32_t UDP_NAK_HEADER_SIZE = 4;
constexpr int32_t UDP_HOST_FIELD = 128;
constexpr int32_t UDP_RELAY_FIELD = 64;
constexpr int32_t UDP_PROTOCOL_VERSION = 7;  // the version this system speaks

// Transport datagram types (the first byte).
enum : int32_t {
  UDP_DG_CONNECT = 128,
  UDP_DG_ACK = 129,
  UDP_DG_NAK = 130,
  UDP_DG_ACK2 = 131,
  UDP_DG_KEEPALIVE = 132,
  UDP_DG_SHUTDOWN = 133,
  UDP_DG_RESET = 134,
  UDP_DG_REDIRECT = 135,
  UDP_DG_PMTU = 136,
};

// Sequenced datagram types (byte 4 of the header).
enum : int32_t {
  UDP_SEQ_CONNECT = 0,
  UDP_SEQ_DATA = 1,
  UDP_SEQ_SHUTDOWN = 2,
  UDP_SEQ_RESET = 3,
  UDP_SEQ_MEASUREMENT = 4,
};

// Measurement flags (byte 5 of a sequenced header).
enum : uint8_t {
  UDP_MEASURE_FIRST = 1,
  UDP_MEASURE_LAST = 2,
  UDP_MEASURE_MEMBER = 4,
};

// Flags of a transport connect.
enum : uint16_t {
  UDP_CONNECT_ANSWER = 0x0001,   // the datagram answers a connect (server side)
  UDP_CONNECT_PMTU = 0x0002,     // path MTU discovery wanted
  UDP_CONNECT_REDIRECT = 0x0004, // the sender accepts a redirect to another port
};

enum : uint8_t {
  UDP_ACK_RECEIVER_BLOCKED = 0x01,  // flag of a transport ack
  UDP_PMTU_PROBE = 0x01,            // flags of a transport pmtu
  UDP_PMTU_ECHO = 0x02,
  UDP_PMTU_CONF = 0x04,
};

constexpr uint32_t UDP_SEQ_MASK = 0x3FFFFFFF;
constexpr uint32_t UDP_SEQ_HALF = 0x20000000;  // 2^29
constexpr uint32_t UDP_NAK_RUN = 0x80000000;   // entry opens a run

// (a - b) mod 2^30.
inline uint32_t udp_seq_diff(uint32_t a, uint32_t b) { return (a - b) & UDP_SEQ_MASK; }
// (a + n) mod 2^30.
inline uint32_t udp_seq_add(uint32_t a, uint32_t n) { return (a + n) & UDP_SEQ_MASK; }
// a is after b.
inline bool udp_seq_after(uint32_t a, uint32_t b) {
  const uint32_t d = udp_seq_diff(a, b);
  return d >= 1 && d <= 0x1FFFFFFF;
}
// (a - b) as a signed distance in -2^29 .. 2^29 - 1.
inline int32_t udp_seq_distance(uint32_t a, uint32_t b) {
  const uint32_t d = udp_seq_diff(a, b);
  return d >= UDP_SEQ_HALF ? static_cast<int32_t>(d) - (1 << 30) : static_cast<int32_t>(d);
}

// Big-endian field access.
inline uint16_t udp_get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t udp_get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline void udp_put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void udp_put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

struct udp_connect_datagram {
  uint8_t version;
  uint16_t payload_size;  // largest data payload the sender offers
  uint32_t initial_sq;    // initial sequence number of the sender's data
  uint32_t window;        // the sender's receive window, in datagrams
  uint32_t bandwidth;     // always 4000 from this system
  uint16_t cnct_sq;       // connects sent before this one; in an answer the round-trip slot it names
  uint16_t flags;         // UDP_CONNECT_
  uint16_t source_port;   // the sender's local UDP port
  uint16_t target_port;   // the port the sender sends to
  char host[UDP_HOST_FIELD];
  char target_host[UDP_HOST_FIELD];
  char relay[UDP_RELAY_FIELD];  // empty when none, and in datagrams of version 6 or lower
};

struct udp_ack_datagram {
  uint8_t flags;  // UDP_ACK_RECEIVER_BLOCKED
  uint16_t ack_sq;
  uint32_t data_sq;
  uint32_t rtt;        // microseconds
  uint32_t win_size;   // datagrams
  uint32_t bandwidth;  // datagrams per second
};

struct udp_ack2_datagram {
  uint16_t ack_sq;
  uint32_t next_data_sq;
};

struct udp_redirect_datagram {
  uint16_t cnct_sq;
  uint16_t redirected_port;
  uint16_t original_tgt_port;
};

struct udp_pmtu_datagram {
  uint8_t flags;  // UDP_PMTU_
  uint16_t pmtu_sq;
  uint16_t size;  // payload size; the datagram carries that many zero bytes after its 8-byte header
};

struct udp_seq_header {
  uint32_t seq;
  uint8_t type;     // UDP_SEQ_
  uint8_t mflags;   // UDP_MEASURE_
  uint8_t src_cid;  // the sender's connection id
  uint8_t dst_cid;  // the receiver's connection id
};

// Transport connect: 344 bytes (texts cut to fit, zero-filled).
int32_t udp_connect_encode(const udp_connect_datagram* dg, uint8_t* out);
// At least 280 bytes, and 344 for version 7 or later.
int32_t udp_connect_decode(const uint8_t* data, int32_t length, udp_connect_datagram* dg);

int32_t udp_ack_encode(const udp_ack_datagram* dg, uint8_t* out);
// Exactly 20 bytes.
int32_t udp_ack_decode(const uint8_t* data, int32_t length, udp_ack_datagram* dg);

int32_t udp_ack2_encode(const udp_ack2_datagram* dg, uint8_t* out);
// Exactly 8 bytes.
int32_t udp_ack2_decode(const uint8_t* data, int32_t length, udp_ack2_datagram* dg);

int32_t udp_redirect_encode(const udp_redirect_datagram* dg, uint8_t* out);
// At least 8 bytes.
int32_t udp_redirect_decode(const uint8_t* data, int32_t length, udp_redirect_datagram* dg);

// 8 + size bytes; size is cut to UDP_PAYLOAD_MAX.
int32_t udp_pmtu_encode(const udp_pmtu_datagram* dg, uint8_t* out);
// At least 8 bytes and exactly 8 + size.
int32_t udp_pmtu_decode(const uint8_t* data, int32_t length, udp_pmtu_datagram* dg);

// Keepalive, shutdown and reset: the single type byte.
int32_t udp_single_encode(int32_t type, uint8_t* out);

// Transport nak of count 32-bit entries (each a lost number, or with UDP_NAK_RUN the first of a run
// whose last number is the next entry).
int32_t udp_nak_encode(const uint32_t* entries, int32_t count, uint8_t* out);
// Checks the length (exactly 4 + 4n), the count against max_entries and the run structure (a run
// opener is followed by a plain entry that is not before it); *count receives n. The entries are read
// in place with udp_get32(data + 4 + 4 * i).
int32_t udp_nak_decode(const uint8_t* data, int32_t length, int32_t max_entries, int32_t* count);

// Sequenced header (8 bytes); the payload follows.
int32_t udp_seq_header_encode(const udp_seq_header* header, uint8_t* out);
// At least 8 bytes and a first byte below 0x40.
int32_t udp_seq_header_decode(const uint8_t* data, int32_t length, udp_seq_header* header);

// Session states. 3, 4 and 5 are the server's: no operation of this system enters them.
enum : int32_t {
  UDP_SESSION_IDLE = 0,
  UDP_SESSION_CONNECTING = 1,
  UDP_SESSION_WAITING_COMPLETION = 2,
  UDP_SESSION_ACCEPTING = 3,
  UDP_SESSION_WAITING_ACCEPT = 4,
  UDP_SESSION_PMTU_SERVER = 5,
  UDP_SESSION_PMTU_CLIENT = 6,
  UDP_SESSION_PMTU_RESULTS = 7,
  UDP_SESSION_CONNECTED = 8,
  UDP_SESSION_CLOSE_PENDING = 9,
  UDP_SESSION_CLOSING = 10,
  UDP_SESSION_CLOSE_WAIT = 11,
  UDP_SESSION_TERMINATING = 12,
};

// Connection states. Listening is the server's.
enum : int32_t {
  UDP_CONN_IDLE = 0,
  UDP_CONN_INITIALIZING = 1,
  UDP_CONN_LISTENING = 2,
  UDP_CONN_CONNECTING = 3,
  UDP_CONN_CONNECTED = 4,
  UDP_CONN_CLOSING = 5,
  UDP_CONN_CLOSE_WAIT = 6,
  UDP_CONN_CLOSED = 7,
};

// Reasons for discarding a received datagram.
enum : int32_t {
  UDP_DISCARD_MALFORMED = 0,
  UDP_DISCARD_LISTEN_FULL = 1,
  UDP_DISCARD_NO_CONNECTION_BLOCKS = 2,
  UDP_DISCARD_STATE = 3,
  UDP_DISCARD_DUPLICATE = 4,
  UDP_DISCARD_LEFT_OF_WINDOW = 5,
  UDP_DISCARD_RIGHT_OF_WINDOW = 6,
  UDP_DISCARD_HEADER_INCOMPLETE = 7,
  UDP_DISCARD_TARGET_CID = 8,
  UDP_DISCARD_SOURCE_CID = 9,
  UDP_DISCARD_SOURCE_ADDRESS = 10,
  UDP_DISCARD_VERSION = 11,
  UDP_DISCARD_MEASUREMENT = 12,
  UDP_DISCARD_REASONS = 13,
};

// Trace names: transport types (128-136) and sequenced types (0-4); "unknown" otherwise.
const char* udptrans_datagram_name(int32_t type);
// Discard reasons 0-12; "Reason unknown" otherwise.
const char* udptrans_reason_text(int32_t reason);
// Session states 0-12 and connection states 0-7; "unknown" otherwise.
const char* udptrans_session_state_name(int32_t state);
const char* udptrans_connection_state_name(int32_t state);
