// The HTTP tunnel session's programming interface: making and ending a session, opening the tunnel,
// and the application's reads, writes and waits.
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/platform/err_code.h"
#include "engine/platform/err_numbers.h"
#include "engine/platform/net_resolve.h"
#include "engine/platform/sock_open.h"
#include "engine/platform/sock_options.h"
#include "engine/platform/sys_event.h"
#include "engine/platform/sys_lock.h"
#include "engine/platform/sys_thread.h"
#include "engine/platform/time_clock.h"
#include "engine/transports/httptrans.h"
#include "engine/transports/httptrans_internal.h"

namespace {

// The slice in which waits look again at the session (a signal is never needed to end them).
constexpr uint32_t kWaitSliceMs = 50;

// Waits without limit for the session lock. wait_woken releases it while a thread sleeps, so state
// read before a wait must be tested again after it.
void lock(httptrans_session* s) { sys_lock_acquire(s->lock, SYS_INFINITE); }
void unlock(httptrans_session* s) { sys_lock_release(s->lock); }

// A call fails with error: the caller's socket-kind last error. The session's own error (what ended
// the tunnel) stays as the protocol noted it.
int32_t failed(httptrans_session*, int32_t error) {
  // Returns -1 so that a caller can set the thread's error and its own result in one statement;
  // session->error is left alone.
  err_set_last(error, ERR_KIND_SOCKET);
  return -1;
}

int32_t last_error() { return err_number(err_get_last(ERR_KIND_SOCKET)); }

// strncpy adds no terminator when the text fills the space, so the last byte is set separately; a
// text of size characters or more is cut to size - 1.
void copy_text(char* out, size_t size, const char* text) {
  std::strncpy(out, text, size - 1);
  out[size - 1] = '\0';
}

// Also takes a half-built session: pointers that were never set are null from calloc, and a
// negative socket, event or lock is skipped. The lock must not be held, since it is destroyed
// here.
void free_session(httptrans_session* session) {
  httptrans_pool_free(&session->send_pool);
  httptrans_pool_free(&session->receive_pool);
  std::free(session->request);
  std::free(session->content);
  if (session->socket >= 0) sock_close(session->socket);
  if (session->event >= 0) sys_event_destroy(session->event);
  if (session->lock >= 0) sys_lock_destroy(session->lock);
  std::free(session);
}

// Waits with the lock released until woken or timeout_ms passes; SYS_WAIT_ result.
int32_t wait_woken(httptrans_session* session, httptrans_waiter* waiter, uint32_t timeout_ms) {
  // The waiter lives on the caller's stack. It is linked before the lock is released, so a thread
  // that takes the lock next already finds it in the list.
  waiter->slot = sys_thread_self();
  waiter->woken = 0;
  waiter->next = session->waiters;
  session->waiters = waiter;
  unlock(session);
  const int32_t result = sys_thread_wait_wake(timeout_ms);
  lock(session);
  // Unlinks by address, because other threads may have added or removed waiters during the wait.
  // It must happen before returning, or the list would point into a dead stack frame.
  for (httptrans_waiter** at = &session->waiters; *at; at = &(*at)->next) {
    if (*at == waiter) {
      *at = waiter->next;
      break;
    }
  }
  // The result tells only how the wait ended; callers test the session again to learn what
  // changed.
  return result;
}

const char* mask_text(const int32_t* flag) { return !flag ? "null" : *flag ? "true" : "false"; }

}  // namespace

// --- Buffer pools ---

int32_t httptrans_pool_init(httptrans_pool* pool) {
  // One allocation holds the data of every buffer: 256 x 32000 = 8,192,000 bytes for a pool, and a
  // session has two pools.
  pool->block = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(HTTPTRANS_BUFFERS) * HTTPTRANS_DATA_MAX));
  if (!pool->block) return -1;
  for (int32_t i = 0; i < HTTPTRANS_BUFFERS; ++i) {
    pool->buffers[i] = {i, 0, 0, pool->block + static_cast<size_t>(i) * HTTPTRANS_DATA_MAX};
    // The list is used as a stack from its end: entry 255 holds buffer 0, entry 0 holds buffer
    // 255.
    pool->free_list[i] = HTTPTRANS_BUFFERS - 1 - i;  // buffer 0 is taken first
  }
  pool->free_count = HTTPTRANS_BUFFERS;
  pool->queue_head = 0;
  pool->queue_count = 0;
  return 0;
}

// A null block is fine, so a pool whose initialisation failed or was never reached can be passed.
void httptrans_pool_free(httptrans_pool* pool) {
  std::free(pool->block);
  pool->block = nullptr;
}

httptrans_buffer* httptrans_pool_take(httptrans_pool* pool) {
  if (pool->free_count == 0) return nullptr;
  // A taken buffer is in neither the free list nor the queue; whoever took it must enqueue it or
  // give it back, or the pool shrinks for the rest of the session.
  return &pool->buffers[pool->free_list[--pool->free_count]];
}

// Give back once for each take: nothing here checks for a buffer that is already free. Position
// and length keep their old values, so the next user sets them.
void httptrans_pool_give(httptrans_pool* pool, httptrans_buffer* buffer) {
  pool->free_list[pool->free_count++] = buffer->number;
}

void httptrans_pool_enqueue(httptrans_pool* pool, httptrans_buffer* buffer) {
  // The queue is a ring of buffer numbers. With the head at 250 and 10 queued, the new one goes to
  // (250 + 10) % 256 = slot 4. It cannot overrun while each of the 256 buffers is queued at most
  // once.
  pool->queue[(pool->queue_head + pool->queue_count++) % HTTPTRANS_BUFFERS] = buffer->number;
}

// Leaves the buffer in the queue, which lets httptrans_recv read part of it and find the rest at
// the front next time.
httptrans_buffer* httptrans_pool_first(httptrans_pool* pool) {
  return pool->queue_count == 0 ? nullptr : &pool->buffers[pool->queue[pool->queue_head]];
}

// The queue must not be empty. The buffer does not become free by this; the caller passes it to
// httptrans_pool_give as well.
void httptrans_pool_dequeue(httptrans_pool* pool) {
  pool->queue_head = (pool->queue_head + 1) % HTTPTRANS_BUFFERS;
  --pool->queue_count;
}

// --- Sessions ---

httptrans_session* httptrans_init(const char* server, int32_t port, const char* proxy, int32_t proxy_port,
                                  tecl_log_function trace, void* trace_store) {
  if (trace)
    trace(trace_store, "httptrans_init API entry: server=%s, port=%d, proxy=%s, proxy_port=%d\n",
          server ? server : "", port, proxy && *proxy ? proxy : "none", proxy_port);
  // Zeroed memory is what lets free_session run after a failure at any later step.
  auto* session = static_cast<httptrans_session*>(std::calloc(1, sizeof(httptrans_session)));
  // The error for every failure below except the resolution, which replaces it.
  int32_t error = ERR_WSAENOBUFS;
  if (session) {
    // Zero is a valid descriptor and thread number, so "none" has to be -1: free_session and
    // httptrans_term act on any value from 0 up.
    session->socket = -1;
    session->thread = -1;
    session->trace_function = trace;
    session->trace_store = trace_store;
    session->timing.max_burst = HTTPTRANS_MAX_BURST;
    session->lock = sys_lock_create(0);
    session->event = sys_event_create();
    copy_text(session->server, sizeof session->server, server ? server : "");
    session->port = port;
    if (proxy && *proxy) {
      copy_text(session->proxy, sizeof session->proxy, proxy);
      session->proxy_port = proxy_port;
      session->proxied = 1;
    }
    bool made = session->lock >= 0 && session->event >= 0;
    if (made) {
      // The connect target must resolve to an IPv4 address (the engine's resolver: a literal address is
      // taken as it is, a name is looked up).
      net_address_slot address{};
      // Only tests that the target resolves; the address found is dropped when this block ends.
      // With a proxy, the server's own name is not looked up here.
      if (net_resolve(session->proxied ? session->proxy : session->server, 2, session->proxied ? proxy_port : port,
                      SOCK_KIND_STREAM, 0, 0, &address, 1) != 1) {
        made = false;
        error = err_number(err_get_last(ERR_KIND_SOCKET));
        // Keeps a null return from being paired with an error of 0.
        if (error == 0) error = ERR_WSAHOST_NOT_FOUND;
      }
    }
    if (made) {
      session->request = static_cast<uint8_t*>(std::malloc(HTTPTRANS_REQUEST_SIZE));
      session->content = static_cast<uint8_t*>(std::malloc(HTTPTRANS_REQUEST_SIZE));
      // Stops at the first failure; a pool not reached still has its null block, which
      // free_session accepts.
      made = session->request && session->content && httptrans_pool_init(&session->send_pool) == 0 &&
             httptrans_pool_init(&session->receive_pool) == 0;
    }
    if (!made) {
      free_session(session);
      session = nullptr;
    }
  }
  if (!session) {
    // Set after the clean-up, so that nothing done there can replace the reason the caller sees.
    err_set_last(error, ERR_KIND_SOCKET);
    if (trace) trace(trace_store, "httptrans_init API exit: failure, errno=%d\n", error);
    return nullptr;
  }
  httptrans_header_reset(&session->parser);
  httptrans_trace(session, "httptrans_init API exit: success\n");
  return session;
}

void httptrans_set_time_source(httptrans_session* session, const sev_time_source* source) {
  lock(session);
  session->has_time_source = source != nullptr;
  // The structure is copied, so the caller's own need not outlive the call. Null only clears the
  // flag and leaves the old copy unused.
  if (source) session->time_source = *source;
  unlock(session);
}

// Starts the HTTP thread, has it open the TCP connection, then sends the connect request and waits
// for the open segment. The calling thread sleeps on the session event between steps, with the
// lock released so that the HTTP thread can work on the session.
int32_t httptrans_connect(httptrans_session* session, int32_t timeout_ms) {
  lock(session);
  httptrans_trace(session, "httptrans_connect API entry: timeout=%d\n", timeout_ms);
  int32_t result = -1;
  // The thread number is not reset here after a failed attempt, so while it stays set another call
  // gets invalid argument; the caller makes a new session instead.
  if (session->tunnel_open || session->thread >= 0) {
    failed(session, ERR_WSAEINVAL);
  } else if ((session->thread = sys_thread_create(httptrans_thread, session)) < 0) {
    failed(session, ERR_WSAENOBUFS);
  } else {
    unlock(session);
    sys_event_wait(session->event, SYS_INFINITE);  // the thread's start-up
    lock(session);
    // The thread signals its start-up whether or not it got a context; without one there is
    // nothing to run the protocol.
    if (!session->context) {
      failed(session, ERR_WSAENOBUFS);
    } else {
      httptrans_tcp_connect(session, timeout_ms);
      // This loop has no deadline test of its own: it relies on connect_done, connect_failed or
      // the terminating state being set. The 50 ms slice bounds the delay if a signal is missed.
      while (!session->connect_done && !session->connect_failed && session->state != HTTPTRANS_STATE_TERMINATING) {
        unlock(session);
        sys_event_wait(session->event, kWaitSliceMs);
        lock(session);
      }
      if (session->connect_done && session->state != HTTPTRANS_STATE_TERMINATING) {
        // Recorded once the connection exists, for httptrans_cntrl to hand out.
        socklen_t length = sizeof session->local;
        ::getsockname(session->socket, reinterpret_cast<sockaddr*>(&session->local), &length);
        httptrans_prepare_connect(session);
        // The open segment must come before the connect deadline.
        while (!session->tunnel_open && session->state != HTTPTRANS_STATE_TERMINATING &&
               httptrans_now_us(session) < session->connect_deadline) {
          // The deadline is read again in each round, so httptrans_cut_connect_short can end this
          // wait by moving it.
          unlock(session);
          sys_event_wait(session->event, kWaitSliceMs);
          lock(session);
        }
      }
      if (session->tunnel_open && session->state != HTTPTRANS_STATE_TERMINATING) {
        result = 0;
      } else {
        // An error noted by the protocol comes first. Without one, a terminating session gives
        // connection aborted and anything else counts as timed out.
        int32_t error = session->error;
        if (error == 0)
          error = session->state == HTTPTRANS_STATE_TERMINATING ? ERR_WSAECONNABORTED : ERR_WSAETIMEDOUT;
        // The thread is only told to stop; httptrans_term joins it, so the session must still be
        // ended after a failed connect.
        if (session->context) sevAbort(session->context);  // nothing more to do for the thread
        // Stored so that httptrans_tunnel_error gives the same reason afterwards.
        session->error = error;
        failed(session, error);
      }
    }
  }
  httptrans_trace(session, "httptrans_connect API exit: return_value=%d, errno=%d\n", result,
                  result == 0 ? 0 : last_error());
  unlock(session);
  return result;
}

void httptrans_term(httptrans_session* session) {
  if (!session) return;
  lock(session);
  httptrans_trace(session, "httptrans_term API entry:\n");
  httptrans_set_state(session, HTTPTRANS_STATE_TERMINATING);
  if (session->context) {
    // The timers go before the thread is stopped and the session freed, so neither can fire on
    // freed memory.
    if (session->poll_timer) sev_deregister_timer(session->context, &session->poll_timer);
    if (session->probe_timer) sev_deregister_timer(session->context, &session->probe_timer);
  }
  if (session->thread >= 0) {
    if (session->context) sevAbort(session->context);
    // Copied while locked, because the field may change once the lock is released. The join runs
    // unlocked since the HTTP thread may need the lock to finish.
    const int32_t thread = session->thread;
    unlock(session);
    sys_thread_join(thread, nullptr, SYS_INFINITE);
    lock(session);
  }
  unlock(session);
  free_session(session);
}

int32_t httptrans_cntrl(httptrans_session* session, int32_t command, void* argument) {
  lock(session);
  httptrans_trace(session, "httptrans_cntrl API entry: cmd=%d argAddr=%p\n", command, argument);
  int32_t result = -1;
  if (command == HTTPTRANS_CNTRL_LOCAL_ADDRESS && argument) {
    // Always 128 bytes, whatever the address family, so the argument must have room for that many.
    std::memcpy(argument, &session->local, 128);
    result = 0;
  } else {
    failed(session, ERR_WSAEINVAL);
  }
  httptrans_trace(session, "httptrans_cntrl API exit: return_value=%d, errno=%d\n", result,
                  result == 0 ? 0 : last_error());
  unlock(session);
  return result;
}

int32_t httptrans_set_session_mode(httptrans_session* session, int32_t mode) {
  lock(session);
  httptrans_trace(session, "httptrans_set_session_mode API entry: mode=%d\n", mode);
  int32_t result = 0;
  if (mode == 0 || mode == 1) {
    // Wakes nobody: a thread already waiting in a blocking call sees the new mode when it next
    // wakes and goes round its loop.
    session->nonblocking = mode;
    httptrans_trace(session, mode ? "The HTTP session has been set to nonblocking mode\n"
                                  : "The HTTP session has been set to blocking mode\n");
  } else {
    httptrans_trace(session,
                    "Invalid mode specified when attemptin to set the session mode; the mode remains %s\n",
                    session->nonblocking ? "nonblocking" : "blocking");
    result = failed(session, ERR_WSAEINVAL);
  }
  httptrans_trace(session, "httptrans_set_session_mode API entry: return_value=%d\n", result);
  unlock(session);
  return result;
}

int32_t httptrans_get_pending(httptrans_session* session) {
  lock(session);
  httptrans_trace(session, "httptrans_get_pending API entry:\n");
  const int32_t pending = session->pending;
  httptrans_trace(session, "httptrans_get_pending API exit: pending=%d\n", pending);
  unlock(session);
  return pending;
}

// Drains the queue front to back. With buffers of 100 and 50 bytes queued and a size of 120, it
// copies 100, frees the first buffer, copies 20 and leaves the second at position 20 with 30 bytes
// pending. A size below 1 returns 0 without looking at the tunnel state.
int32_t httptrans_recv(httptrans_session* session, void* buffer, int32_t size) {
  lock(session);
  httptrans_trace(session, "httptrans_recv API entry: buffer_size=%d\n", size);
  auto* out = static_cast<uint8_t*>(buffer);
  int32_t copied = 0;
  int32_t error = 0;
  while (copied < size) {
    httptrans_buffer* first = httptrans_pool_first(&session->receive_pool);
    if (first) {
      int32_t n = first->length - first->position;
      if (n > size - copied) n = size - copied;
      std::memcpy(out + copied, first->data + first->position, static_cast<size_t>(n));
      first->position += n;
      copied += n;
      session->pending -= n;
      // A buffer becomes free only when read to its end; the protocol is then told, as a poll or a
      // response may be held back for lack of receive buffers.
      if (first->position == first->length) {
        httptrans_pool_dequeue(&session->receive_pool);
        httptrans_pool_give(&session->receive_pool, first);
        httptrans_trace(session, "Deallocated incoming data buffer %d\n", first->number);
        httptrans_receive_buffer_freed(session);
      }
      continue;
    }
    // Reached only with an empty queue, so bytes received before the end are delivered first.
    if (session->state == HTTPTRANS_STATE_TERMINATING) {
      error = ERR_WSAECONNABORTED;
      break;
    }
    // The error counts only when nothing was copied; after a partial read the test below the loop
    // returns the byte count.
    if (session->nonblocking) {
      error = ERR_WSAEWOULDBLOCK;
      break;
    }
    // A blocking read waits for the first bytes, not for a full buffer.
    if (copied > 0) break;
    // A remembered event replaces the wait. It is used up below either way, and the loop looks at
    // the queue again, so a stale one costs only an extra round.
    if (!session->receive_remembered) {
      httptrans_trace(session, "Waiting for an HTTP recv event\n");
      // The third and fourth values are the read and write interest; wait_woken fills in the link,
      // the slot and the woken mark.
      httptrans_waiter waiter{nullptr, 0, 1, 0, nullptr, 0};
      const int32_t waited = wait_woken(session, &waiter, SYS_INFINITE);
      httptrans_trace(session, "The wait for an HTTP recv event is complete\n");
      if (waited == SYS_WAIT_ABORTED || waited == SYS_WAIT_INVALID) {
        error = ERR_WSAECONNABORTED;
        break;
      }
    }
    session->receive_remembered = 0;
  }
  int32_t result = copied;
  if (copied == 0 && error != 0) result = failed(session, error);
  httptrans_trace(session, "httptrans_recv API exit: return_value=%d, errno=%d\n", result, result < 0 ? error : 0);
  unlock(session);
  return result;
}

// Cuts the data into buffers: 70000 bytes take three, of 32000, 32000 and 6000. With only two
// free, a non-blocking call returns 64000 and the caller sends the rest later.
int32_t httptrans_send(httptrans_session* session, const void* data, int32_t length) {
  lock(session);
  httptrans_trace(session, "httptrans_send API entry: data_length=%d\n", length);
  const auto* in = static_cast<const uint8_t*>(data);
  int32_t accepted = 0;
  int32_t result = 0;
  while (length > 0 && accepted < length) {
    // Tested in every round because the lock is released while waiting. The result is -1 even if
    // earlier rounds queued part of the data.
    if (session->state == HTTPTRANS_STATE_TERMINATING) {
      result = failed(session, ERR_WSAECONNABORTED);
      break;
    }
    httptrans_buffer* buffer = httptrans_pool_take(&session->send_pool);
    if (buffer) {
      httptrans_trace(session, "Allocated outgoing data buffer %d\n", buffer->number);
      int32_t n = length - accepted;
      if (n > HTTPTRANS_DATA_MAX) n = HTTPTRANS_DATA_MAX;
      std::memcpy(buffer->data, in + accepted, static_cast<size_t>(n));
      buffer->position = 0;
      buffer->length = n;
      httptrans_pool_enqueue(&session->send_pool, buffer);
      httptrans_trace(session, "Enqueuing an outgoing data buffer %d, length %d\n", buffer->number, n);
      accepted += n;
      // An idle session has no request outstanding, so this buffer starts one at once; in any
      // other state it just stays queued.
      if (session->state == HTTPTRANS_STATE_IDLE) httptrans_prepare_data(session);
      continue;
    }
    if (session->nonblocking) {
      // Would block is reported only if no byte was taken; otherwise the short count is the
      // result.
      if (accepted == 0) result = failed(session, ERR_WSAEWOULDBLOCK);
      break;
    }
    if (!session->send_remembered) {
      httptrans_trace(session, "Waiting for an HTTP send event\n");
      httptrans_waiter waiter{nullptr, 0, 0, 1, nullptr, 0};
      const int32_t waited = wait_woken(session, &waiter, SYS_INFINITE);
      httptrans_trace(session, "The wait for an HTTP send event is complete\n");
      if (waited == SYS_WAIT_ABORTED || waited == SYS_WAIT_INVALID) {
        result = failed(session, ERR_WSAECONNABORTED);
        break;
      }
    }
    session->send_remembered = 0;
  }
  if (result == 0) result = accepted;
  httptrans_trace(session, "httptrans_send API exit: return_value=%d, errno=%d\n", result,
                  result < 0 ? last_error() : 0);
  unlock(session);
  return result;
}

int32_t httptrans_select(httptrans_session* session, int32_t* read, int32_t* write, int32_t timeout_ms,
                         int32_t* interrupt_control) {
  lock(session);
  httptrans_trace(session, "httptrans_select API entry: readMask=%s, writeMask=%s, timeout=%d, interuptCtrl=%p\n",
                  mask_text(read), mask_text(write), timeout_ms, static_cast<void*>(interrupt_control));
  // The interests are saved first because the flags are overwritten with the answer.
  const bool want_read = read && *read;
  const bool want_write = write && *write;
  bool readable = false;
  bool writable = false;
  int32_t result = 0;
  int64_t deadline = 0;
  // A fixed end time keeps repeated wakes from stretching the wait. It uses the monotonic clock,
  // not the session's time source.
  if (timeout_ms >= 0) {
    int64_t now = 0;
    time_monotonic_us(&now);
    deadline = now + static_cast<int64_t>(timeout_ms) * 1000;
  }
  bool ended = false;
  for (;;) {
    // Comes before the readiness test, so an ending tunnel fails here even with received bytes
    // left; httptrans_recv still delivers those.
    if (session->state == HTTPTRANS_STATE_TERMINATING) {
      ended = true;
      break;
    }
    readable = want_read && session->receive_pool.queue_count > 0;
    // 256 / 2 - 1 = 127, so at least 128 buffers must be free.
    writable = want_write && session->send_pool.free_count > HTTPTRANS_BUFFERS / 2 - 1;
    httptrans_trace(session, "httptrans_select API test masks: read=%d, write=%d  (free: %d)\n", readable ? 1 : 0,
                    writable ? 1 : 0, session->send_pool.free_count);
    // A null control means no waiting at all, whatever the time-out. A control already set ends
    // the call before it sleeps.
    if (readable || writable || !(want_read || want_write) || !interrupt_control || *interrupt_control) break;
    uint32_t wait_ms = SYS_INFINITE;
    if (timeout_ms >= 0) {
      int64_t now = 0;
      time_monotonic_us(&now);
      // Tested after readiness, so a time-out of 0 still gets one look at the session.
      if (now >= deadline) {
        result = 1;
        break;
      }
      // Rounds up to whole milliseconds: 1500 us left gives 2 ms and 1 us gives 1. Rounding down
      // would turn the last fraction into waits of 0 that spin.
      wait_ms = static_cast<uint32_t>((deadline - now + 999) / 1000);
    }
    httptrans_waiter waiter{nullptr, 0, want_read ? 1 : 0, want_write ? 1 : 0, interrupt_control, 0};
    const int32_t waited = wait_woken(session, &waiter, wait_ms);
    if (waited == SYS_WAIT_ABORTED || waited == SYS_WAIT_INVALID) {
      ended = true;
      break;
    }
  }
  if (ended) {
    if (read) *read = 0;
    if (write) *write = 0;
    result = failed(session, ERR_WSAECONNABORTED);
  } else if (result == 1) {
    if (read) *read = 0;
    if (write) *write = 0;
  } else {
    if (read) *read = readable ? 1 : 0;
    if (write) *write = writable ? 1 : 0;
    // An interrupt gives 1 even when something is ready; the flags set just above still say what.
    if (interrupt_control && *interrupt_control) {
      *interrupt_control = 0;
      result = 1;
    }
  }
  httptrans_trace(session, "httptrans_select API exit: return_value=%d, errno=%d, readMask=%s, writeMask=%s\n",
                  result, result < 0 ? last_error() : 0, mask_text(read), mask_text(write));
  unlock(session);
  return result;
}

int32_t httptrans_select_interrupt(httptrans_session* session, int32_t* interrupt_control) {
  lock(session);
  httptrans_trace(session, "httptrans_select_interrupt API entry: interuptCtrl=%p\n",
                  static_cast<void*>(interrupt_control));
  int32_t result = 0;
  if (!interrupt_control) {
    result = failed(session, ERR_WSAEINVAL);
  } else {
    *interrupt_control = 1;
    // The control is set under the same lock that httptrans_select holds from its test of the
    // control until its waiter is linked, so an interrupt cannot fall between the two. The loop
    // goes on after a match, waking every waiter with this control.
    for (httptrans_waiter* w = session->waiters; w; w = w->next) {
      if (w->control == interrupt_control) {
        w->woken = 1;
        sys_thread_wake(w->slot);
        result = 1;
      }
    }
  }
  httptrans_trace(session, "httptrans_select_interrupt API exit: return_value=%d, errno=%d\n", result,
                  result < 0 ? ERR_WSAEINVAL : 0);
  unlock(session);
  return result;
}

int32_t httptrans_tunnel_error(httptrans_session* session) {
  lock(session);
  const int32_t error = session->error;
  unlock(session);
  return error;
}

void httptrans_cut_connect_short(httptrans_session* session) {
  lock(session);
  if (!session->tunnel_open) {
    session->connect_deadline = httptrans_now_us(session);
    // Wakes the connecting thread now instead of at the end of its 50 ms slice.
    sys_event_signal(session->event);
  }
  unlock(session);
}
