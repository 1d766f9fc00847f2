#pragma once
// The UDP transport's protocol core: the client side of the session handshake, path MTU hand-off,
// redirect, keepalive, shutdown and reset; the connection-level connect, shutdown and reset; and
// reliable delivery (send queue, retransmission ring, receive window, acks, ack2s, naks, round-trip
// estimates, the receive window size and the receive-rate measurement).
//
// The core is a state machine driven from outside. It never reads a socket, sleeps, starts a thread
// or reads a clock of its own: the session layer (or a test) hands it each datagram that arrived
// (`udptrans_core_datagram`) and calls `udptrans_core_timer` when `udptrans_core_next_time` has come;
// everything the core needs from the world comes through the `udptrans_env` it was created with
// (clock, datagram sink, writability wait, local host check, random numbers, the session and
// connection events, the wake-up of the sending thread, the do-not-fragment option and the trace
// sink). A test drives the core in virtual time: an 11-connect handshake of 33 seconds runs in a
// millisecond.
//
// Rate control plugs in through `udptrans_rate_hooks`: the core calls them when a datagram is sent or
// retransmitted, when an ack is accepted, when a connection is established and once a second; without
// hooks the core paces at the fixed `send_interval` (and `burst_quantum`), which the rate controller
// later owns.
//
// Locks: none. Every function must be called under the owner's session lock; the env callbacks run
// under it as well and must not call back into the core (except reading its fields).
//
// Errors: functions that can fail return -1 and leave the reason as the calling thread's last
// socket-kind error (err_set_last, numbers from err_numbers.h: 106 aborted, 107 refused, 108 reset,
// 112 in progress, 113 already connected, 116 network down, 119 no buffer space, 123 protocol not
// supported, 126 not connected, 138 timed out, 10022 invalid argument, 10035 would block, 10055 no
// buffer space). The session's own error (what every later call fails with) is `error`.
//
// Ownership: the core owns its buffer blocks, rings and connections; it borrows the env record for its
// whole life. Received bytes are copied into the core's buffers; the caller keeps its buffer.

#include <sys/socket.h>

#include <cstdint>

#include "engine/transports/udp_datagram.h"

// A peer address: any socket address, compared by family, address and port.
struct udptrans_address {
  sockaddr_storage storage;
  uint32_t length;
};

// 1 when both name the same family, address and port.
int32_t udptrans_address_equal(const udptrans_address* a, const udptrans_address* b);
// 1 when both name the same family and address (the ports may differ).
int32_t udptrans_address_same_host(const udptrans_address* a, const udptrans_address* b);
uint16_t udptrans_address_port(const udptrans_address* address);
void udptrans_address_set_port(udptrans_address* address, uint16_t port);
// An IPv4 address from four bytes in network order and a port.
udptrans_address udptrans_address_ipv4(uint32_t address_host_order, uint16_t port);

// Connection events posted to the owner (waiters of udptrans_recv, udptrans_send, select).
enum : int32_t {
  UDPTRANS_EVENT_RECEIVE = 0,
  UDPTRANS_EVENT_SEND = 1,
  UDPTRANS_EVENT_SHUTDOWN = 2,
};

// What the core needs from the world. Null entries get the defaults named.
struct udptrans_env {
  void* user;
  // Monotonic microseconds. Required.
  int64_t (*now_us)(void* user);
  // Writes one datagram to an address. Returns the byte count, or minus an engine socket error number
  // (-10035 would block, -10004 interrupted, -10040 message too long, anything else a hard error).
  // Required.
  int32_t (*send)(void* user, const udptrans_address* to, const uint8_t* data, int32_t length);
  // Waits up to timeout_ms for the socket to take a datagram: 0 writable, 1 timed out, minus a socket
  // error number on failure. Default: returns 1 at once (a full socket then drops the datagram after
  // the bounded retries).
  int32_t (*wait_writable)(void* user, int32_t timeout_ms);
  // 1 when the text names this machine (a local host name or one of its addresses). Default: never.
  int32_t (*is_local_host)(void* user, const char* name);
  // Fills *value with random bits; 0 on success. Default: the cipher library's generator.
  int32_t (*random_bits)(void* user, uint32_t* value);
  // The session event: a waiter of connect or disconnect should look at the state again.
  void (*signal_session)(void* user);
  // A connection event (UDPTRANS_EVENT_) of cid was posted; its posted flag is set in the record.
  void (*post_event)(void* user, int32_t cid, int32_t event);
  // The send time moved earlier or data was queued: the sending thread should run the timer soon.
  void (*wake)(void* user);
  // Sets the socket's do-not-fragment option for path MTU determination; 0 on success.
  int32_t (*set_dont_fragment)(void* user);
  // One trace line (code and category mask of the transport's trace table, the formatted text).
  void (*trace)(void* user, int32_t code, uint32_t mask, const char* line);

  // Sending from the core's own buffers without a copy.
  // Like send, for a datagram in one of the core's datagram buffers (data datagrams, new and resent).
  // The core leaves those bytes unchanged and the buffer allocated until the next call of
  // udptrans_core_datagram, udptrans_core_teardown or udptrans_core_free (the only calls that
  // release sent buffers), so the sink may keep the pointer and hand the bytes to the socket at any
  // time before then. Default: send.
  int32_t (*send_held)(void* user, const udptrans_address* to, const uint8_t* data, int32_t length);
};

struct udptrans_core;

// Rate control's view of the sender. Every entry may be null.
struct udptrans_rate_hooks {
  void* user;
  // The measurement flags (byte 5) of the new datagram about to take sequence number seq.
  uint8_t (*flags)(void* user, udptrans_core* core, uint32_t seq);
  // A new datagram went out with sequence number seq.
  void (*on_send)(void* user, udptrans_core* core, uint32_t seq);
  // A datagram was retransmitted; loss is 1 when the retransmission repairs a reported loss.
  void (*on_retransmit)(void* user, udptrans_core* core, uint32_t seq, int32_t loss);
  // An ack was accepted, before its datagrams are released.
  void (*on_ack)(void* user, udptrans_core* core, uint32_t data_sq, uint32_t bandwidth);
  // Negotiation finished (connected, or path MTU determination complete with the link speed in
  // datagrams per second, 0 when none was measured).
  void (*on_connected)(void* user, udptrans_core* core, uint32_t link_speed);
  // Once a second from the ack handler (send statistics and the tickle check).
  void (*on_report)(void* user, udptrans_core* core);
  // 1 while no new data may be sent (measurement hold).
  int32_t (*hold)(void* user, udptrans_core* core);
  // Datagrams the next sending step may send; 0 or less: burst quantum / send interval + 1.
  int32_t (*step_count)(void* user, udptrans_core* core);
  // A sending step found nothing new to send, or the flow window full.
  void (*on_idle)(void* user, udptrans_core* core);
  // A sending step of the data phase begins at now.
  void (*on_step)(void* user, udptrans_core* core, int64_t now);
};

// A datagram buffer ("dgb").
struct udptrans_dgb {
  udptrans_dgb* next;
  uint8_t* read;        // the unread part of the payload, once delivered
  int32_t length;       // datagram length while queued or unacknowledged; unread bytes once delivered
  int32_t budget;       // transmissions left
  int32_t cid;          // local cid
  int64_t received_us;  // arrival time of a received datagram
  int64_t resent_us;    // the last retransmission of a sent datagram, 0 none
  uint8_t data[UDP_DATAGRAM_MAX];
};

constexpr int32_t UDPTRANS_RING_SLOTS = 100000;  // receive and retransmission rings
constexpr int32_t UDPTRANS_RTT_SLOTS = 1024;
constexpr int32_t UDPTRANS_BLOCK_BUFFERS = 1000;
constexpr int32_t UDPTRANS_BLOCK_LIMIT = 724;
constexpr int32_t UDPTRANS_MAX_CONNECTIONS = 256;
constexpr int32_t UDPTRANS_TRANSMISSIONS = 500;  // a datagram is sent at most this often
constexpr int32_t UDPTRANS_CONNECT_ATTEMPTS = 11;
constexpr int32_t UDPTRANS_LOSS_REPORTS = 64;    // queued loss reports at most
constexpr int32_t UDPTRANS_NAK_DESCRIPTORS = 256;
constexpr int32_t UDPTRANS_NAK_ENTRIES_MAX = UDP_PAYLOAD_MAX / 4;
constexpr int32_t UDPTRANS_WINDOW_MIN = 32;
constexpr int32_t UDPTRANS_WINDOW_MAX = 99999;
constexpr int32_t UDPTRANS_WINDOW_CONNECT = 128;

// Window events of the receive window.
enum : int32_t {
  UDPTRANS_WINDOW_EVENT_CONNECT = 0,
  UDPTRANS_WINDOW_EVENT_PMTU = 1,
  UDPTRANS_WINDOW_EVENT_QUICK_BEGIN = 2,
  UDPTRANS_WINDOW_EVENT_QUICK_COMPLETE = 3,
  UDPTRANS_WINDOW_EVENT_NORMAL = 4,
  UDPTRANS_WINDOW_EVENT_IDLE = 5,
};

struct udptrans_connection {
  int32_t allocated;   // the slot has been handed out at least once
  int32_t state;       // UDP_CONN_
  int32_t remote_cid;  // -1 none
  int32_t error;       // 112 while connecting, 107/108 after a refusal or reset, else 0
  udptrans_dgb* recv_head;
  udptrans_dgb* recv_tail;
  int32_t queued;   // datagrams in the receive queue
  int64_t pending;  // unread payload bytes
  int64_t datagrams_sent;
  int64_t bytes_sent;
  uint8_t receive_posted;
  uint8_t send_posted;
  uint8_t shutdown_posted;
  uint8_t release_when_sent;
};

struct udptrans_rtt_slot {
  uint8_t used;
  uint16_t serial;
  uint32_t seq;
  int64_t sent_us;
};

// A loss report from a received nak, as runs already clipped to what was unacknowledged.
struct udptrans_loss_report {
  int32_t runs;
  int32_t position;     // next run
  uint32_t offset;      // inside the current run
  uint32_t lost_total;  // numbers named by the nak, before clipping
  uint32_t first[UDPTRANS_NAK_ENTRIES_MAX];
  uint32_t last[UDPTRANS_NAK_ENTRIES_MAX];
};

struct udptrans_nak_descriptor {
  uint32_t first;
  uint32_t last;
  int64_t sent_us;
};

struct udptrans_session_stats {
  uint64_t datagrams_sent;
  uint64_t datagrams_retransmitted;
  uint64_t datagrams_acknowledged;
  uint64_t datagrams_received;
  uint64_t duplicates;
  uint64_t left_of_window;
  uint64_t right_of_window;
  uint64_t bytes_sent;
  uint64_t bytes_retransmitted;
  uint64_t bytes_acknowledged;
  uint64_t bytes_received;
  uint32_t stalls;
  uint32_t largest_receive_window;
  uint32_t largest_peer_window;
  // For the statistics reports only.
  uint64_t application_queued;
  uint64_t application_delivered;
  uint64_t receive_queue_full;
  uint64_t discarded[UDP_DISCARD_REASONS];
};

struct udptrans_core {
  const udptrans_env* env;
  udptrans_rate_hooks rate;
  uint32_t trace_mask;

  // Session.
  int32_t state;  // UDP_SESSION_
  int32_t error;  // the session error
  int32_t aborted;
  char local_host[UDP_HOST_FIELD];
  uint16_t local_port;
  char target_host[UDP_HOST_FIELD];
  uint16_t target_port;
  char relay[UDP_RELAY_FIELD];
  udptrans_address peer;
  int32_t alias_addressed;  // the peer address came from the host alias table
  int32_t redirects_allowed;
  int32_t discard_on_close;
  int32_t pmtu_discovery;  // path MTU discovery wanted
  int32_t version;         // negotiated protocol version
  int32_t payload_size;
  int32_t connects_sent;
  int32_t close_attempts;  // transport shutdowns left while closing
  uint16_t pmtu_sq;

  // Timers (monotonic microseconds).
  int64_t send_time;
  int64_t ack_time;
  int64_t ack_period;
  int32_t idle_ack;

  // Pacing (owned by rate control once it exists). send_interval is in whole microseconds, as every
  // rate rule counts; send_interval_ns, when it lies in send_interval's own microsecond
  // ((send_interval - 1) * 1000, send_interval * 1000], is the exact interval the pacer keeps to, so
  // that a rate whose interval is no whole number of microseconds (a ceiling) is sent at that rate and
  // not at the next whole microsecond below it; any other value is ignored. The pacer carries the
  // sub-microsecond remainder from datagram to datagram in send_time_ns.
  int64_t send_interval;
  int64_t send_interval_ns;
  int64_t send_time_ns;
  int64_t largest_send_interval;
  int64_t burst_quantum;
  int64_t pulled_us;  // how far a nak pulled the send time forward; paid back after the next step

  // Buffers.
  udptrans_dgb* free_list;
  int32_t free_count;
  void* blocks[UDPTRANS_BLOCK_LIMIT];
  int32_t block_count;
  int32_t block_limit;  // UDPTRANS_BLOCK_LIMIT unless lowered

  // Sender.
  udptrans_dgb* send_head;
  udptrans_dgb* send_tail;
  int32_t send_length;
  int32_t send_limit;
  uint32_t initial_sq;
  uint32_t next_seq;
  uint32_t oldest_unacked;
  int32_t unacked;
  udptrans_dgb** retrans;  // ring: seq s at (retrans_head + (s - oldest_unacked)) mod ring size
  int32_t retrans_head;
  int32_t pending_resend;  // a retransmission met a full socket: pending_seq goes first
  uint32_t pending_seq;
  udptrans_loss_report* reports;  // ring of UDPTRANS_LOSS_REPORTS
  int32_t report_head;
  int32_t report_count;
  uint32_t peer_window;
  uint32_t largest_peer_window;
  int32_t peer_blocked;
  int64_t peer_rtt;  // last peer round trip
  int32_t stalled;
  int64_t stall_start;
  int64_t stalled_total;
  int64_t flow_resume;
  uint16_t last_ack_serial;  // last accepted ack serial
  int32_t ack_serial_seen;
  uint32_t peer_data_sq;     // last data_sq the peer acknowledged
  int32_t queue_empty_traced;
  int32_t socket_full;  // the last send of new data met a full socket
  int64_t last_report;
  int32_t have_ack2;
  uint32_t last_ack2_next;

  // Receiver.
  udptrans_dgb** recv;  // ring: seq s at (recv_head + (s - next_expected)) mod ring size
  int32_t recv_head;
  int32_t held;
  uint32_t peer_initial_sq;
  uint32_t next_expected;
  uint32_t highest;  // highest received
  uint32_t last_acked_sq;
  uint32_t highest_at_ack;
  uint32_t received_since_ack;
  int32_t recv_window;
  int32_t largest_recv_window;
  int32_t recv_queue_limit;
  uint16_t ack_serial;
  int32_t ack_echoed;  // the last ack sent was answered by an ack2
  uint32_t recv_rate;  // R, datagrams per second
  int64_t rate_start;
  uint64_t rate_count_start;
  uint64_t rate_count;  // every sequenced datagram received
  int32_t rate_sampled;
  int32_t measuring;
  int32_t measure_start_slot;
  int32_t measure_stop_slot;
  udptrans_nak_descriptor naks[UDPTRANS_NAK_DESCRIPTORS];
  int32_t nak_head;
  int32_t nak_count;

  // Round trips (microseconds).
  udptrans_rtt_slot rtt_slots[UDPTRANS_RTT_SLOTS];
  int64_t rtt_last;
  int64_t rtt_shortest;
  int64_t rtt_long;
  int64_t rtt_group_sum;
  int32_t rtt_group_count;
  int64_t rtt_groups_sum;
  int32_t rtt_groups;

  // Connections.
  udptrans_connection* connections;
  int32_t capacity;
  int32_t connection_count;  // slots handed out

  udptrans_session_stats stats;
};

// A core with the designed defaults, in state idle. local_host is this machine's name (up to 127
// characters), local_port the socket's port. capacity: connections, 1..256. Null when memory is short
// (10055) or an argument is bad (10022).
udptrans_core* udptrans_core_create(const udptrans_env* env, int32_t capacity, const char* local_host,
                                    uint16_t local_port);
void udptrans_core_free(udptrans_core* core);

// Starts the client handshake towards peer (already resolved or found in the alias table): target
// port and host as given to the session, relay name or null. Draws the initial sequence number and
// moves to connecting; the first transport connect goes out on the next timer run. Fails with 113 when
// not idle, 10022 for a host of 128 characters or more.
int32_t udptrans_core_start_connect(udptrans_core* core, const udptrans_address* peer, uint16_t target_port,
                                    const char* target_host, const char* relay, int32_t alias_addressed);

// One datagram arrived from `from`. Classifies it, discards it with a traced reason or handles it.
void udptrans_core_datagram(udptrans_core* core, const udptrans_address* from, const uint8_t* data,
                            int32_t length);

// Runs whatever is due at now: the ack (when the ack time has come) and one sending step (when the send
// time has come).
void udptrans_core_timer(udptrans_core* core);

// The earlier of the send time and the ack time.
int64_t udptrans_core_next_time(const udptrans_core* core);

// The protocol part of a disconnect. Idle: 126. Connecting: sends a transport reset (the caller tears
// down). Waiting connection completion, connected: close pending. Close wait: terminating. States 5-7,
// 9, 10 and 12: 10022. wait_ms sets the number of transport shutdowns (negative: 10). 0 on success.
int32_t udptrans_core_disconnect(udptrans_core* core, int32_t wait_ms);

// Ends the session with error (0 for none): terminating, every connection's events posted, the
// session signalled.
void udptrans_core_abort(udptrans_core* core, int32_t error);

// Back to idle for a new connect: protocol values reset, every connection released, buffers freed;
// a session addressed through the alias table sends a transport reset first.
void udptrans_core_teardown(udptrans_core* core);

// Connections (cid = slot). create: states 1-8, else the session error or 116; 10055 when the table
// is full. connect: queues the connection connect (112 pending, 119 without a buffer). destroy: the
// closing rules. 10022 for a bad cid or state.
int32_t udptrans_core_conn_create(udptrans_core* core);
int32_t udptrans_core_conn_connect(udptrans_core* core, int32_t cid, int32_t remote_cid);
int32_t udptrans_core_conn_destroy(udptrans_core* core, int32_t cid);

// Queues up to size bytes of data on cid (connected or close wait). Returns the bytes queued (0 for
// size 0), or -1: 10035 when nothing could be queued (queue at its limit or no buffer), 106 when the
// session is not connected, 10022 for a bad cid or state.
int32_t udptrans_core_conn_send(udptrans_core* core, int32_t cid, const uint8_t* data, int32_t size);

// Copies up to size received bytes of cid. Returns the count, 0 at the end of the stream (close wait or
// closed with nothing queued), or -1: 10035 nothing queued yet, 106 session ended, 10022 bad cid/state.
int32_t udptrans_core_conn_recv(udptrans_core* core, int32_t cid, uint8_t* buffer, int32_t size);

// Unread bytes of cid (connected, closing, close wait or closed), else -1 with 10022.
int64_t udptrans_core_conn_pending(udptrans_core* core, int32_t cid);
// 1 when a send can make progress, 0 when not, -1 with 10022.
int32_t udptrans_core_conn_send_capacity(udptrans_core* core, int32_t cid);

// Settings (idle only where the design asks; see the session layer).
void udptrans_core_set_payload_size(udptrans_core* core, int32_t payload_size, int32_t pmtu_discovery);
void udptrans_core_set_send_queue_mb(udptrans_core* core, int32_t megabytes);     // 1..35
void udptrans_core_set_receive_queue_mb(udptrans_core* core, int32_t megabytes);  // 10..500

// Round-trip samples from the slots named by answers; exposed for the session layer's statistics.
void udptrans_core_rtt_sample(udptrans_core* core, int64_t sample);
