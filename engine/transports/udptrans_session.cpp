// The UDP session (udptrans_session.h): the socket, the UDP and timer threads, blocking calls, select,
// control commands and the trace ring over the protocol core and the rate controller.
#include "engine/transports/udptrans_session.h"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "engine/platform/err_code.h"
#include "engine/platform/err_errno.h"
#include "engine/platform/err_numbers.h"
#include "engine/platform/net_host_list.h"
#include "engine/platform/net_local_host.h"
#include "engine/platform/net_resolve.h"
#include "engine/platform/sock_options.h"
#include "engine/platform/sock_pair.h"
#include "engine/platform/sys_event.h"
#include "engine/platform/sys_lock.h"
#include "engine/platform/sys_thread.h"
#include "engine/platform/time_clock.h"
#include "engine/transports/udp_gro.h"
#include "engine/transports/udp_send_batch.h"
#include "engine/transports/udptrans_core_internal.h"
#include "engine/transports/udptrans_rate.h"

namespace {

// Rounded up to whole 32-bit words: 32 connections need (32 + 31) / 32 = 1 word, 33 need (33 + 31)
// / 32 = 2.
constexpr int32_t kSetWords = (UDPTRANS_MAX_CONNECTIONS + 31) / 32;
constexpr int32_t kReadBatch = 16;     // reads per system call

// One blocked call. It lives on the stack of the waiting thread and is linked into the session's
// list under the lock; wait_registered unlinks it before that stack frame can go away.
struct waiter {
  waiter* next;
  int32_t slot;
  // One bit per cid in these sets, addressed by set_add and set_contains; env_post_event picks the
  // set that goes with the event.
  uint32_t read[kSetWords];
  uint32_t write[kSetWords];
  uint32_t shutdown[kSetWords];
  // Used as a key: udptrans_select_interrupt finds its select by comparing this address. It stays
  // null for the waits made by wait_event.
  int32_t* interrupt;
  // Set once the waiter has been given an event, so that it does not use up a second one before it
  // has unlinked itself.
  int32_t signalled;
};

struct trace_record {
  int64_t time_us;
  int32_t thread;
  std::string text;
};

}  // namespace

// State shared by the callers' threads and the UDP thread. `lock` guards it, except that the trace
// ring has its own mutex, since lines are also traced where the lock is not held, such as at the
// start and end of a thread.
struct udptrans_session {
  int32_t lock = SYS_NONE;
  int32_t event = SYS_NONE;
  int32_t socket = -1;
  int32_t close_socket = 0;
  // Bytes sent into [0] make [1] readable, which ends the UDP thread's ppoll.
  int32_t wake_pair[2] = {-1, -1};
  udptrans_core* core = nullptr;
  udptrans_rate rate;
  udptrans_env env{};
  int32_t udp_thread = SYS_NONE;
  int32_t timer_thread = SYS_NONE;
  int32_t stop = 0;  // the threads' abort flag
  // Set by connect once both threads exist and cleared by stop_threads after both are joined; at 0
  // there is nothing to stop.
  int32_t threads_running = 0;
  // Chooses between the two fallback errors of session_failure.
  int32_t never_connected = 1;
  // The wanted sizes can be changed while the session is idle. Connect applies them and stores
  // what set_buffer returned in recv_buffer and send_buffer, which are 0 until then.
  int32_t recv_wanted = UDPTRANS_BUFFER_WANTED;
  int32_t send_wanted = UDPTRANS_BUFFER_WANTED;
  int32_t recv_buffer = 0;
  int32_t send_buffer = 0;
  // Searched in order by connect, where the first matching pattern wins. Teardown empties the
  // list, so aliases have to be added again before a later connect.
  std::vector<udptrans_alias_entry> aliases;
  waiter* waiters = nullptr;
  uint8_t blocking[UDPTRANS_MAX_CONNECTIONS] = {};  // 1 blocking (the default), 0 non-blocking
  // Trace.
  tecl_log_function trace_fn = nullptr;
  void* trace_user = nullptr;
  std::mutex trace_lock;
  // Grows up to UDPTRANS_TRACE_RING records, after which new lines replace the oldest.
  std::vector<trace_record> ring;
  // The slot the next line goes to. While the ring is still growing this equals its size; once it
  // is full, this is the oldest record.
  int64_t trace_position = 0;
  // Lines traced since the last dump, including those overwritten; a count above the ring size
  // tells write_trace that the ring has wrapped.
  int64_t trace_count = 0;
  int32_t pmtu_set = 0;
  // Sending and receiving in batches, by the UDP thread only: while `batching` is set (the UDP thread
  // holds the lock and is in a pass of its loop), data-phase datagrams are gathered and flushed before
  // the thread waits or lets the lock go, and before what it read reaches the core (an ack there may
  // release the core's buffers that data datagrams in the batch point into). The UDP thread flushes
  // before it ends, so the core is torn down or freed with the batch empty.
  int32_t batching = 0;
  udp_send_batch batch;
  // With GRO on, one read may carry several datagrams of one sender, each `segment` bytes but the last.
  int32_t gro = 0;
  // Raised to UDP_GRO_READ_MAX when coalesced reads are on. read_data is sized from it, so it must
  // be settled before reserve_reads runs.
  int32_t read_size = UDP_DATAGRAM_MAX;  // bytes per read slot
  mmsghdr reads[kReadBatch] = {};
  iovec read_io[kReadBatch] = {};
  sockaddr_storage read_from[kReadBatch] = {};
  char read_control[kReadBatch][UDP_GRO_CONTROL_SPACE] = {};
  // One block of kReadBatch slots of read_size bytes; slot i starts at i * read_size.
  std::vector<uint8_t> read_data;
  // Socket calls outside the batch, for udptrans_get_socket_calls.
  uint64_t plain_sends = 0;
  uint64_t reads_made = 0;
  uint64_t datagrams_read = 0;
  uint64_t waits = 0;
};

namespace {

// Stores the error as the thread's last socket error and returns -1, so that a caller can record a
// failure and return it in one expression.
int32_t fail(int32_t number) {
  err_set_last(number, ERR_KIND_SOCKET);
  return -1;
}

// Monotonic, so a change of the wall clock does not move deadlines or send times. For example, 2 s
// and 500000000 ns give 2500000.
int64_t mono_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Code that lets the lock go halfway, such as wait_registered and stop_threads, releases it once,
// so its caller must hold it exactly once.
void take(udptrans_session* s) { sys_lock_acquire(s->lock, SYS_INFINITE); }
void give(udptrans_session* s) { sys_lock_release(s->lock); }

// Keeps a line in the ring when a trace function is set and the mask selects it. The trace
// function itself is not called here; that waits for write_trace.
void trace_line(udptrans_session* s, int32_t code, uint32_t mask, const char* line) {
  (void)code;
  if (s->trace_fn == nullptr || (s->core->trace_mask & mask) == 0) return;
  std::lock_guard<std::mutex> hold(s->trace_lock);
  // Wall-clock time here, unlike mono_us, because write_trace prints it as a date.
  int64_t wall = 0;
  time_now_us(&wall);
  trace_record r{wall, sys_thread_self_number(), line};
  if (static_cast<int64_t>(s->ring.size()) < UDPTRANS_TRACE_RING) {
    s->ring.push_back(std::move(r));
  } else {
    s->ring[static_cast<size_t>(s->trace_position)] = std::move(r);
  }
  // Wraps to 0 after the last slot, so the next line lands on the oldest record.
  s->trace_position = (s->trace_position + 1) % UDPTRANS_TRACE_RING;
  ++s->trace_count;
}

// Tests the mask before formatting, so a line nobody asked for costs no vsnprintf; trace_line then
// tests it again. Text beyond 511 characters is cut. It reads s->core, which must therefore exist.
void session_trace(udptrans_session* s, int32_t code, uint32_t mask, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void session_trace(udptrans_session* s, int32_t code, uint32_t mask, const char* format, ...) {
  if (s->trace_fn == nullptr || (s->core->trace_mask & mask) == 0) return;
  char line[512];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  trace_line(s, code, mask, line);
}

// Writes the ring out through the trace function, oldest first, and empties it.
void write_trace(udptrans_session* s) {
  if (s->trace_fn == nullptr) return;
  // Held while the trace function is called, so that function must not call back into anything
  // that traces on this session.
  std::lock_guard<std::mutex> hold(s->trace_lock);
  const int64_t total = static_cast<int64_t>(s->ring.size());
  const int64_t first = s->trace_count > UDPTRANS_TRACE_RING ? s->trace_position : 0;
  for (int64_t i = 0; i < total; ++i) {
    const trace_record& r = s->ring[static_cast<size_t>((first + i) % (total > 0 ? total : 1))];
    const time_t seconds = static_cast<time_t>(r.time_us / 1000000);
    tm t;
    gmtime_r(&seconds, &t);
    char line[600];
    // The record's time is split in two: whole seconds go through gmtime_r, so the date is UTC,
    // and the remainder is printed as six digits of microseconds.
    const int n = snprintf(line, sizeof line, "%d-%02d-%02d %02d:%02d:%02d.%06d (%d) ", t.tm_year + 1900, t.tm_mon + 1,
                           t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(r.time_us % 1000000), r.thread);
    // Appended after the n characters of the prefix. The limit of 511 matches the longest line
    // session_trace can make and leaves 88 characters for the prefix.
    snprintf(line + n, sizeof line - static_cast<size_t>(n), "%.511s", r.text.c_str());
    // The line is passed as an argument to "%s", so a percent sign in the traced text is not taken
    // for a format.
    s->trace_fn(s->trace_user, "%s", line);
  }
  // The end of a dump, one line of its own: a log line never spans lines.
  s->trace_fn(s->trace_user, "%s", "------------------------------------------------------------------\n");
  s->ring.clear();
  s->trace_position = 0;
  s->trace_count = 0;
}

// cid 37 is bit 5 of word 1. No range check is made here, so the cid must be below kSetWords * 32.
int32_t set_contains(const uint32_t* set, int32_t cid) { return (set[cid / 32] >> (cid % 32)) & 1u; }
void set_add(uint32_t* set, int32_t cid) { set[cid / 32] |= 1u << (cid % 32); }

// --- env ---

udptrans_session* of(void* user) { return static_cast<udptrans_session*>(user); }

int64_t env_now(void*) { return mono_us(); }

// Turns a failed send into a negative error number for the core, which tells it apart from a byte
// count of zero or more.
int32_t send_failed(udptrans_session* s, int e) {
  if (e == EMSGSIZE) return -ERR_WSAEMSGSIZE;
  // A pending ICMP error is reported on the next send as well; the receive side handles it.
  if (e == ECONNREFUSED) return -ERR_WSAEWOULDBLOCK;
  (void)s;
  return -err_socket_from_errno(e);
}

// Whether the session is in its data phase, where datagrams may wait for the end of the pass.
int32_t data_phase(const udptrans_core* core) {
  return core->state == UDP_SESSION_CONNECTED || core->state == UDP_SESSION_CLOSE_PENDING ||
         core->state == UDP_SESSION_CLOSING;
}

// Sends what the pass gathered; an error that stops it ends the session, as a failed sendto would.
void flush_batch(udptrans_session* s) {
  // A failed flush comes back as a negated errno. The core had already been told that these
  // datagrams were sent, so the failure can only reach it as an abort of the session.
  const int32_t rv = udp_send_batch_flush(&s->batch);
  if (rv == 0) return;
  const int32_t error = err_socket_from_errno(-rv);
  session_trace(s, 37, 9216, "Error writing to the UDP socket: %s\n", err_text(err_make_code(error, ERR_KIND_SOCKET)));
  udptrans_core_abort(s->core, error);
}

// Data-phase datagrams of the UDP thread's pass join the batch: a copy of those built on the stack,
// a reference to those in the core's buffers (held), which stay as they are until the batch is
// flushed before the next received datagram reaches the core.
int32_t batch_send(udptrans_session* s, const udptrans_address* to, const uint8_t* data, int32_t length, int32_t held) {
  // Three conditions for joining the batch: the UDP thread is in its pass, the session is in the
  // data phase, and the datagram fits. Anything else, such as a connect datagram or a send made on
  // a caller's thread, goes straight to the socket.
  if (s->batching && data_phase(s->core) && length <= UDP_SEND_BATCH_BYTES) {
    const auto* address = reinterpret_cast<const sockaddr*>(&to->storage);
    const int32_t rv = held ? udp_send_batch_add_held(&s->batch, address, to->length, data, length)
                            : udp_send_batch_add(&s->batch, address, to->length, data, length);
    // The full length is reported as soon as the batch has taken the datagram, before it reaches
    // the socket.
    return rv == 0 ? length : send_failed(s, -rv);
  }
  // What was gathered earlier goes out first, so that a direct send does not overtake it.
  if (s->batch.count > 0) flush_batch(s);
  ++s->plain_sends;
  const ssize_t n = ::sendto(s->socket, data, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&to->storage), to->length);
  if (n >= 0) return static_cast<int32_t>(n);
  return send_failed(s, errno);
}

int32_t env_send(void* user, const udptrans_address* to, const uint8_t* data, int32_t length) {
  return batch_send(of(user), to, data, length, 0);
}

int32_t env_send_held(void* user, const udptrans_address* to, const uint8_t* data, int32_t length) {
  return batch_send(of(user), to, data, length, 1);
}

// Returns 0 when the socket is writable, 1 when the time ran out or a signal cut the wait short,
// and a negative error number otherwise.
int32_t env_wait_writable(void* user, int32_t timeout_ms) {
  pollfd p{of(user)->socket, POLLOUT, 0};
  const int rv = ::poll(&p, 1, timeout_ms);
  if (rv < 0) return errno == EINTR ? 1 : -err_socket_from_errno(errno);
  return rv == 0 ? 1 : 0;
}

int32_t env_is_local_host(void*, const char* name) { return net_is_local_host(name) == 1; }

// This is the event on which udptrans_session_connect and udptrans_session_disconnect sleep while
// they wait for the session state to change.
void env_signal_session(void* user) { sys_event_signal(of(user)->event); }

// Wakes every waiter not yet signalled that asked for this event on this cid, and clears the
// connection's posted flag because the event has been taken. With no match the flag is left alone,
// and wait_event looks at it before it sleeps.
void env_post_event(void* user, int32_t cid, int32_t event) {
  udptrans_session* s = of(user);
  udptrans_connection* c = &s->core->connections[cid];
  for (waiter* w = s->waiters; w != nullptr; w = w->next) {
    // Already woken and about to unlink itself. Giving it another event would clear a posted flag
    // that a later wait should find.
    if (w->signalled) continue;
    const uint32_t* set = event == UDPTRANS_EVENT_RECEIVE ? w->read : (event == UDPTRANS_EVENT_SEND ? w->write : w->shutdown);
    if (!set_contains(set, cid)) continue;
    w->signalled = 1;
    if (event == UDPTRANS_EVENT_RECEIVE) c->receive_posted = 0;
    if (event == UDPTRANS_EVENT_SEND) c->send_posted = 0;
    if (event == UDPTRANS_EVENT_SHUTDOWN) c->shutdown_posted = 0;
    sys_thread_wake(w->slot);
  }
}

// Ends the UDP thread's ppoll early. The value of the byte does not matter, since the thread reads
// and discards whatever has piled up.
void env_wake(void* user) {
  const char byte = '\n';
  const ssize_t n = ::send(of(user)->wake_pair[0], &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  (void)n;  // a full pair already holds a wake-up
}

int32_t env_set_dont_fragment(void* user) {
  // Linux then sets the don't-fragment bit, and a datagram too large for the known path fails with
  // EMSGSIZE, which send_failed hands to the core as its own error.
  const int value = IP_PMTUDISC_DO;
  return ::setsockopt(of(user)->socket, IPPROTO_IP, IP_MTU_DISCOVER, &value, sizeof value) == 0 ? 0 : -1;
}

void env_trace(void* user, int32_t code, uint32_t mask, const char* line) { trace_line(of(user), code, mask, line); }

// --- the UDP thread ---

// Reads the socket's error queue. Returns 10054 when it held a port-unreachable (or any ICMP
// destination-unreachable) for the peer, 0 otherwise.
int32_t read_error_queue(udptrans_session* s) {
  int32_t result = 0;
  // Runs until the queue is empty even after a match, so that old errors are not left behind for a
  // later read.
  for (;;) {
    // Receives the start of the datagram that failed. Its content is not used, so a cut copy is
    // enough.
    uint8_t data[64];
    char control[512];
    sockaddr_storage offender{};
    iovec io{data, sizeof data};
    msghdr m{};
    m.msg_name = &offender;
    m.msg_namelen = sizeof offender;
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    if (::recvmsg(s->socket, &m, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
      sock_extended_err e;
      // Copied out rather than cast, because control data need not be aligned for this structure.
      memcpy(&e, CMSG_DATA(c), sizeof e);
      // ICMP type 3 is "destination unreachable"; errors raised locally or by other ICMP types are
      // passed over.
      if (e.ee_origin != SO_EE_ORIGIN_ICMP || e.ee_type != 3) continue;
      // The destination of the datagram that failed is in msg_name: only the peer's counts.
      udptrans_address to{};
      memcpy(&to.storage, &offender, sizeof offender);
      to.length = m.msg_namelen;
      if (udptrans_address_equal(&to, &s->core->peer)) result = ERR_WSAECONNRESET;
    }
  }
  return result;
}

bool reserve_reads(udptrans_session* s) {
  // A failed allocation becomes a false return here, so udptrans_session_create can clean up along
  // its normal error path.
  try {
    s->read_data.resize(static_cast<size_t>(kReadBatch) * static_cast<size_t>(s->read_size));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Shared by the two places where the UDP thread learns that the peer's port is unreachable: a
// failed read, and POLLERR after the wait.
void connection_reset(udptrans_session* s) {
  session_trace(s, 34, 8192, "Received a connection reset for peer port %d at %s\n",
                udptrans_address_port(&s->core->peer), "recvfrom");
  udptrans_core_abort(s->core, ERR_WSAECONNRESET);
}

// Drains the socket into the core, up to kReadBatch reads per system call. Leaves when empty,
// when the send time has come, or on abort.
void receive_loop(udptrans_session* s) {
  udptrans_core* core = s->core;
  int32_t count = 0;
  while (!s->stop && !core->aborted) {
    for (int32_t i = 0; i < kReadBatch; ++i) {
      s->read_io[i] = iovec{s->read_data.data() + static_cast<size_t>(i) * static_cast<size_t>(s->read_size),
                            static_cast<size_t>(s->read_size)};
      // Built anew for each call, because recvmmsg overwrites the name and control lengths with
      // what it received.
      s->reads[i].msg_hdr = msghdr{};
      s->reads[i].msg_hdr.msg_name = &s->read_from[i];
      s->reads[i].msg_hdr.msg_namelen = sizeof s->read_from[i];
      s->reads[i].msg_hdr.msg_iov = &s->read_io[i];
      s->reads[i].msg_hdr.msg_iovlen = 1;
      // Room for the control data in which the kernel gives the segment size of a coalesced read.
      if (s->gro) {
        s->reads[i].msg_hdr.msg_control = s->read_control[i];
        s->reads[i].msg_hdr.msg_controllen = sizeof s->read_control[i];
      }
    }
    const int got = ::recvmmsg(s->socket, s->reads, kReadBatch, MSG_DONTWAIT, nullptr);
    ++s->reads_made;
    if (got < 0) {
      const int e = errno;
      // Nothing to read, or interrupted by a signal. Both end the loop; the UDP thread comes back
      // here after its next wait.
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) {
        if (count > 0) {
          session_trace(s, 35, 512,
                        "The udp socket is empty after receipt of %d packets, total data packets received %lld\n",
                        count, static_cast<long long>(core->stats.datagrams_received));
        }
        return;
      }
      // An ICMP error for an earlier send shows up as a failure of this read. The error queue
      // tells which destination it was for.
      if (e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH) {
        if (read_error_queue(s) != 0) {
          connection_reset(s);
          return;
        }
        continue;  // an error for another address: not this session's
      }
      const int32_t error = err_socket_from_errno(e);
      session_trace(s, 38, 8704, "Error reading from the UDP socket: %s\n",
                    err_text(err_make_code(error, ERR_KIND_SOCKET)));
      udptrans_core_abort(core, error);
      return;
    }
    // An ack among what was read may release buffers the batch still points at.
    if (s->batch.count > 0) flush_batch(s);
    for (int32_t i = 0; i < got && !core->aborted; ++i) {
      udptrans_address from{};
      memcpy(&from.storage, &s->read_from[i], sizeof from.storage);
      from.length = s->reads[i].msg_hdr.msg_namelen;
      const uint8_t* data = static_cast<const uint8_t*>(s->read_io[i].iov_base);
      const int32_t total = static_cast<int32_t>(s->reads[i].msg_len);
      // A GRO read of 3000 bytes with segment 1400 is passed on as 1400, 1400 and 200 bytes.
      // Without GRO the whole read is one datagram. A read of 0 bytes does not enter the loop
      // below and is not counted.
      const int32_t segment = s->gro ? udp_gro_segment(&s->reads[i].msg_hdr, total) : total;
      // Each datagram of the read in turn; one longer than the largest is cut to it, as a read into a
      // buffer of that size would cut it.
      for (int32_t at = 0; at < total && !core->aborted; at += segment) {
        const int32_t length = total - at < segment ? total - at : segment;
        ++count;
        ++s->datagrams_read;
        udptrans_core_datagram(core, &from, data + at, length < UDP_DATAGRAM_MAX ? length : UDP_DATAGRAM_MAX);
      }
    }
    const int64_t now = mono_us();
    // Checked after each batch so that a steady stream of input cannot hold back sending; the
    // caller runs the core's timer next.
    if (now >= core->send_time) {
      session_trace(s, 66, 512,
                    "Exit from the receive loop after receipt of %d packets, total data packets received %lld\n", count,
                    static_cast<long long>(core->stats.datagrams_received));
      return;
    }
    // An acknowledgement that is due is handled here without leaving the loop, so reading can go
    // on.
    if (now >= core->ack_time) udptrans_core_timer(core);
    if (got < kReadBatch) return;  // the socket is empty
  }
}

// Each pass reads what has arrived, lets the core send what is due, and then sleeps until the
// core's next time or until a socket or wake-up event. The lock is held throughout except around
// ppoll, which is when callers on other threads get their turn.
int32_t udp_thread_body(void* user) {
  udptrans_session* s = of(user);
  session_trace(s, 45, 2050, "The %s thread (tid=%d), %s\n", "UDP", sys_thread_self_number(), "starts");
  take(s);
  udptrans_core* core = s->core;
  s->batching = 1;
  while (!s->stop) {
    receive_loop(s);
    if (s->stop) break;
    const uint64_t before = core->stats.datagrams_sent;
    udptrans_core_timer(core);
    if (core->stats.datagrams_sent != before) {
      session_trace(s, 67, 1024, "Exit from the send loop after sending of %d packets, total data packets sent %lld\n",
                    static_cast<int>(core->stats.datagrams_sent - before),
                    static_cast<long long>(core->stats.datagrams_sent));
    }
    const int64_t now = mono_us();
    int64_t wait = udptrans_core_next_time(core) - now;
    // Something is already due, so another pass starts at once, with the batch and the lock kept.
    if (wait <= 0) continue;
    // Sleeps at most one second, however far off the core's next time is.
    if (wait > 1000000) wait = 1000000;
    session_trace(s, 63, 2,
                  "The UDP thread pauses for %lld us, the next send time is %d us hence, next ack time %d us hence\n",
                  static_cast<long long>(wait), static_cast<int>(core->send_time - now),
                  static_cast<int>(core->ack_time - now));
    // This order matters. Once the lock is free another thread may send directly or make the core
    // release buffers, so the batch has to be empty and switched off before that.
    flush_batch(s);
    s->batching = 0;
    give(s);
    pollfd p[2] = {{s->socket, POLLIN, 0}, {s->wake_pair[1], POLLIN, 0}};
    // A wait of 1500 us becomes 0 s and 1500000 ns.
    const timespec ts{static_cast<time_t>(wait / 1000000), static_cast<long>(wait % 1000000) * 1000};
    const int rv = ::ppoll(p, 2, &ts, nullptr);
    // Saved at once, because the recv calls and the lock below may change errno.
    const int e = errno;
    if (rv > 0 && (p[1].revents & POLLIN)) {
      char drain[256];
      // Empties the pair, so that several wake-ups cost one pass. A byte left behind would make
      // the next ppoll return immediately.
      while (::recv(s->wake_pair[1], drain, sizeof drain, MSG_DONTWAIT) > 0) {
      }
    }
    take(s);
    s->batching = 1;
    ++s->waits;
    // An interrupting signal counts as an ordinary wake-up; any other failure ends the session.
    if (rv < 0 && e != EINTR) {
      const int32_t error = err_socket_from_errno(e);
      session_trace(s, 54, 8192, "Error from select: %s\n", err_text(err_make_code(error, ERR_KIND_SOCKET)));
      udptrans_core_abort(core, error);
      continue;
    }
    // ppoll reports POLLERR without being asked. It is ignored unless the error queue holds an
    // unreachable error for the peer.
    if (rv > 0 && (p[0].revents & POLLERR) && read_error_queue(s) != 0) connection_reset(s);
    session_trace(s, 64, 2,
                  "The UDP thread resumes after %d us (%s), the send queue length is %d packets, total of %lld packets "
                  "sent\n",
                  static_cast<int>(mono_us() - now),
                  rv == 0 ? "timed out" : ((p[1].revents & POLLIN) ? "send resume posted" : "data on UDP socket"),
                  core->send_length, static_cast<long long>(core->stats.datagrams_sent));
  }
  flush_batch(s);
  s->batching = 0;
  give(s);
  session_trace(s, 45, 2050, "The %s thread (tid=%d), %s\n", "UDP", sys_thread_self_number(), "terminates");
  return 0;
}

// Does no protocol work, as the core's timers run on the UDP thread. It sleeps in steps of 10 s
// until `stop` is set, and it reads that flag atomically because it does not take the session
// lock.
int32_t timer_thread_body(void* user) {
  udptrans_session* s = of(user);
  session_trace(s, 45, 2050, "The %s thread (tid=%d), %s\n", "timer", sys_thread_self_number(), "starts");
  while (!__atomic_load_n(&s->stop, __ATOMIC_ACQUIRE)) sys_usleep(10000000);
  session_trace(s, 45, 2050, "The %s thread (tid=%d), %s\n", "timer", sys_thread_self_number(), "terminates");
  return 0;
}

// Must be called with the lock held, and returns with it held. The lock is released in between
// because the UDP thread needs it to notice `stop` and to finish, so session state may have
// changed on return.
void stop_threads(udptrans_session* s) {
  if (!s->threads_running) return;
  __atomic_store_n(&s->stop, 1, __ATOMIC_RELEASE);
  // Without this the UDP thread could sleep on for up to a second before it looks at `stop`.
  env_wake(s);
  give(s);
  session_trace(s, 20, 2050, "Waiting for the termination of the %s thread\n", "UDP");
  sys_thread_join(s->udp_thread, nullptr, SYS_INFINITE);
  session_trace(s, 21, 2, "The %s thread has terminated normally\n", "UDP");
  // Sent before the join, so that the timer thread need not sleep out its 10 s step.
  sys_thread_interrupt_sleep(s->timer_thread);
  session_trace(s, 20, 2050, "Waiting for the termination of the %s thread\n", "timer");
  sys_thread_join(s->timer_thread, nullptr, SYS_INFINITE);
  session_trace(s, 21, 2, "The %s thread has terminated normally\n", "timer");
  take(s);
  s->udp_thread = s->timer_thread = SYS_NONE;
  s->threads_running = 0;
  // Cleared only after both joins, so that no thread misses it and a later connect can start new
  // threads.
  s->stop = 0;
}

// The threads are joined before the core is torn down, because the UDP thread uses the core for as
// long as it runs. The caller holds the lock, which is let go during the joins.
void teardown(udptrans_session* s) {
  stop_threads(s);
  s->aliases.clear();
  udptrans_core_teardown(s->core);
}

// Waits on the calling thread's wake event with w registered, the lock released. The wait result.
int32_t wait_registered(udptrans_session* s, waiter* w, uint32_t timeout_ms) {
  // Registered before the lock is released, so an event posted before this thread starts to wait
  // still finds w and wakes its slot.
  w->slot = sys_thread_self();
  w->next = s->waiters;
  s->waiters = w;
  give(s);
  const int32_t rv = sys_thread_wait_wake(timeout_ms);
  take(s);
  // Other waiters may have been added in front meanwhile, so w is searched for. Going through the
  // address of each link removes the head and a middle entry in the same way.
  for (waiter** p = &s->waiters; *p != nullptr; p = &(*p)->next) {
    if (*p == w) {
      *p = w->next;
      break;
    }
  }
  return rv;
}

// Blocks until the cid's receive or send event is posted. 0 posted, -1 the wait failed.
int32_t wait_event(udptrans_session* s, int32_t cid, int32_t event) {
  udptrans_connection* c = &s->core->connections[cid];
  // Any event other than receive is treated as send.
  uint8_t* flag = event == UDPTRANS_EVENT_RECEIVE ? &c->receive_posted : &c->send_posted;
  const char* name = event == UDPTRANS_EVENT_RECEIVE ? "receive" : "send";
  const int32_t code = event == UDPTRANS_EVENT_RECEIVE ? 46 : 48;
  const uint32_t mask = event == UDPTRANS_EVENT_RECEIVE ? 512 : 1024;
  // The event came before anyone waited for it. It is used up here without sleeping.
  if (*flag) {
    *flag = 0;
    return 0;
  }
  // Checked after the posted flag, so an event that came in before the abort is still delivered.
  if (s->core->aborted) return -1;
  waiter w{};
  set_add(event == UDPTRANS_EVENT_RECEIVE ? w.read : w.write, cid);
  session_trace(s, code, mask, "Waiting for the posting of the cid %d %s event\n", cid, name);
  const int32_t rv = wait_registered(s, &w, SYS_INFINITE);
  *flag = 0;
  // Judged by the result of the wait, not by which event came. Callers therefore look at the
  // connection and session state again after a 0.
  if (rv == SYS_WAIT_OBTAINED) {
    session_trace(s, code + 1, mask, "The cid %d %s event has been posted\n", cid, name);
    return 0;
  }
  session_trace(s, code + 1, mask, "The cid %d %s event wait was aborted\n", cid, name);
  return -1;
}

// The core's own error comes first. ERR_RT_EINPROGRESS marks work under way, not a failure, so it
// gives way to "network down" before a first successful connect and to "connection aborted" after
// one.
int32_t session_failure(udptrans_session* s) {
  if (s->core->error != 0 && s->core->error != ERR_RT_EINPROGRESS) return fail(s->core->error);
  return fail(s->never_connected ? ERR_RT_ENETDOWN : ERR_RT_ECONNABORTED);
}

// Relies on the order of the session states. Connections may already be used while the session is
// still connecting.
int32_t in_states_1_8(const udptrans_session* s) {
  return s->core->state >= UDP_SESSION_CONNECTING && s->core->state <= UDP_SESSION_CONNECTED;
}

// A check of the range alone: the state of the connection is not looked at, so callers that depend
// on it test it themselves.
int32_t cid_allocated(const udptrans_session* s, int32_t cid) {
  return cid >= 0 && cid < s->core->connection_count && cid < s->core->capacity;
}

// Socket buffer: asks for wanted, reads it back; a smaller size read back counts as refused and the
// size is halved (Linux caps at its maximum and reports twice what it keeps).
int32_t set_buffer(int32_t socket, int option, int32_t wanted) {
  // With 4 MiB wanted and a kernel maximum of 1 MiB, the first try reads back 2 MiB and is
  // refused; the second asks for 2 MiB, reads back 2 MiB and returns that. No size below 32768 is
  // tried.
  for (int32_t size = wanted; size >= 32768; size /= 2) {
    if (::setsockopt(socket, SOL_SOCKET, option, &size, sizeof size) != 0) continue;
    int got = 0;
    socklen_t length = sizeof got;
    if (::getsockopt(socket, SOL_SOCKET, option, &got, &length) == 0 && got >= size) return size;
  }
  // No size was accepted, so the result is whatever the socket has now.
  int got = 0;
  socklen_t length = sizeof got;
  ::getsockopt(socket, SOL_SOCKET, option, &got, &length);
  return got;
}

// Traces the entry to an API call when constructed. The exit is traced by an explicit exit(),
// which passes its argument through, so functions end in `return api.exit(...)`.
struct api_scope {
  udptrans_session* s;
  int32_t number;
  api_scope(udptrans_session* session, int32_t api, int64_t p2, int64_t p3) : s(session), number(api) {
    session_trace(s, 52, 1, "API entry: %s, p2=%x, p3=%x\n", udptrans_api_name(api), static_cast<unsigned>(p2),
                  static_cast<unsigned>(p3));
  }
  // The argument, often fail(...), is evaluated before this body runs, so the error read here is
  // the one the caller will see.
  int32_t exit(int32_t rv) {
    session_trace(s, 53, 1, "API exit: %s - rv=%x, errno=%d\n", udptrans_api_name(number), static_cast<unsigned>(rv),
                  rv < 0 ? err_number(err_get_last(ERR_KIND_SOCKET)) : 0);
    return rv;
  }
};

}  // namespace

// ---- names and aliases -------------------------------------------------------------------------

const char* udptrans_api_name(int32_t number) {
  // The position in this table is the number given to api_scope, such as 9 for udptrans_recv. A
  // name added in the middle would shift all those after it.
  static const char* const names[] = {
      "udptrans_session_connect", "udptrans_session_accept",  "udptrans_session_wait_connected",
      "udptrans_session_disconnect", "udptrans_cntrl",         "udptrans_create",
      "udptrans_accept",           "udptrans_connect",         "udptrans_listen",
      "udptrans_recv",             "udptrans_send",            "udptrans_select",
      "udptrans_select_interrupt", "udptrans_shutdown",        "udptrans_set_connection_mode",
      "udptrans_get_connection_error_status", "udptrans_get_connection_pending",
      "udptrans_get_connection_send_capacity", "udptrans_get_session_stats", "udptrans_get_session_stats",
      "udptrans_destroy",          "udptrans_term"};
  // Numbers outside the table get a fixed text, so the result can always be printed.
  if (number < 0 || number >= static_cast<int32_t>(sizeof names / sizeof names[0])) return "undefined API name";
  return names[number];
}

int32_t udptrans_alias_matches(const char* pattern, const char* host) {
  if (pattern == nullptr || host == nullptr) return 0;
  if (strcmp(pattern, "*") == 0) return 1;
  // "*.example.com" matches "a.example.com", but not "a.b.example.com", because only the host's
  // first label is dropped before the comparison.
  if (pattern[0] == '*' && pattern[1] == '.') {
    const char* dot = strchr(host, '.');
    return dot != nullptr && strcmp(dot + 1, pattern + 2) == 0;
  }
  const size_t n = strlen(host);
  // The host may be the whole pattern or its leading labels: "db1" matches "db1.example.com" but
  // not "db10.example.com". pattern[n] is read only after n characters have matched, so it lies
  // within the string.
  return strncasecmp(pattern, host, n) == 0 && (pattern[n] == '\0' || pattern[n] == '.');
}

// ---- life cycle --------------------------------------------------------------------------------

udptrans_session* udptrans_session_create(int32_t socket, int32_t capacity, tecl_log_function trace,
                                          void* trace_user, int32_t close_socket) {
  // With close_socket set, the session takes over the socket and it is closed even when creation
  // fails. Otherwise it stays the caller's, though it may already have been made non-blocking.
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    const int32_t error = err_socket_from_errno(errno);
    if (close_socket) ::close(socket);
    fail(error);
    return nullptr;
  }
  auto* s = new (std::nothrow) udptrans_session;
  // The error reported when the allocation itself fails; the steps below replace it with their
  // own.
  int32_t error = ERR_WSAENOBUFS;
  if (s != nullptr) {
    s->socket = socket;
    udp_send_batch_init(&s->batch, socket);
    // Coalesced reads where the kernel offers them; a read then holds up to 64 KiB.
    s->gro = udp_gro_enable(socket);
    s->read_size = s->gro ? UDP_GRO_READ_MAX : UDP_DATAGRAM_MAX;
    s->close_socket = close_socket;
    s->trace_fn = trace;
    s->trace_user = trace_user;
    s->env.user = s;
    s->env.now_us = env_now;
    s->env.send = env_send;
    s->env.send_held = env_send_held;
    s->env.wait_writable = env_wait_writable;
    s->env.is_local_host = env_is_local_host;
    s->env.signal_session = env_signal_session;
    s->env.post_event = env_post_event;
    s->env.wake = env_wake;
    s->env.set_dont_fragment = env_set_dont_fragment;
    // Left null without a trace function, so the core has no trace hook to call.
    s->env.trace = trace != nullptr ? env_trace : nullptr;
    char host[128] = {0};
    if (!net_get_local_host_name(host)) host[0] = '\0';
    host[127] = '\0';
    const uint16_t port = local.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port)
                                                     : ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    const int on = 1;
    // Each step runs only if those before it succeeded, and the branch taken sets the error.
    // Control then falls through to the clean-up, which releases what had been made by that point.
    if (sock_set_blocking(socket, 0) != 0) {
      error = err_number(err_get_last(ERR_KIND_SOCKET));
    } else if (local.ss_family == AF_INET && ::setsockopt(socket, IPPROTO_IP, IP_RECVERR, &on, sizeof on) != 0) {
      error = err_socket_from_errno(errno);
    } else if (!reserve_reads(s)) {
      error = ERR_WSAENOBUFS;
    } else if (sock_pair_create(s->wake_pair) != 0) {
      error = err_number(err_get_last(ERR_KIND_SOCKET));
      // Marks the pair as not open, so that the clean-up does not close stale numbers.
      s->wake_pair[0] = s->wake_pair[1] = -1;
    } else if (sock_set_blocking(s->wake_pair[0], 0) != 0 || sock_set_blocking(s->wake_pair[1], 0) != 0) {
      error = err_number(err_get_last(ERR_KIND_SOCKET));
    } else if ((s->core = udptrans_core_create(&s->env, capacity, host, port)) == nullptr) {
      error = err_number(err_get_last(ERR_KIND_SOCKET));
    } else if ((s->lock = sys_lock_create(0)) == SYS_NONE || (s->event = sys_event_create()) == SYS_NONE) {
      error = ERR_WSAENOBUFS;
    } else {
      udptrans_rate_init(&s->rate);
      s->core->rate = udptrans_rate_hooks_for(&s->rate);
      // A connection blocks until udptrans_set_connection_mode says otherwise.
      for (auto& b : s->blocking) b = 1;
      if (trace != nullptr) s->ring.reserve(1024);
      return s;
    }
    s->close_socket = 0;
    // The members start out as null, SYS_NONE or -1, and those values tell which ones were
    // created.
    if (s->core != nullptr) udptrans_core_free(s->core);
    if (s->lock != SYS_NONE) sys_lock_destroy(s->lock);
    if (s->event != SYS_NONE) sys_event_destroy(s->event);
    if (s->wake_pair[0] >= 0) ::close(s->wake_pair[0]);
    if (s->wake_pair[1] >= 0) ::close(s->wake_pair[1]);
    delete s;
  }
  // Also reached when the session could not be allocated. The error is stored last, so that
  // nothing done in the clean-up replaces it.
  if (close_socket) ::close(socket);
  fail(error);
  return nullptr;
}

int32_t udptrans_session_connect(udptrans_session* s, int32_t port, const char* host, const char* relay,
                                 int32_t wait_ms) {
  // Starts the protocol and both threads, then sleeps on the session event until the core is
  // connected, fails or runs out of time. A negative wait_ms means no limit. On failure everything
  // started here is stopped again before the call returns.
  take(s);
  api_scope api(s, 0, port, 0);
  udptrans_core* core = s->core;
  if (core->state != UDP_SESSION_IDLE) {
    give(s);
    return api.exit(fail(ERR_RT_EISCONN));
  }
  if (host == nullptr || strlen(host) >= UDP_HOST_FIELD || port <= 0 || port > 65535) {
    give(s);
    return api.exit(fail(ERR_WSAEINVAL));
  }
  udptrans_address peer{};
  int32_t aliased = 0;
  // An alias supplies the complete address, so neither name resolution nor `port` plays a part in
  // it.
  for (const auto& e : s->aliases) {
    if (udptrans_alias_matches(e.pattern, host)) {
      peer = e.address;
      aliased = 1;
      break;
    }
  }
  if (!aliased) {
    // Resolving a name can take long, so the lock is not held during it.
    give(s);
    net_address_slot slot{};
    const int32_t found = net_resolve(host, 2, port, 2, 2, 100, &slot, 1);
    take(s);
    if (found < 1) {
      const int32_t error = err_number(err_get_last(ERR_KIND_SOCKET));
      give(s);
      return api.exit(fail(error != 0 ? error : 11001));
    }
    memcpy(&peer.storage, &slot, sizeof(sockaddr_in));
    peer.length = sizeof(sockaddr_in);
  }
  s->recv_buffer = set_buffer(s->socket, SO_RCVBUF, s->recv_wanted);
  s->send_buffer = set_buffer(s->socket, SO_SNDBUF, s->send_wanted);
  session_trace(s, 39, 16, "Using UDP receive buffer of %d bytes\n", s->recv_buffer);
  session_trace(s, 39, 16, "Using UDP send buffer of %d bytes\n", s->send_buffer);
  // Errors queued before this connect belong to no one.
  read_error_queue(s);
  if (udptrans_core_start_connect(core, &peer, static_cast<uint16_t>(port), host, relay, aliased) != 0) {
    const int32_t error = err_number(err_get_last(ERR_KIND_SOCKET));
    give(s);
    return api.exit(fail(error));
  }
  // Cleared before the threads start, as both of them test it. The lock is still held, so the UDP
  // thread cannot touch the core until this thread releases it.
  s->stop = 0;
  s->udp_thread = sys_thread_create(udp_thread_body, s);
  s->timer_thread = s->udp_thread != SYS_NONE ? sys_thread_create(timer_thread_body, s) : SYS_NONE;
  if (s->udp_thread == SYS_NONE || s->timer_thread == SYS_NONE) {
    // Set before the lock is released: a UDP thread that did start then finds `stop` when it first
    // gets the lock and leaves without entering its loop.
    __atomic_store_n(&s->stop, 1, __ATOMIC_RELEASE);
    give(s);
    if (s->udp_thread != SYS_NONE) sys_thread_join(s->udp_thread, nullptr, SYS_INFINITE);
    take(s);
    s->udp_thread = SYS_NONE;
    s->stop = 0;
    udptrans_core_teardown(core);
    give(s);
    return api.exit(fail(ERR_WSAENOBUFS));
  }
  s->threads_running = 1;
  const int64_t deadline = wait_ms < 0 ? INT64_MAX : mono_us() + static_cast<int64_t>(wait_ms) * 1000;
  int32_t error = 0;
  // The event only says that something changed, so the state is checked again after every wake-up.
  while (core->state >= UDP_SESSION_CONNECTING && core->state < UDP_SESSION_CONNECTED && !core->aborted) {
    const int64_t left = deadline - mono_us();
    if (left <= 0) {
      error = ERR_RT_ETIMEDOUT;
      break;
    }
    give(s);
    // Rounded up to whole milliseconds and limited to 10 s: 1500 us left gives 2 ms, and 60 s left
    // gives 10000 ms, after which the loop goes round again.
    sys_event_wait(s->event, static_cast<uint32_t>(left / 1000 + 1 < 10000 ? left / 1000 + 1 : 10000));
    take(s);
  }
  if (error == 0 && core->state != UDP_SESSION_CONNECTED) {
    // The wait ended without a connection. The core's error explains it if there is one, with "in
    // progress" not counted as such.
    error = core->error != 0 && core->error != ERR_RT_EINPROGRESS ? core->error : ERR_RT_ECONNABORTED;
  }
  if (error != 0) {
    if (core->state == UDP_SESSION_CONNECTING) udptrans_core_disconnect(core, 0);
    // A time-out does not overwrite the error of a session that is already terminating; in the
    // other cases the returned error is stored in the core too.
    if (error != ERR_RT_ETIMEDOUT || core->state != UDP_SESSION_TERMINATING) core->error = error;
    teardown(s);
    give(s);
    return api.exit(fail(error));
  }
  s->never_connected = 0;
  give(s);
  return api.exit(0);
}

// Meant for a thread other than the one blocked in udptrans_session_connect. It marks the core as
// aborted and signals; the connecting thread then leaves its loop, returns ERR_RT_ETIMEDOUT and
// does the teardown itself. In any other state it does nothing.
void udptrans_session_cut_connect(udptrans_session* s) {
  take(s);
  udptrans_core* core = s->core;
  if (core->state >= UDP_SESSION_CONNECTING && core->state < UDP_SESSION_CONNECTED) {
    core->error = ERR_RT_ETIMEDOUT;
    core->aborted = 1;
    sys_event_signal(s->event);
  }
  give(s);
}

int32_t udptrans_session_disconnect(udptrans_session* s, int32_t wait_ms) {
  take(s);
  api_scope api(s, 3, wait_ms, 0);
  udptrans_core* core = s->core;
  // Taken before the core is told to disconnect, since that call may change the state.
  const int32_t was_connecting = core->state == UDP_SESSION_CONNECTING;
  if (udptrans_core_disconnect(core, wait_ms) != 0) {
    const int32_t error = err_number(err_get_last(ERR_KIND_SOCKET));
    give(s);
    return api.exit(fail(error));
  }
  // No connected session exists yet, so there is no orderly close to wait for. On the path below
  // the threads keep running until udptrans_term.
  if (was_connecting) {
    teardown(s);
    give(s);
    return api.exit(0);
  }
  // The close is waited for in steps of at most 10 s, each bounded by what is left of the caller's
  // wait (negative: no bound); a step that times out ends the wait. A peer that stopped answering
  // never acknowledges the queued data or the shutdown, and the caller was promised its wait, not 10 s.
  const int64_t deadline = wait_ms < 0 ? INT64_MAX : mono_us() + static_cast<int64_t>(wait_ms) * 1000;
  int32_t result = 0;
  while (core->state == UDP_SESSION_CLOSE_PENDING || core->state == UDP_SESSION_CLOSING) {
    const int64_t left_us = deadline - mono_us();
    // Rounded up, so that 1500 us left gives (1500 + 999) / 1000 = 2 ms, and 0 is reached only
    // when no time is left.
    const int64_t step_ms = left_us <= 0 ? 0 : (left_us < 10000000 ? (left_us + 999) / 1000 : 10000);
    give(s);
    const int32_t rv = step_ms == 0 ? SYS_WAIT_TIMEOUT : sys_event_wait(s->event, static_cast<uint32_t>(step_ms));
    take(s);
    // The state is tested again because the close may have completed just as the step timed out.
    if (rv == SYS_WAIT_TIMEOUT && (core->state == UDP_SESSION_CLOSE_PENDING || core->state == UDP_SESSION_CLOSING)) {
      result = fail(ERR_RT_ETIMEDOUT);
      break;
    }
    if (rv != SYS_WAIT_OBTAINED && rv != SYS_WAIT_TIMEOUT) {
      result = fail(ERR_RT_ECONNABORTED);
      break;
    }
  }
  // The close has ended in time, but the session may have ended with an error, which the caller
  // still gets.
  if (result == 0 && core->error != 0) result = fail(core->error);
  give(s);
  return api.exit(result);
}

// ---- connections -------------------------------------------------------------------------------

int32_t udptrans_create(udptrans_session* s) {
  take(s);
  api_scope api(s, 5, 0, 0);
  if (!in_states_1_8(s)) {
    const int32_t rv = session_failure(s);
    give(s);
    return api.exit(rv);
  }
  const int32_t cid = udptrans_core_conn_create(s->core);
  if (cid >= 0) {
    // Set again on each allocation, so that a mode chosen for an earlier use of the same cid does
    // not carry over.
    s->blocking[cid] = 1;
    session_trace(s, 55, 16384, "Connection %d has been allocated, current table size is %d\n", cid,
                  s->core->connection_count);
  } else {
    session_trace(s, 55, 16384, "Connection allocation failed, current table size is %d\n", s->core->connection_count);
  }
  give(s);
  return api.exit(cid);
}

int32_t udptrans_connect(udptrans_session* s, int32_t cid, int32_t remote_cid) {
  take(s);
  api_scope api(s, 7, cid, remote_cid);
  udptrans_core* core = s->core;
  if (!cid_allocated(s, cid) || remote_cid < 0 || remote_cid >= 256) {
    give(s);
    return api.exit(fail(ERR_WSAEINVAL));
  }
  if (!in_states_1_8(s)) {
    const int32_t rv = session_failure(s);
    give(s);
    return api.exit(rv);
  }
  const int32_t rv = udptrans_core_conn_connect(core, cid, remote_cid);
  // "In progress" is the normal answer while the peer has not replied; anything else is final.
  if (rv != 0 && err_number(err_get_last(ERR_KIND_SOCKET)) != ERR_RT_EINPROGRESS) {
    const int32_t error = err_number(err_get_last(ERR_KIND_SOCKET));
    give(s);
    return api.exit(fail(error));
  }
  // The caller learns the outcome from select: the cid becomes writable once it is connected or
  // its connect has failed.
  if (!s->blocking[cid]) {
    give(s);
    return api.exit(fail(ERR_RT_EINPROGRESS));
  }
  udptrans_connection* c = &core->connections[cid];
  for (;;) {
    if (c->state == UDP_CONN_CONNECTED) break;
    // Relies on the state order: a session past CONNECTED can no longer complete this connect.
    if (core->state > UDP_SESSION_CONNECTED || core->aborted) {
      const int32_t r = session_failure(s);
      give(s);
      return api.exit(r);
    }
    if (c->error != 0 && c->error != ERR_RT_EINPROGRESS) {
      const int32_t error = c->error;
      core_conn_set_state(core, cid, UDP_CONN_CLOSING);
      give(s);
      return api.exit(fail(error));
    }
    // The end of a connect is awaited as a send event, the same one that udptrans_send waits for.
    if (wait_event(s, cid, UDPTRANS_EVENT_SEND) != 0) {
      const int32_t error = c->error != 0 && c->error != ERR_RT_EINPROGRESS ? c->error : ERR_RT_ECONNABORTED;
      core_conn_set_state(core, cid, UDP_CONN_CLOSING);
      give(s);
      return api.exit(fail(error));
    }
  }
  give(s);
  return api.exit(0);
}

int32_t udptrans_destroy(udptrans_session* s, int32_t cid) {
  take(s);
  api_scope api(s, 20, cid, 0);
  const int32_t rv = cid_allocated(s, cid) ? udptrans_core_conn_destroy(s->core, cid) : fail(ERR_WSAEINVAL);
  give(s);
  return api.exit(rv);
}

int32_t udptrans_set_connection_mode(udptrans_session* s, int32_t cid, int32_t mode) {
  take(s);
  api_scope api(s, 14, cid, mode);
  int32_t rv = 0;
  if (!cid_allocated(s, cid) || (mode != 0 && mode != 1) || s->core->connections[cid].state < UDP_CONN_INITIALIZING ||
      s->core->connections[cid].state > UDP_CONN_CLOSE_WAIT) {
    rv = fail(ERR_WSAEINVAL);
  } else {
    // Mode 0 means blocking and mode 1 non-blocking, while the array stores 1 for blocking, hence
    // the inversion.
    s->blocking[cid] = mode == 0;
  }
  give(s);
  return api.exit(rv);
}

int32_t udptrans_recv(udptrans_session* s, int32_t cid, void* buffer, int32_t size) {
  take(s);
  api_scope api(s, 9, cid, size);
  udptrans_core* core = s->core;
  if (!cid_allocated(s, cid) || buffer == nullptr || size < 0) {
    give(s);
    return api.exit(fail(ERR_WSAEINVAL));
  }
  for (;;) {
    // UDP_SESSION_CLOSE_WAIT is also let through, so that data already received can still be read.
    if (!in_states_1_8(s) && core->state != UDP_SESSION_CLOSE_WAIT) {
      const int32_t rv = session_failure(s);
      give(s);
      return api.exit(rv);
    }
    const int32_t n = udptrans_core_conn_recv(core, cid, static_cast<uint8_t*>(buffer), size);
    // Returns whatever the core gave, unless it was "would block" on a blocking connection; that
    // is the one case that waits.
    if (n >= 0 || err_number(err_get_last(ERR_KIND_SOCKET)) != ERR_WSAEWOULDBLOCK || !s->blocking[cid]) {
      // Read before the lock is released and stored again afterwards, so that releasing it cannot
      // change the error the caller sees.
      const int32_t error = err_number(err_get_last(ERR_KIND_SOCKET));
      give(s);
      if (n < 0) err_set_last(error, ERR_KIND_SOCKET);
      return api.exit(n);
    }
    if (wait_event(s, cid, UDPTRANS_EVENT_RECEIVE) != 0 || core->state != UDP_SESSION_CONNECTED) {
      // Ended meanwhile: what arrived is still read, then the end or the error.
      const int32_t m = udptrans_core_conn_recv(core, cid, static_cast<uint8_t*>(buffer), size);
      if (m >= 0) {
        give(s);
        return api.exit(m);
      }
      // Nothing is left to read and the session is not connected. A blocking caller gets the
      // session's failure instead of "would block".
      if (err_number(err_get_last(ERR_KIND_SOCKET)) == ERR_WSAEWOULDBLOCK) {
        const int32_t rv = session_failure(s);
        give(s);
        return api.exit(rv);
      }
      const int32_t error = err_number(err_get_last(ERR_KIND_SOCKET));
      give(s);
      return api.exit(fail(error));
    }
  }
}

int32_t udptrans_send(udptrans_session* s, int32_t cid, const void* data, int32_t size) {
  take(s);
  api_scope api(s, 10, cid, size);
  udptrans_core* core = s->core;
  if (!cid_allocated(s, cid) || (data == nullptr && size > 0) || size < 0) {
    give(s);
    return api.exit(fail(ERR_WSAEINVAL));
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Bytes the core has accepted. If 100000 are asked for and the core takes 60000, the next round
  // offers the remaining 40000 from offset 60000. Acceptance means queued in the core, not
  // received by the peer.
  int32_t done = 0;
  for (;;) {
    if (!in_states_1_8(s) && core->state != UDP_SESSION_CLOSE_WAIT) {
      const int32_t rv = session_failure(s);
      give(s);
      return api.exit(rv);
    }
    udptrans_connection* c = &core->connections[cid];
    // A blocking send waits for the connect to finish and then looks at all the states again.
    if (c->state == UDP_CONN_CONNECTING) {
      if (!s->blocking[cid]) {
        give(s);
        return api.exit(fail(ERR_WSAEWOULDBLOCK));
      }
      if (wait_event(s, cid, UDPTRANS_EVENT_SEND) != 0) {
        give(s);
        return api.exit(fail(ERR_RT_ECONNABORTED));
      }
      continue;
    }
    if (c->state != UDP_CONN_CONNECTED && c->state != UDP_CONN_CLOSE_WAIT) {
      give(s);
      // If part of the data was already accepted, the connection was lost midway; if none was, the
      // cid was not in a state for sending.
      return api.exit(fail(done > 0 ? static_cast<int32_t>(ERR_RT_ECONNABORTED) : static_cast<int32_t>(ERR_WSAEINVAL)));
    }
    // An empty send succeeds without reaching the core, but only after the state checks above.
    if (size == 0) {
      give(s);
      return api.exit(0);
    }
    const int32_t n = udptrans_core_conn_send(core, cid, bytes + done, size - done);
    if (n < 0 && err_number(err_get_last(ERR_KIND_SOCKET)) != ERR_WSAEWOULDBLOCK) {
      const int32_t error = err_number(err_get_last(ERR_KIND_SOCKET));
      give(s);
      return api.exit(fail(error));
    }
    if (n > 0) done += n;
    if (done == size) break;
    // A non-blocking send reports what was accepted, and fails with "would block" only when that
    // is nothing. A blocking send waits until everything is accepted or an error ends it.
    if (!s->blocking[cid]) {
      give(s);
      if (done == 0) return api.exit(fail(ERR_WSAEWOULDBLOCK));
      return api.exit(done);
    }
    if (wait_event(s, cid, UDPTRANS_EVENT_SEND) != 0) {
      give(s);
      return api.exit(fail(ERR_RT_ECONNABORTED));
    }
  }
  give(s);
  return api.exit(size);
}

int32_t udptrans_get_connection_pending(udptrans_session* s, int32_t cid) {
  take(s);
  const int64_t n = cid_allocated(s, cid) ? udptrans_core_conn_pending(s->core, cid) : fail(ERR_WSAEINVAL);
  give(s);
  // The core counts in 64 bits, so a larger amount is cut to INT32_MAX instead of wrapping to a
  // negative number that would look like a failure.
  return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
}

int32_t udptrans_get_connection_send_capacity(udptrans_session* s, int32_t cid) {
  take(s);
  const int32_t n = cid_allocated(s, cid) ? udptrans_core_conn_send_capacity(s->core, cid) : fail(ERR_WSAEINVAL);
  give(s);
  return n;
}

void udptrans_get_socket_calls(udptrans_session* s, udptrans_socket_calls* out) {
  take(s);
  // A direct send counts as one call and one datagram, while one batched call may carry several.
  // The ratio of `sent` to `sends` thus shows how well batching works.
  out->sends = s->batch.system_calls + s->plain_sends;
  out->sent = s->batch.datagrams + s->plain_sends;
  out->reads = s->reads_made;
  out->read = s->datagrams_read;
  out->waits = s->waits;
  give(s);
}

int32_t udptrans_get_session_stats(udptrans_session* s, udptrans_session_stats* out) {
  if (out == nullptr) return fail(ERR_WSAEINVAL);
  take(s);
  *out = s->core->stats;
  give(s);
  return 0;
}

int32_t udptrans_session_local_address(udptrans_session* s, sockaddr_storage* out, uint32_t* length) {
  socklen_t n = sizeof *out;
  // Needs no lock, as the socket number is set at creation and does not change.
  if (::getsockname(s->socket, reinterpret_cast<sockaddr*>(out), &n) != 0) return fail(err_socket_from_errno(errno));
  *length = n;
  return 0;
}

// ---- select ------------------------------------------------------------------------------------

namespace {

// Readiness of the requested cids. 1 something is ready (sets filled), 0 nothing, -1 an invalid cid.
int32_t readiness(udptrans_session* s, const uint32_t* want_read, const uint32_t* want_write, uint32_t* read_out,
                  uint32_t* write_out, uint32_t* invalid) {
  udptrans_core* core = s->core;
  int32_t any = 0;
  int32_t bad = 0;
  for (int32_t cid = 0; cid < core->capacity; ++cid) {
    const int32_t r = want_read != nullptr && set_contains(want_read, cid);
    const int32_t w = want_write != nullptr && set_contains(want_write, cid);
    if (!r && !w) continue;
    // A cid that is outside the table or not yet past initializing makes the whole select fail.
    // The loop goes on regardless, so that `invalid` names all of them.
    if (cid >= core->connection_count || core->connections[cid].state <= UDP_CONN_INITIALIZING) {
      set_add(invalid, cid);
      bad = 1;
      continue;
    }
    udptrans_connection* c = &core->connections[cid];
    int32_t readable = 0;
    int32_t writable = 0;
    switch (c->state) {
      case UDP_CONN_CONNECTING:
        // Writable while still connecting means that the connect has failed; the caller's next
        // call then finds that out.
        writable = c->error != ERR_RT_EINPROGRESS;
        break;
      case UDP_CONN_CONNECTED:
      case UDP_CONN_CLOSE_WAIT:
        // After the peer has closed, the connection counts as readable even with nothing queued,
        // so that the reader is woken to see the end.
        readable = c->state == UDP_CONN_CLOSE_WAIT || c->queued > 0;
        writable = udptrans_core_conn_send_capacity(core, cid) == 1;
        // Without capacity an earlier post is out of date. Dropping it keeps wait_event from
        // returning at once on it.
        if (!writable) c->send_posted = 0;
        break;
      case UDP_CONN_CLOSING:
        readable = c->queued > 0;
        break;
      case UDP_CONN_CLOSED:
        // Ready both ways, so that select does not sleep on a connection that will see no more
        // events.
        readable = writable = 1;
        break;
      default:
        break;
    }
    if (core->aborted) readable = writable = 1;  // the call made next finds the error
    if (r && readable) {
      set_add(read_out, cid);
      any = 1;
    }
    if (w && writable) {
      set_add(write_out, cid);
      any = 1;
    }
  }
  return bad ? -1 : any;
}

}  // namespace

int32_t udptrans_select(udptrans_session* s, uint32_t* read_set, uint32_t* write_set, int32_t timeout_ms,
                        int32_t* interrupt) {
  // Returns 0 with the sets replaced by the ready cids, 1 on time-out or interrupt, and -1 on
  // error. Readiness is worked out under the lock in each round, and the call sleeps only if
  // nothing is ready; a wake-up merely starts another round.
  take(s);
  api_scope api(s, 11, timeout_ms, 0);
  if ((read_set == nullptr && write_set == nullptr) || interrupt == nullptr) {
    give(s);
    return api.exit(fail(ERR_WSAEINVAL));
  }
  // As many words of the caller's sets are read and written as the capacity needs, so a capacity
  // of 64 requires sets of at least 2 words.
  const int32_t words = (s->core->capacity + 31) / 32;
  // Private copies, so that every round tests the original request. The caller's own sets are
  // written only when something is ready.
  uint32_t want_read[kSetWords] = {};
  uint32_t want_write[kSetWords] = {};
  if (read_set != nullptr) memcpy(want_read, read_set, sizeof(uint32_t) * static_cast<size_t>(words));
  if (write_set != nullptr) memcpy(want_write, write_set, sizeof(uint32_t) * static_cast<size_t>(words));
  const int64_t deadline = timeout_ms < 0 ? INT64_MAX : mono_us() + static_cast<int64_t>(timeout_ms) * 1000;
  session_trace(s, 59, 1, "Select timeout value: %d ms\n", timeout_ms);
  for (;;) {
    // Tested before anything else in each round, so an interrupt made before this call began is
    // not lost. It is cleared once reported and so serves a single select.
    if (*interrupt) {
      *interrupt = 0;
      give(s);
      return api.exit(1);
    }
    if (s->core->state == UDP_SESSION_TERMINATING && s->core->error != 0) {
      const int32_t error = s->core->error;
      give(s);
      return api.exit(fail(error));
    }
    uint32_t r[kSetWords] = {};
    uint32_t w[kSetWords] = {};
    uint32_t invalid[kSetWords] = {};
    const int32_t ready = readiness(s, read_set != nullptr ? want_read : nullptr,
                                    write_set != nullptr ? want_write : nullptr, r, w, invalid);
    if (ready < 0) {
      session_trace(s, 60, 8193, "Select error masks: invld=%x, rd=%x, wr=%x\n", invalid[0], want_read[0], want_write[0]);
      give(s);
      return api.exit(fail(ERR_WSAEBADF));
    }
    if (ready > 0) {
      if (read_set != nullptr) memcpy(read_set, r, sizeof(uint32_t) * static_cast<size_t>(words));
      if (write_set != nullptr) memcpy(write_set, w, sizeof(uint32_t) * static_cast<size_t>(words));
      session_trace(s, 58, 1, "Select return masks: rd=%x, wr=%x\n", r[0], w[0]);
      give(s);
      return api.exit(0);
    }
    // Checked after readiness, so a timeout of 0 still tests the cids once.
    const int64_t left = deadline - mono_us();
    if (left <= 0) {
      give(s);
      return api.exit(1);
    }
    waiter wt{};
    memcpy(wt.read, want_read, sizeof want_read);
    memcpy(wt.write, want_write, sizeof want_write);
    wt.interrupt = interrupt;
    // One millisecond is added so that the wait does not end before the deadline: 1500 us left
    // gives 2 ms.
    const uint32_t ms = timeout_ms < 0 ? SYS_INFINITE : static_cast<uint32_t>(left / 1000 + 1);
    const int32_t rv = wait_registered(s, &wt, ms);
    // A time-out is not handled here. It goes round once more, which picks up anything that became
    // ready at the last moment.
    if (rv == SYS_WAIT_ABORTED || rv == SYS_WAIT_INVALID) {
      give(s);
      return api.exit(fail(ERR_RT_ECONNABORTED));
    }
  }
}

// Returns 1 if a select was waiting with this address and 0 if not. In the second case the flag
// stays set, and the next select given the same address returns at once.
int32_t udptrans_select_interrupt(udptrans_session* s, int32_t* interrupt) {
  if (interrupt == nullptr) return fail(ERR_WSAEINVAL);
  take(s);
  *interrupt = 1;
  int32_t found = 0;
  for (waiter* w = s->waiters; w != nullptr; w = w->next) {
    if (w->interrupt == interrupt) {
      // Keeps env_post_event from using up a connection event on a waiter that is already leaving.
      w->signalled = 1;
      sys_thread_wake(w->slot);
      found = 1;
    }
  }
  give(s);
  return found;
}

// ---- control -----------------------------------------------------------------------------------

int32_t udptrans_cntrl(udptrans_session* s, int32_t command, int64_t* value) {
  if (value == nullptr) return fail(ERR_WSAEINVAL);
  // `value` works both ways: the SET commands read it and the GET commands overwrite it. All of
  // them run under the lock, including a trace dump with its calls to the trace function.
  take(s);
  api_scope api(s, 4, command, *value);
  udptrans_core* core = s->core;
  udptrans_rate* rate = &s->rate;
  // The IP MTU and the socket buffer sizes can be changed in this state alone; the buffer sizes
  // take effect in udptrans_session_connect.
  const int32_t idle = core->state == UDP_SESSION_IDLE;
  const int64_t v = *value;
  int32_t rv = 0;
  switch (command) {
    case UDPTRANS_CNTRL_SET_TRACE_MASK: core->trace_mask = static_cast<uint32_t>(v); break;
    case UDPTRANS_CNTRL_GET_TRACE_MASK: *value = core->trace_mask; break;
    case UDPTRANS_CNTRL_GET_LOCAL_PORT: *value = core->local_port; break;
    case UDPTRANS_CNTRL_WRITE_TRACE: write_trace(s); break;
    case UDPTRANS_CNTRL_SET_CEILING: udptrans_rate_set_ceiling(rate, core, v); break;
    case UDPTRANS_CNTRL_GET_CEILING: *value = udptrans_rate_get_ceiling(rate, core); break;
    case UDPTRANS_CNTRL_SET_FLOOR: udptrans_rate_set_floor(rate, core, v); break;
    case UDPTRANS_CNTRL_GET_FLOOR: *value = udptrans_rate_get_floor(rate, core); break;
    case UDPTRANS_CNTRL_ADD_ALIAS: {
      // Here the 64-bit value carries a pointer. The entry is copied below, so it has to stay
      // valid only for the length of this call.
      const auto* entry = reinterpret_cast<const udptrans_alias_entry*>(static_cast<intptr_t>(v));
      if (entry == nullptr) {
        rv = fail(ERR_WSAEINVAL);
        break;
      }
      udptrans_alias_entry copy = *entry;
      copy.pattern[sizeof copy.pattern - 1] = '\0';
      bool replaced = false;
      for (auto& e : s->aliases) {
        // The new pattern is tested like a host name against each stored one. A stored entry that
        // already covers it is replaced in place; left where it was, it would win over a new entry
        // appended behind it.
        if (udptrans_alias_matches(e.pattern, copy.pattern)) {
          e = copy;
          replaced = true;
          break;
        }
      }
      if (!replaced) {
        try {
          s->aliases.push_back(copy);
        } catch (...) {
          rv = fail(ERR_RT_ENOMEM);
        }
      }
      break;
    }
    case UDPTRANS_CNTRL_SET_AGGRESSIVENESS: udptrans_rate_set_aggressiveness(rate, core, static_cast<int32_t>(v)); break;
    case UDPTRANS_CNTRL_GET_AGGRESSIVENESS: *value = rate->aggressiveness; break;
    case UDPTRANS_CNTRL_GET_DATAGRAM_SIZE: *value = core->payload_size + UDP_HEADER_SIZE; break;
    case UDPTRANS_CNTRL_SET_IP_MTU:
      if (!idle) {
        rv = fail(ERR_RT_EISCONN);
      } else {
        udptrans_rate_set_ip_mtu(rate, core, static_cast<int32_t>(v));
      }
      break;
    // Before a connect has sized the buffer, the wanted size is reported instead.
    case UDPTRANS_CNTRL_GET_RECV_BUFFER: *value = s->recv_buffer != 0 ? s->recv_buffer : s->recv_wanted; break;
    case UDPTRANS_CNTRL_GET_SEND_BUFFER: *value = s->send_buffer != 0 ? s->send_buffer : s->send_wanted; break;
    case UDPTRANS_CNTRL_SET_RECV_BUFFER:
    case UDPTRANS_CNTRL_SET_SEND_BUFFER: {
      if (!idle) {
        rv = fail(ERR_RT_EISCONN);
        break;
      }
      // 32768 is also the smallest size set_buffer tries, so a smaller request is raised to it:
      // 1000 becomes 32768.
      const int32_t size = v < 32768 ? 32768 : (v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v));
      if (command == UDPTRANS_CNTRL_SET_RECV_BUFFER) {
        s->recv_wanted = size;
      } else {
        s->send_wanted = size;
      }
      break;
    }
    case UDPTRANS_CNTRL_GET_BURST: *value = core->burst_quantum / 1000; break;
    case UDPTRANS_CNTRL_SET_BURST: udptrans_rate_set_burst_quantum_ms(rate, core, static_cast<int32_t>(v)); break;
    // The limit is kept in packets and reported in units of 1000000 bytes, rounded down. It is
    // widened to 64 bits before the multiplication so that the product cannot overflow 32 bits.
    case UDPTRANS_CNTRL_GET_RECV_QUEUE: *value = static_cast<int64_t>(core->recv_queue_limit) * UDP_PAYLOAD_MAX / 1000000; break;
    case UDPTRANS_CNTRL_SET_RECV_QUEUE:
      // Limited before the narrowing cast, so that a huge value becomes 1000 instead of wrapping.
      udptrans_core_set_receive_queue_mb(core, v > 1000 ? 1000 : static_cast<int32_t>(v));
      break;
    case UDPTRANS_CNTRL_GET_SEND_QUEUE: *value = static_cast<int64_t>(core->send_limit) * UDP_PAYLOAD_MAX / 1000000; break;
    case UDPTRANS_CNTRL_SET_SEND_QUEUE: udptrans_core_set_send_queue_mb(core, v > 100 ? 100 : static_cast<int32_t>(v)); break;
    case UDPTRANS_CNTRL_GET_REDIRECTS: *value = core->redirects_allowed; break;
    case UDPTRANS_CNTRL_SET_REDIRECTS: core->redirects_allowed = v != 0; break;
    case UDPTRANS_CNTRL_GET_LOSS_TOLERANCE: *value = udptrans_rate_get_loss_tolerance(rate); break;
    case UDPTRANS_CNTRL_SET_LOSS_TOLERANCE: udptrans_rate_set_loss_tolerance(rate, core, static_cast<int32_t>(v)); break;
    case UDPTRANS_CNTRL_GET_TICKLE: *value = rate->tickle_kbps; break;
    case UDPTRANS_CNTRL_SET_TICKLE: udptrans_rate_set_tickle_threshold(rate, static_cast<int32_t>(v)); break;
    case UDPTRANS_CNTRL_GET_TICKLE_COUNT: *value = rate->tickle_reports; break;
    case UDPTRANS_CNTRL_SET_TICKLE_COUNT: udptrans_rate_set_tickle_reports(rate, static_cast<int32_t>(v)); break;
    case UDPTRANS_CNTRL_SET_DISCARD_ON_CLOSE: core->discard_on_close = v != 0; break;
    default: rv = fail(ERR_WSAEINVAL); break;
  }
  give(s);
  return api.exit(rv);
}

// ---- term --------------------------------------------------------------------------------------

void udptrans_term(udptrans_session* s) {
  // Frees s, so no other call on the session may start once this one has. Calls already blocked
  // are waited for below.
  if (s == nullptr) return;
  take(s);
  // Traced directly, with no matching exit line, as the session no longer exists when the function
  // returns.
  session_trace(s, 52, 1, "API entry: %s, p2=%x, p3=%x\n", udptrans_api_name(21), 0u, 0u);
  udptrans_core* core = s->core;
  // Set first, so that the receive loop and the calls that test this flag give up while the
  // threads are being stopped.
  core->aborted = 1;
  if (s->threads_running) teardown(s);
  udptrans_core_abort(core, ERR_RT_ECONNABORTED);
  for (int32_t cid = 0; cid < core->connection_count; ++cid) {
    if (core->connections[cid].state != UDP_CONN_IDLE) udptrans_core_conn_destroy(core, cid);
  }
  // Nobody may still wait: every waiter was woken by the abort and leaves once it has the lock.
  while (s->waiters != nullptr) {
    // Woken again on every round. The lock is then released for a millisecond so that the waiters
    // can take it and unlink themselves in wait_registered.
    for (waiter* w = s->waiters; w != nullptr; w = w->next) sys_thread_wake(w->slot);
    give(s);
    sys_msleep(1);
    take(s);
  }
  give(s);
  // Done while the trace function, the ring and the core still exist. A mask of 0 skips the dump,
  // separator line included.
  if (core->trace_mask != 0) write_trace(s);
  ::close(s->wake_pair[0]);
  ::close(s->wake_pair[1]);
  // By now the threads are joined and no waiter is left, so nothing is using the core, the event
  // or the lock when they go.
  udptrans_core_free(core);
  sys_event_destroy(s->event);
  sys_lock_destroy(s->lock);
  if (s->close_socket) ::close(s->socket);
  delete s;
}
