/*
 * Runs the session as a state machine without threads or sockets of its own: time, sending,
 * waiting and event delivery go through the callbacks in env. The caller feeds it received
 * datagrams and calls the timer when the earlier of send_time and ack_time is due; both entry
 * points pick a handshake (hs_) or data (dl_) routine by the session state. Datagram buffers come
 * from one pool and travel between the queues by pointer. A connect needs an idle session, so
 * after a failure or a close udptrans_core_teardown must run before the next one. An abort can
 * happen inside a send, so callers should expect the state to change under them.
 */
#include "engine/transports/udptrans_core.h"

#include <netinet/in.h>
#include <openssl/rand.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/platform/err_code.h"
#include "engine/platform/err_numbers.h"
#include "engine/transports/udptrans_core_internal.h"

namespace {

// Stores the number as the last socket error; the -1 lets callers return the result directly.
int32_t fail(int32_t number) {
  err_set_last(number, ERR_KIND_SOCKET);
  return -1;
}

// Values that a connect (and a tear-down) starts from.
void reset_protocol(udptrans_core* core) {
  // Both timers start at UDPTRANS_FAR_FUTURE, so nothing is due until a later step, such as
  // core_wake, brings one forward.
  core->version = UDP_PROTOCOL_VERSION;
  core->recv_window = UDPTRANS_WINDOW_CONNECT;
  core->largest_recv_window = UDPTRANS_WINDOW_CONNECT;
  core->ack_period = UDPTRANS_ACK_PERIOD;
  core->ack_time = UDPTRANS_FAR_FUTURE;
  core->send_time = UDPTRANS_FAR_FUTURE;
  core->idle_ack = 0;
  core->error = 0;
  core->connects_sent = 0;
  core->close_attempts = 0;
  core->pmtu_sq = 0;
  core->initial_sq = 0;
  core->next_seq = 0;
  core->oldest_unacked = 0;
  core->unacked = 0;
  core->retrans_head = 0;
  core->peer_window = UDPTRANS_WINDOW_CONNECT;
  core->peer_blocked = 0;
  core->peer_rtt = UDPTRANS_RTT_FLOOR;
  core->stalled = 0;
  core->flow_resume = 0;
  core->last_ack_serial = 0;
  core->ack_serial_seen = 0;
  core->peer_data_sq = 0;
  core->queue_empty_traced = 0;
  core->socket_full = 0;
  core->last_report = 0;
  core->have_ack2 = 0;
  core->report_head = 0;
  core->report_count = 0;
  core->nak_head = 0;
  core->nak_count = 0;
  core->ack_serial = 0;
  core->ack_echoed = 1;
  core->send_interval = 250;
  core->send_interval_ns = 0;
  core->send_time_ns = 0;
  core->pulled_us = 0;
  core->largest_send_interval = 200000;
  core_rtt_set_all(core, UDPTRANS_RTT_FLOOR);
  core->rtt_last = UDPTRANS_RTT_FLOOR;
  memset(core->rtt_slots, 0, sizeof core->rtt_slots);
  dl_reset_receiver(core, 0);
  core->highest = UDP_SEQ_MASK;  // "none": -1 mod 2^30
  core->highest_at_ack = UDP_SEQ_MASK;
  core->last_acked_sq = UDP_SEQ_MASK;
}

// Draws until the masked value is not 0, so a session never starts at sequence number 0. A
// random_bits callback in env takes the place of OpenSSL's generator.
uint32_t draw_initial_sq(udptrans_core* core) {
  for (;;) {
    uint32_t bits = 0;
    int32_t ok;
    if (core->env->random_bits != nullptr) {
      ok = core->env->random_bits(core->env->user, &bits) == 0;
    } else {
      ok = RAND_bytes(reinterpret_cast<unsigned char*>(&bits), sizeof bits) == 1;
    }
    // Without random bits the clock's low bits still give a usable (if guessable) number.
    if (!ok) bits = static_cast<uint32_t>(core_now(core)) * 2654435761u;
    bits &= UDP_SEQ_MASK;
    if (bits != 0) return bits;
  }
}

}  // namespace

// ---- addresses ---------------------------------------------------------------------------------

int32_t udptrans_address_same_host(const udptrans_address* a, const udptrans_address* b) {
  const auto* sa = reinterpret_cast<const sockaddr*>(&a->storage);
  const auto* sb = reinterpret_cast<const sockaddr*>(&b->storage);
  if (sa->sa_family != sb->sa_family) return 0;
  if (sa->sa_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(sb)->sin_addr.s_addr;
  }
  if (sa->sa_family == AF_INET6) {
    return memcmp(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr,
                  &reinterpret_cast<const sockaddr_in6*>(sb)->sin6_addr, sizeof(in6_addr)) == 0;
  }
  return 0;
}

int32_t udptrans_address_equal(const udptrans_address* a, const udptrans_address* b) {
  return udptrans_address_same_host(a, b) && udptrans_address_port(a) == udptrans_address_port(b);
}

uint16_t udptrans_address_port(const udptrans_address* address) {
  const auto* sa = reinterpret_cast<const sockaddr*>(&address->storage);
  if (sa->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
  if (sa->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
  return 0;
}

// The port is given in host order. An address of another family is left as it is.
void udptrans_address_set_port(udptrans_address* address, uint16_t port) {
  auto* sa = reinterpret_cast<sockaddr*>(&address->storage);
  if (sa->sa_family == AF_INET) reinterpret_cast<sockaddr_in*>(sa)->sin_port = htons(port);
  if (sa->sa_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(sa)->sin6_port = htons(port);
}

// Takes both values in host order: 0x7F000001 gives 127.0.0.1. The whole structure is zeroed
// first, so no field or padding is left undefined.
udptrans_address udptrans_address_ipv4(uint32_t address_host_order, uint16_t port) {
  udptrans_address a;
  memset(&a, 0, sizeof a);
  auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(address_host_order);
  in->sin_port = htons(port);
  a.length = sizeof(sockaddr_in);
  return a;
}

// ---- shared helpers ----------------------------------------------------------------------------

void core_trace(udptrans_core* core, int32_t code, uint32_t mask, const char* format, ...) {
  if ((core->trace_mask & mask) == 0 || core->env->trace == nullptr) return;
  char line[512];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  core->env->trace(core->env->user, code, mask, line);
}

int64_t core_now(const udptrans_core* core) { return core->env->now_us(core->env->user); }

// Setting the present state again does nothing, so the trace shows real changes only.
void core_set_state(udptrans_core* core, int32_t state) {
  if (core->state == state) return;
  core->state = state;
  core_trace(core, 32, 64, "The session state is now %s\n", udptrans_session_state_name(state));
}

void core_conn_set_state(udptrans_core* core, int32_t cid, int32_t state) {
  core->connections[cid].state = state;
  core_trace(core, 31, 64, "The cid %d state is now %s\n", cid, udptrans_connection_state_name(state));
}

void core_discard(udptrans_core* core, int32_t type, int32_t reason) {
  if (reason >= 0 && reason < UDP_DISCARD_REASONS) ++core->stats.discarded[reason];
  core_trace(core, 18, 8196, "Discarding received %s packet: %s\n", udptrans_datagram_name(type),
             udptrans_reason_text(reason));
}

// Reads the header up to data[7], so the caller must already know that a whole header is there.
void core_discard_seq(udptrans_core* core, const uint8_t* data, int32_t reason) {
  if (reason >= 0 && reason < UDP_DISCARD_REASONS) ++core->stats.discarded[reason];
  core_trace(core, 17, 8200, "Discarding received %s packet %d<-%d, seq=%d, win_left=%d, %s\n",
             udptrans_datagram_name(data[4]), data[7], data[6], static_cast<int>(udp_get32(data)),
             static_cast<int>(core->next_expected), udptrans_reason_text(reason));
}

void core_signal(udptrans_core* core) {
  if (core->env->signal_session != nullptr) core->env->signal_session(core->env->user);
}

void core_post(udptrans_core* core, int32_t cid, int32_t event) {
  udptrans_connection* c = &core->connections[cid];
  static const char* const names[] = {"receive", "send", "shutdown"};
  // The flag is set before the callback runs. If the callback reads until the queue is dry,
  // udptrans_core_conn_recv clears receive_posted, and setting it afterwards would undo that.
  if (event == UDPTRANS_EVENT_RECEIVE) c->receive_posted = 1;
  if (event == UDPTRANS_EVENT_SEND) c->send_posted = 1;
  if (event == UDPTRANS_EVENT_SHUTDOWN) c->shutdown_posted = 1;
  core_trace(core, 13 + event, event == UDPTRANS_EVENT_RECEIVE ? 512u : 1024u, "Posting the cid %d %s event\n", cid,
             event >= 0 && event < 3 ? names[event] : "unknown");
  if (core->env->post_event != nullptr) core->env->post_event(core->env->user, cid, event);
}

// Moves send_time forward to now but never later, then wakes the driver so that it notices the
// earlier time.
void core_wake(udptrans_core* core) {
  const int64_t now = core_now(core);
  if (core->send_time > now) core->send_time = now;
  if (core->env->wake != nullptr) core->env->wake(core->env->user);
}

// Advances send_time by one interval and carries the nanoseconds that do not fill a microsecond.
// With send_interval 250 and send_interval_ns 249400, three calls add 249, 249 and 250
// microseconds, with 400, 800 and then 200 ns carried over.
void core_pace_next(udptrans_core* core) {
  const int64_t whole_ns = core->send_interval * 1000;
  // An exact interval counts only inside its own whole microsecond: one left from an earlier interval
  // (the handshake sets send_interval itself) is ignored.
  const int64_t ns = core->send_interval_ns > whole_ns - 1000 && core->send_interval_ns <= whole_ns
                         ? core->send_interval_ns
                         : whole_ns;
  core->send_time_ns += ns;
  core->send_time += core->send_time_ns / 1000;
  core->send_time_ns %= 1000;
}

// The line argument is the caller's source line; it goes into the trace only and tells apart the
// places that set the timer.
void core_set_ack_time(udptrans_core* core, int64_t at, int32_t line) {
  core->ack_time = at;
  core_trace(core, 0, 2, "Resetting the ack timer for %d microseconds hence (line %d)\n",
             static_cast<int>(at - core_now(core)), line);
}

// Returns a positive value when the datagram was sent, CORE_SEND_FULL when the socket is full and
// the caller allowed deferral, and -1 otherwise. A -1 can mean that the session has been aborted
// on the way, so callers must not rely on the state they saw before.
int32_t core_sendto(udptrans_core* core, const udptrans_address* to, const uint8_t* data, int32_t length,
                    int32_t flags) {
  // A full socket is waited on in steps of 100 ms, 5 s at most: a transport datagram that still finds
  // no room is lost, as any UDP datagram may be, and the protocol's timers send it again.
  const int32_t may_defer = flags & CORE_SEND_DEFER;
  // CORE_SEND_HELD picks the send_held callback, and falls back to the plain send when env has
  // none.
  int32_t (*const send)(void*, const udptrans_address*, const uint8_t*, int32_t) =
      (flags & CORE_SEND_HELD) && core->env->send_held != nullptr ? core->env->send_held : core->env->send;
  int32_t traced = 0;
  for (int32_t waits = 0;; ++waits) {
    const int32_t rv = send(core->env->user, to, data, length);
    if (rv > 0) return rv;
    if (rv == 0 || rv == -ERR_WSAEWOULDBLOCK || rv == -ERR_WSAEINTR) {
      if (!traced) core_trace(core, 36, 1036, "The UDP socket is full\n");
      traced = 1;
      if (may_defer) return CORE_SEND_FULL;
      if (waits >= 50 || core->aborted) return -1;
      const int32_t w = core->env->wait_writable != nullptr ? core->env->wait_writable(core->env->user, 100) : 1;
      // A negative result is an error number with its sign turned and ends the session. Any other
      // result from the callback, a timeout included, leads to another try.
      if (w < 0) {
        udptrans_core_abort(core, -w);
        return -1;
      }
      // With no way to wait, another try would only spin, so the datagram is given up after the
      // first.
      if (w == 1 && core->env->wait_writable == nullptr) return -1;
      continue;
    }
    const int32_t error = -rv;
    core_trace(core, 37, 9216, "Error writing to the UDP socket: %s\n",
               err_text(err_make_code(error, ERR_KIND_SOCKET)));
    // A datagram that is too large fails alone and the session lives on; other errors are taken as
    // fatal to the session.
    if (error != ERR_WSAEMSGSIZE) udptrans_core_abort(core, error);
    return -1;
  }
}

void core_send_single(udptrans_core* core, int32_t type, const udptrans_address* to) {
  uint8_t dg[1];
  udp_single_encode(type, dg);
  if (core_sendto(core, to, dg, 1, 0) > 0) {
    core_trace(core, 23, 260, "Sent a %s packet\n", udptrans_datagram_name(type));
  }
}

// ---- buffers -----------------------------------------------------------------------------------

udptrans_dgb* core_dgb_get(udptrans_core* core) {
  if (core->free_list == nullptr) {
    if (core->block_count >= core->block_limit) {
      core_trace(core, 4, 8448, "Datagram buffer allocation failure\n");
      return nullptr;
    }
    const size_t bytes = sizeof(udptrans_dgb) * UDPTRANS_BLOCK_BUFFERS;
    auto* block = static_cast<udptrans_dgb*>(malloc(bytes));
    if (block == nullptr) {
      core_trace(core, 71, 8192, "Insufficient memory (%d bytes) available a new datagram buffer block\n",
                 static_cast<int>(bytes));
      core_trace(core, 4, 8448, "Datagram buffer allocation failure\n");
      return nullptr;
    }
    core->blocks[core->block_count++] = block;
    // Linking from the last buffer to the first makes the list hand them out in rising address
    // order.
    for (int32_t i = UDPTRANS_BLOCK_BUFFERS - 1; i >= 0; --i) {
      block[i].next = core->free_list;
      core->free_list = &block[i];
    }
    core->free_count += UDPTRANS_BLOCK_BUFFERS;
  }
  udptrans_dgb* dgb = core->free_list;
  core->free_list = dgb->next;
  --core->free_count;
  dgb->next = nullptr;
  dgb->read = dgb->data;
  dgb->length = 0;
  dgb->budget = UDPTRANS_TRANSMISSIONS;
  dgb->cid = -1;
  dgb->received_us = 0;
  dgb->resent_us = 0;
  return dgb;
}

// The buffer must already be out of every queue, because next is overwritten here. Null is
// accepted.
void core_dgb_release(udptrans_core* core, udptrans_dgb* dgb) {
  if (dgb == nullptr) return;
  dgb->next = core->free_list;
  core->free_list = dgb;
  ++core->free_count;
}

void core_dgb_release_chain(udptrans_core* core, udptrans_dgb* head) {
  while (head != nullptr) {
    // The successor is read first, since core_dgb_release points next into the free list.
    udptrans_dgb* next = head->next;
    core_dgb_release(core, head);
    head = next;
  }
}

// Says that a buffer may be had, not that it will be: when only a new block could supply it,
// malloc can still fail.
int32_t core_dgb_available(udptrans_core* core) {
  return core->free_list != nullptr || core->block_count < core->block_limit;
}

// Every buffer lives inside a block, so all queues must be emptied or dropped before this; a
// pointer kept past it would dangle.
void core_free_blocks(udptrans_core* core) {
  for (int32_t i = 0; i < core->block_count; ++i) free(core->blocks[i]);
  core->block_count = 0;
  core->free_list = nullptr;
  core->free_count = 0;
}

// ---- round trips -------------------------------------------------------------------------------

void core_rtt_set_all(udptrans_core* core, int64_t sample) {
  if (sample < UDPTRANS_RTT_FLOOR) sample = UDPTRANS_RTT_FLOOR;
  core->rtt_shortest = sample;
  core->rtt_long = sample;
  core->rtt_group_sum = sample;
  core->rtt_group_count = 1;
  core->rtt_groups_sum = 0;
  core->rtt_groups = 0;
}

// The shortest time follows every sample, while rtt_long changes only when a group is full. A
// group holds its seed and 31 samples: a seed of 100000 and 31 samples of 132000 sum to 4192000,
// which gives a mean of 131000.
void udptrans_core_rtt_sample(udptrans_core* core, int64_t sample) {
  if (sample < UDPTRANS_RTT_FLOOR) sample = UDPTRANS_RTT_FLOOR;
  if (sample < core->rtt_shortest) core->rtt_shortest = sample;
  core->rtt_group_sum += sample;
  if (++core->rtt_group_count < 32) return;
  // A group of 32 is complete: its mean joins the group means; after 8 groups the sum of group means
  // restarts from the current mean, so the estimate follows a changing path.
  const int64_t group_mean = core->rtt_group_sum / core->rtt_group_count;
  // After this restart the old estimate counts as one group, so the next group mean weighs one
  // half, the one after it a third, and so on.
  if (core->rtt_groups >= 8) {
    core->rtt_groups_sum = core->rtt_long;
    core->rtt_groups = 1;
  }
  core->rtt_groups_sum += group_mean;
  ++core->rtt_groups;
  core->rtt_long = core->rtt_groups_sum / core->rtt_groups;
  // The next group is seeded with the new estimate, which therefore counts as one of its 32
  // members.
  core->rtt_group_sum = core->rtt_long;
  core->rtt_group_count = 1;
}

// Serials share slots by remainder, so the stored serial must match, or a newer entry would give a
// false time. Clearing used makes each entry count once: a repeated answer to the same serial
// returns 0 and leaves the sample unset.
int32_t core_rtt_from_slot(udptrans_core* core, uint16_t serial, int64_t now, int64_t* sample) {
  udptrans_rtt_slot* slot = &core->rtt_slots[serial % UDPTRANS_RTT_SLOTS];
  if (!slot->used || slot->serial != serial) return 0;
  slot->used = 0;
  int64_t s = now - slot->sent_us;
  if (s < UDPTRANS_RTT_FLOOR) s = UDPTRANS_RTT_FLOOR;
  *sample = s;
  return 1;
}

void core_rtt_fill(udptrans_core* core, uint16_t serial, uint32_t seq, int64_t now) {
  udptrans_rtt_slot* slot = &core->rtt_slots[serial % UDPTRANS_RTT_SLOTS];
  slot->used = 1;
  slot->serial = serial;
  slot->seq = seq;
  slot->sent_us = now;
}

// ---- life cycle --------------------------------------------------------------------------------

udptrans_core* udptrans_core_create(const udptrans_env* env, int32_t capacity, const char* local_host,
                                    uint16_t local_port) {
  if (env == nullptr || env->now_us == nullptr || env->send == nullptr || capacity < 1 ||
      capacity > UDPTRANS_MAX_CONNECTIONS) {
    fail(ERR_WSAEINVAL);
    return nullptr;
  }
  auto* core = static_cast<udptrans_core*>(calloc(1, sizeof(udptrans_core)));
  if (core == nullptr) {
    fail(ERR_WSAENOBUFS);
    return nullptr;
  }
  core->env = env;
  core->retrans = static_cast<udptrans_dgb**>(calloc(UDPTRANS_RING_SLOTS, sizeof(udptrans_dgb*)));
  core->recv = static_cast<udptrans_dgb**>(calloc(UDPTRANS_RING_SLOTS, sizeof(udptrans_dgb*)));
  core->reports = static_cast<udptrans_loss_report*>(calloc(UDPTRANS_LOSS_REPORTS, sizeof(udptrans_loss_report)));
  core->connections = static_cast<udptrans_connection*>(calloc(static_cast<size_t>(capacity), sizeof(udptrans_connection)));
  if (core->retrans == nullptr || core->recv == nullptr || core->reports == nullptr || core->connections == nullptr) {
    // udptrans_core_free copes with a half-built core: calloc left the missing pointers null.
    udptrans_core_free(core);
    fail(ERR_WSAENOBUFS);
    return nullptr;
  }
  core->capacity = capacity;
  core->block_limit = UDPTRANS_BLOCK_LIMIT;
  if (local_host != nullptr) snprintf(core->local_host, sizeof core->local_host, "%s", local_host);
  core->local_port = local_port;
  core->pmtu_discovery = 1;
  core->burst_quantum = 1000;
  // The queue limits count datagrams: 35 million bytes divided by the largest payload. Smaller
  // payloads reach the limit with fewer bytes.
  core->send_limit = static_cast<int32_t>(35LL * 1000000 / UDP_PAYLOAD_MAX);
  core->recv_queue_limit = core->send_limit;
  core->state = UDP_SESSION_IDLE;
  core->payload_size = 1024;
  reset_protocol(core);
  return core;
}

void udptrans_core_free(udptrans_core* core) {
  if (core == nullptr) return;
  // dl_clear is run only when the rings and the connection table all exist, which is not so when
  // udptrans_core_create gives up halfway.
  if (core->retrans != nullptr && core->recv != nullptr && core->connections != nullptr) dl_clear(core);
  core_free_blocks(core);
  free(core->retrans);
  free(core->recv);
  free(core->reports);
  free(core->connections);
  free(core);
}

// Only prepares the session and returns; the handshake itself is driven from udptrans_core_timer.
// The host name must leave room for its terminator, so a name of UDP_HOST_FIELD characters or more
// is refused, not cut.
int32_t udptrans_core_start_connect(udptrans_core* core, const udptrans_address* peer, uint16_t target_port,
                                    const char* target_host, const char* relay, int32_t alias_addressed) {
  if (core->state != UDP_SESSION_IDLE) return fail(ERR_RT_EISCONN);
  if (target_host == nullptr || strlen(target_host) >= UDP_HOST_FIELD || peer == nullptr) return fail(ERR_WSAEINVAL);
  reset_protocol(core);
  snprintf(core->target_host, sizeof core->target_host, "%s", target_host);
  core->target_port = target_port;
  snprintf(core->relay, sizeof core->relay, "%s", relay != nullptr ? relay : "");
  core->peer = *peer;
  core->alias_addressed = alias_addressed;
  core->initial_sq = draw_initial_sq(core);
  // next_seq and oldest_unacked start equal, which means that nothing is in flight.
  core->next_seq = core->initial_sq;
  core->oldest_unacked = core->initial_sq;
  // A payload size set from the IP MTU (discovery off) stays; discovery starts from 1024.
  if (core->pmtu_discovery) core->payload_size = 1024;
  // This must follow reset_protocol, which clears error. The value marks a connect under way, not
  // a failure.
  core->error = ERR_RT_EINPROGRESS;
  core->aborted = 0;
  core_set_state(core, UDP_SESSION_CONNECTING);
  // reset_protocol put send_time at UDPTRANS_FAR_FUTURE. Without this wake the timer would never
  // reach the first connect step.
  core_wake(core);
  return 0;
}

// Ends the session at once and sends nothing. Connections keep their own states, but the session
// is no longer open, so their sends and reads fail with the error stored here. An error of 0 ends
// it without the trace.
void udptrans_core_abort(udptrans_core* core, int32_t error) {
  core->error = error;
  core->aborted = 1;
  // The state changes before any event is posted, so a callback that looks at the session already
  // finds it ending.
  core_set_state(core, UDP_SESSION_TERMINATING);
  for (int32_t cid = 0; cid < core->connection_count; ++cid) {
    udptrans_connection* c = &core->connections[cid];
    if (c->state == UDP_CONN_IDLE) continue;
    // Posting all three events wakes a user of the connection whichever one it waits for.
    core_post(core, cid, UDPTRANS_EVENT_RECEIVE);
    core_post(core, cid, UDPTRANS_EVENT_SEND);
    core_post(core, cid, UDPTRANS_EVENT_SHUTDOWN);
  }
  if (error != 0) {
    core_trace(core, 65, UDPTRANS_TRACE_ALL, "UDP transport aborted: %s\n",
               err_text(err_make_code(error, ERR_KIND_SOCKET)));
  }
  core->send_time = UDPTRANS_FAR_FUTURE;
  core->ack_time = UDPTRANS_FAR_FUTURE;
  core_signal(core);
  // core_wake would not do here: it would pull send_time back to now and undo the line that
  // switched the timer off.
  if (core->env->wake != nullptr) core->env->wake(core->env->user);
}

// Returns the session to idle so that it can connect again. The queue limits and the connection
// capacity are kept.
void udptrans_core_teardown(udptrans_core* core) {
  // The reset goes first, while the state and alias_addressed still hold their old values; both
  // are cleared below.
  if (core->alias_addressed && core->state != UDP_SESSION_IDLE) core_send_single(core, UDP_DG_RESET, &core->peer);
  for (int32_t cid = 0; cid < core->connection_count; ++cid) {
    // Connections and queues give their buffers back before core_free_blocks frees the memory that
    // holds them.
    if (core->connections[cid].state != UDP_CONN_IDLE) conn_release(core, cid);
  }
  dl_clear(core);
  core_free_blocks(core);
  reset_protocol(core);
  core->payload_size = 1024;
  core->aborted = 0;
  core->alias_addressed = 0;
  core->target_host[0] = '\0';
  core->target_port = 0;
  core->relay[0] = '\0';
  core_set_state(core, UDP_SESSION_IDLE);
}

// Starts a close and returns without waiting for it. During the handshake it sends a reset and
// leaves the state alone; a session that is already closing gives ERR_WSAEINVAL.
int32_t udptrans_core_disconnect(udptrans_core* core, int32_t wait_ms) {
  switch (core->state) {
    case UDP_SESSION_IDLE:
      return fail(ERR_RT_ENOTCONN);
    case UDP_SESSION_CONNECTING:
      core_send_single(core, UDP_DG_RESET, &core->peer);
      return 0;
    case UDP_SESSION_WAITING_COMPLETION:
    case UDP_SESSION_CONNECTED:
    case UDP_SESSION_WAITING_ACCEPT: {
      // The number of transport shutdowns: as many round trips as fit in the wait, 2 to 10.
      int64_t attempts = 10;
      // wait_ms is turned into microseconds and divided by one round trip plus 20 ms. With 5000 ms
      // and a peer_rtt of 980000 this gives 5000000 / 1000000 = 5 attempts. A wait of 0 is raised
      // to 2, and a negative wait keeps 10.
      if (wait_ms >= 0) attempts = static_cast<int64_t>(wait_ms) * 1000 / (core->peer_rtt + 20000);
      if (attempts < 2) attempts = 2;
      if (attempts > 10) attempts = 10;
      core->close_attempts = static_cast<int32_t>(attempts);
      core_set_state(core, UDP_SESSION_CLOSE_PENDING);
      core_wake(core);
      return 0;
    }
    case UDP_SESSION_CLOSE_WAIT:
      core_set_state(core, UDP_SESSION_TERMINATING);
      core_signal(core);
      return 0;
    default:
      return fail(ERR_WSAEINVAL);
  }
}

// Values out of range are clamped, not refused. With discovery on, the size lasts only until the
// next connect, which starts from 1024 again.
void udptrans_core_set_payload_size(udptrans_core* core, int32_t payload_size, int32_t pmtu_discovery) {
  if (payload_size < 1) payload_size = 1;
  if (payload_size > UDP_PAYLOAD_MAX) payload_size = UDP_PAYLOAD_MAX;
  core->payload_size = payload_size;
  core->pmtu_discovery = pmtu_discovery != 0;
}

// Clamps to 1 to 35 megabytes; the top equals the limit set at creation. Datagrams already queued
// stay, and a lower limit only holds back new ones.
void udptrans_core_set_send_queue_mb(udptrans_core* core, int32_t megabytes) {
  if (megabytes < 1) megabytes = 1;
  if (megabytes > 35) megabytes = 35;
  core->send_limit = static_cast<int32_t>(static_cast<int64_t>(megabytes) * 1000000 / UDP_PAYLOAD_MAX);
}

// Clamps to 10 to 500 megabytes. The limit applies to each connection's queue by itself, not to
// the session as a whole.
void udptrans_core_set_receive_queue_mb(udptrans_core* core, int32_t megabytes) {
  if (megabytes < 10) megabytes = 10;
  if (megabytes > 500) megabytes = 500;
  core->recv_queue_limit = static_cast<int32_t>(static_cast<int64_t>(megabytes) * 1000000 / UDP_PAYLOAD_MAX);
}

// The time at which udptrans_core_timer is next due. UDPTRANS_FAR_FUTURE in both timers means that
// only a datagram or a wake brings more work.
int64_t udptrans_core_next_time(const udptrans_core* core) {
  return core->send_time < core->ack_time ? core->send_time : core->ack_time;
}

// ---- driving -----------------------------------------------------------------------------------

void udptrans_core_datagram(udptrans_core* core, const udptrans_address* from, const uint8_t* data,
                            int32_t length) {
  if (length < 1 || length > UDP_DATAGRAM_MAX || data == nullptr) return;
  const int32_t type = data[0];
  const int32_t from_peer = udptrans_address_equal(from, &core->peer);
  if (type == UDP_DG_CONNECT) {
    // Connect answers are taken only from the host the connect went to (and, when redirects are
    // allowed, from another port of it), so a third party cannot end or steer the handshake.
    const int32_t accepted = from_peer || (core->redirects_allowed && udptrans_address_same_host(from, &core->peer));
    if (!accepted) {
      core_discard(core, type, UDP_DISCARD_SOURCE_ADDRESS);
      return;
    }
    hs_on_connect(core, from, data, length);
    return;
  }
  if (!from_peer) {
    if (type >= 128) {
      core_discard(core, type, UDP_DISCARD_SOURCE_ADDRESS);
    } else {
      ++core->stats.discarded[UDP_DISCARD_SOURCE_ADDRESS];
      core_trace(core, 16, 8204, "Discarding received %s packet %s\n", "sequenced",
                 udptrans_reason_text(UDP_DISCARD_SOURCE_ADDRESS));
    }
    return;
  }
  switch (type) {
    case UDP_DG_ACK:
      // While path MTU results are awaited an ack belongs to the handshake, so the data path must
      // not see it.
      if (core->state == UDP_SESSION_PMTU_RESULTS) {
        hs_on_ack_pmtu(core, data, length);
      } else {
        dl_on_ack(core, data, length);
      }
      return;
    case UDP_DG_NAK:
      dl_on_nak(core, data, length);
      return;
    case UDP_DG_ACK2:
      if (core->state == UDP_SESSION_WAITING_COMPLETION) {
        hs_on_ack2_waiting(core, data, length);
      } else {
        dl_on_ack2(core, data, length);
      }
      return;
    case UDP_DG_KEEPALIVE:
      hs_on_keepalive(core, length);
      return;
    case UDP_DG_SHUTDOWN:
      hs_on_shutdown(core, length);
      return;
    case UDP_DG_RESET:
      hs_on_reset(core, length);
      return;
    case UDP_DG_REDIRECT:
      hs_on_redirect(core, data, length);
      return;
    case UDP_DG_PMTU:
      hs_on_pmtu(core, data, length);
      return;
    default:
      break;
  }
  if (type >= 128) {
    core_discard(core, type, UDP_DISCARD_MALFORMED);
    return;
  }
  // A sequenced datagram.
  if (length < UDP_HEADER_SIZE) {
    ++core->stats.discarded[UDP_DISCARD_HEADER_INCOMPLETE];
    core_trace(core, 16, 8204, "Discarding received %s packet %s\n", "sequenced",
               udptrans_reason_text(UDP_DISCARD_HEADER_INCOMPLETE));
    return;
  }
  // In these states no sequenced data is expected, so it is counted as a state discard before a
  // buffer is spent on it.
  switch (core->state) {
    case UDP_SESSION_IDLE:
    case UDP_SESSION_CONNECTING:
    case UDP_SESSION_ACCEPTING:
    case UDP_SESSION_WAITING_ACCEPT:
    case UDP_SESSION_CLOSE_WAIT:
    case UDP_SESSION_TERMINATING:
      core_discard_seq(core, data, UDP_DISCARD_STATE);
      return;
    default:
      break;
  }
  const int32_t dst = data[7];
  // This check lets conn_deliver index the table by cid without one of its own. The connection can
  // still go idle before its datagram is delivered, so conn_deliver looks at the state again.
  if (dst >= core->connection_count || core->connections[dst].state == UDP_CONN_IDLE) {
    core_discard_seq(core, data, UDP_DISCARD_TARGET_CID);
    return;
  }
  udptrans_dgb* dgb = core_dgb_get(core);
  // Running out of buffers ends the whole session with ERR_WSAENOBUFS; it is not treated as one
  // lost datagram.
  if (dgb == nullptr) {
    core_trace(core, 38, 8704, "Error reading from the UDP socket: %s\n",
               err_text(err_make_code(ERR_WSAENOBUFS, ERR_KIND_SOCKET)));
    udptrans_core_abort(core, ERR_WSAENOBUFS);
    return;
  }
  memcpy(dgb->data, data, static_cast<size_t>(length));
  dgb->length = length;
  dgb->cid = dst;
  dgb->received_us = core_now(core);
  dl_on_sequenced(core, dgb);
}

// Handles the ack timer first and then the send timer, both against one reading of the clock. The
// state is read anew for the second part, because sending an ack can abort the session.
void udptrans_core_timer(udptrans_core* core) {
  const int64_t now = core_now(core);
  if (now >= core->ack_time) {
    switch (core->state) {
      case UDP_SESSION_IDLE:
      case UDP_SESSION_CONNECTING:
      case UDP_SESSION_ACCEPTING:
      case UDP_SESSION_PMTU_SERVER:
      case UDP_SESSION_TERMINATING:
        // No ack is sent in these states, but the time must still move on, or
        // udptrans_core_next_time would keep returning a moment in the past and the driver would
        // spin.
        core->ack_time = now + core->ack_period;
        break;
      case UDP_SESSION_WAITING_COMPLETION:
        hs_send_waiting_ack(core);
        break;
      default:
        dl_send_ack(core);
        break;
    }
  }
  if (now < core->send_time) return;
  switch (core->state) {
    case UDP_SESSION_CONNECTING:
      hs_connect_step(core);
      break;
    case UDP_SESSION_PMTU_CLIENT:
    case UDP_SESSION_PMTU_RESULTS:
      hs_pmtu_step(core);
      break;
    case UDP_SESSION_CONNECTED:
    case UDP_SESSION_CLOSE_PENDING:
    case UDP_SESSION_CLOSING:
      dl_send_step(core);
      break;
    case UDP_SESSION_TERMINATING:
    case UDP_SESSION_IDLE:
      // Nothing is left to send, so the timer sleeps until core_wake or a new connect sets it
      // again.
      core->send_time = UDPTRANS_FAR_FUTURE;
      break;
    default:
      // The other states have no send step of their own and are just looked at again after
      // UDPTRANS_IDLE_PERIOD.
      core->send_time = now + UDPTRANS_IDLE_PERIOD;
      break;
  }
}
