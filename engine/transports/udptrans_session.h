#pragma once
// The UDP transport's programming interface: a session over one bound UDP socket that feeds the
// protocol core (udptrans_core.h) and the rate controller (udptrans_rate.h) from the real socket.
//
// Threads. udptrans_session_connect starts the session's UDP thread and its timer thread (engine
// threads); tear-down (a failed connect, a disconnect while connecting, term) stops and joins both.
// The UDP thread holds the session lock except while it waits: it drains the non-blocking socket into
// the core, runs the core's timer (acks and one sending step) and then waits in ppoll on the socket
// and the read end of a wake-up socket pair until the core's next send or ack time. Anything that
// queues data or moves the send time earlier writes one byte to the pair's write end.
//
// Socket. Non-blocking; path MTU determination sets IP_MTU_DISCOVER to IP_PMTUDISC_DO (the kernel
// then refuses datagrams above the path MTU instead of fragmenting them). IP_RECVERR is on: an ICMP
// port-unreachable from the peer (no listener on the server port) arrives on the error queue and
// aborts the session with 10054 (connection reset) at once, instead of the 33-second connect
// time-out. Socket buffers are asked for at the wanted size (1 MiB each unless set) and read back; a
// size read back below the one asked for counts as refused and the size is halved (down to 32768).
//
// Errors. Every operation returns -1 (or a negative value, or null) on failure and leaves the socket
// error number as the calling thread's last socket-kind error (err_code.h). Operations on a session
// that has ended fail with its error (106 when none, 116 for one that never connected); a bad cid or
// argument fails with 10022 and changes nothing.
//
// Locks. One recursive engine lock per session guards everything; blocking calls (recv, send, connect,
// select, disconnect) release it while they wait on their thread's wake event or the session event;
// udptrans_send also releases it while copying data. The trace ring has its own lock. Callers must be
// engine threads or registered (sys_thread_register).
//
// Trace. With a trace function, every trace line of the session (core, rate control, this layer) whose
// category mask shares a bit with the session's mask (control command 1) goes into a ring of 500000
// lines; control command 4, an abort with an error, and term write it out through the trace function
// ("%s" with the prefixed line), oldest first, then a separator line.

#include <cstdint>

#include "engine/platform/tecl_callbacks.h"
#include "engine/transports/udptrans_core.h"

struct udptrans_session;

// Control commands of udptrans_cntrl.
enum : int32_t {
  UDPTRANS_CNTRL_SET_TRACE_MASK = 1,
  UDPTRANS_CNTRL_GET_TRACE_MASK = 2,
  UDPTRANS_CNTRL_GET_LOCAL_PORT = 3,
  UDPTRANS_CNTRL_WRITE_TRACE = 4,
  UDPTRANS_CNTRL_SET_CEILING = 5,
  UDPTRANS_CNTRL_GET_CEILING = 6,
  UDPTRANS_CNTRL_SET_FLOOR = 7,
  UDPTRANS_CNTRL_GET_FLOOR = 8,
  UDPTRANS_CNTRL_ADD_ALIAS = 9,  // value: pointer to a udptrans_alias_entry (cast through intptr_t)
  UDPTRANS_CNTRL_SET_AGGRESSIVENESS = 10,
  UDPTRANS_CNTRL_GET_AGGRESSIVENESS = 11,
  UDPTRANS_CNTRL_GET_DATAGRAM_SIZE = 12,
  UDPTRANS_CNTRL_SET_IP_MTU = 13,
  UDPTRANS_CNTRL_GET_RECV_BUFFER = 14,
  UDPTRANS_CNTRL_SET_RECV_BUFFER = 15,
  UDPTRANS_CNTRL_GET_SEND_BUFFER = 16,
  UDPTRANS_CNTRL_SET_SEND_BUFFER = 17,
  UDPTRANS_CNTRL_GET_BURST = 18,
  UDPTRANS_CNTRL_SET_BURST = 19,
  UDPTRANS_CNTRL_GET_RECV_QUEUE = 20,
  UDPTRANS_CNTRL_SET_RECV_QUEUE = 21,
  UDPTRANS_CNTRL_GET_SEND_QUEUE = 22,
  UDPTRANS_CNTRL_SET_SEND_QUEUE = 23,
  UDPTRANS_CNTRL_GET_REDIRECTS = 24,
  UDPTRANS_CNTRL_SET_REDIRECTS = 25,
  UDPTRANS_CNTRL_GET_LOSS_TOLERANCE = 26,
  UDPTRANS_CNTRL_SET_LOSS_TOLERANCE = 27,
  UDPTRANS_CNTRL_GET_TICKLE = 28,
  UDPTRANS_CNTRL_SET_TICKLE = 29,
  UDPTRANS_CNTRL_GET_TICKLE_COUNT = 30,
  UDPTRANS_CNTRL_SET_TICKLE_COUNT = 31,
  UDPTRANS_CNTRL_SET_DISCARD_ON_CLOSE = 32,
};

// A host alias entry of 256 bytes: a host pattern ("*", "*.domain", or a host name that also matches
// its longer forms "name.domain") and the address datagrams for a matching host go to.
struct udptrans_alias_entry {
  char pattern[256 - sizeof(udptrans_address)];
  udptrans_address address;
};
static_assert(sizeof(udptrans_alias_entry) == 256, "alias entries are 256 bytes");

// 1 when pattern matches host by the alias rules.
int32_t udptrans_alias_matches(const char* pattern, const char* host);

// The name of an API number (0..21), "undefined API name" for any other.
const char* udptrans_api_name(int32_t number);

// A session over a bound UDP socket (its address is read; the socket is made non-blocking). trace may
// be null. close_socket: the session closes the socket at term (and on a failed create).
udptrans_session* udptrans_session_create(int32_t socket, int32_t capacity, tecl_log_function trace,
                                          void* trace_user, int32_t close_socket);

// Resolves host (or finds it in the alias table), connects the session to port and waits up to
// wait_ms (negative: without limit) for the handshake. 0 connected; -1 (the session is idle again).
int32_t udptrans_session_connect(udptrans_session* s, int32_t port, const char* host, const char* relay,
                                 int32_t wait_ms);
// The orderly close; waits in steps of at most 10000 ms while closing. Result: the session error (0
// for an orderly close), or -1 (126 idle, 10022 a state that cannot close, 138 a step timed out, 106
// the wait was aborted).
int32_t udptrans_session_disconnect(udptrans_session* s, int32_t wait_ms);

int32_t udptrans_create(udptrans_session* s);
// Blocking connection: waits until connected (0). Non-blocking: -1 with 112 (the connect goes on).
int32_t udptrans_connect(udptrans_session* s, int32_t cid, int32_t remote_cid);
int32_t udptrans_destroy(udptrans_session* s, int32_t cid);
// mode 0 blocking, 1 non-blocking.
int32_t udptrans_set_connection_mode(udptrans_session* s, int32_t cid, int32_t mode);
int32_t udptrans_recv(udptrans_session* s, int32_t cid, void* buffer, int32_t size);
int32_t udptrans_send(udptrans_session* s, int32_t cid, const void* data, int32_t size);
int32_t udptrans_get_connection_pending(udptrans_session* s, int32_t cid);
int32_t udptrans_get_connection_send_capacity(udptrans_session* s, int32_t cid);
int32_t udptrans_get_session_stats(udptrans_session* s, udptrans_session_stats* out);

// The session's socket calls so far, for benchmarks: system calls that sent and the datagrams they
// carried, reads (recvmmsg, the empty ones included) and the datagrams they brought, and the UDP
// thread's waits.
struct udptrans_socket_calls {
  uint64_t sends;
  uint64_t sent;
  uint64_t reads;
  uint64_t read;
  uint64_t waits;
};
void udptrans_get_socket_calls(udptrans_session* s, udptrans_socket_calls* out);

// Sets are bit sets indexed by cid (32 cids per word, enough words for the capacity); either may be
// null but not both; interrupt is required. 0 with the sets replaced by the ready cids; 1 timed out or
// interrupted (the flag is cleared); -1 on error (10009 for a cid that is not in use).
int32_t udptrans_select(udptrans_session* s, uint32_t* read_set, uint32_t* write_set, int32_t timeout_ms,
                        int32_t* interrupt);
// Sets *interrupt and wakes the select waiting with it: 1 found, 0 none, -1 (10022) without a flag.
int32_t udptrans_select_interrupt(udptrans_session* s, int32_t* interrupt);

// Control commands (UDPTRANS_CNTRL_); value is read or written. 0, or -1 (10022 unknown command,
// 113 a setting that needs an idle session, 12 an alias table that cannot grow).
int32_t udptrans_cntrl(udptrans_session* s, int32_t command, int64_t* value);

// Ends a connect in progress with 138 (the caller of udptrans_session_connect returns).
void udptrans_session_cut_connect(udptrans_session* s);

// The session's socket's local address.
int32_t udptrans_session_local_address(udptrans_session* s, struct sockaddr_storage* out, uint32_t* length);

// Stops the threads, destroys every connection, closes what the session owns and frees it.
void udptrans_term(udptrans_session* s);

constexpr int32_t UDPTRANS_TRACE_RING = 500000;
constexpr int32_t UDPTRANS_BUFFER_WANTED = 1 << 20;
