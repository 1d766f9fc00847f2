// Connections: the byte streams multiplexed over one session, their connect, shutdown and reset
// datagrams (which travel in sequence), and the application's reads and writes.

#include <cstring>

#include "engine/platform/err_code.h"
#include "engine/platform/err_numbers.h"
#include "engine/transports/udptrans_core_internal.h"

namespace {

// Records the number as the last error, of the socket kind, and yields -1, so that each error path
// is a single return statement.
int32_t fail(int32_t number) {
  err_set_last(number, ERR_KIND_SOCKET);
  return -1;
}

// Relies on the numeric order of the session states: everything from UDP_SESSION_CONNECTING up to
// UDP_SESSION_CONNECTED counts as open, so connections can be created and their connects queued
// while the handshake still runs.
int32_t session_open(const udptrans_core* core) {
  return core->state >= UDP_SESSION_CONNECTING && core->state <= UDP_SESSION_CONNECTED;
}

// The error of an operation on a session that is not (or no longer) open.
int32_t session_failure(const udptrans_core* core, int32_t fallback) {
  // ERR_RT_EINPROGRESS is what a session holds in error while it connects. It is no failure, so
  // the caller's fallback is reported instead, as it is when error is 0.
  return fail(core->error != 0 && core->error != ERR_RT_EINPROGRESS ? core->error : fallback);
}

// core_discard_seq reads the header bytes for its trace, so it must run before the buffer goes
// back to the free list.
void discard(udptrans_core* core, udptrans_dgb* dgb, int32_t reason) {
  core_discard_seq(core, dgb->data, reason);
  core_dgb_release(core, dgb);
}

}  // namespace

// The range test comes first because it guards the table access. A connection that was created but
// not yet connected is valid; an idle slot is not.
int32_t conn_valid(const udptrans_core* core, int32_t cid) {
  return cid >= 0 && cid < core->connection_count && core->connections[cid].state != UDP_CONN_IDLE;
}

// The receive chain is released before the memset, which would lose recv_head and with it the
// buffers. The slot ends idle, so udptrans_core_conn_create may hand out the same cid again and
// the caller must stop using it.
void conn_release(udptrans_core* core, int32_t cid) {
  udptrans_connection* c = &core->connections[cid];
  core_dgb_release_chain(core, c->recv_head);
  memset(c, 0, sizeof *c);
  c->allocated = 1;
  c->remote_cid = -1;
  core_conn_set_state(core, cid, UDP_CONN_IDLE);
}

// Takes one datagram whose cid lies inside the table. A result of 1 means that it was consumed:
// queued, released or discarded. A result of 0 means that the receive queue is full; the datagram
// is then unchanged and still belongs to the caller, who can offer it again.
int32_t conn_deliver(udptrans_core* core, udptrans_dgb* dgb) {
  const int32_t cid = dgb->cid;
  udptrans_connection* c = &core->connections[cid];
  const int32_t type = dgb->data[4];
  if (core_tracing(core, 264)) {
    core_trace(core, 27, 264, "Demuxed a %s packet %d<-%d: dgb=0x%llx, sq=%d\n", udptrans_datagram_name(type), cid,
               dgb->data[6], static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(dgb)),
               static_cast<int>(udp_get32(dgb->data)));
  }
  if (type == UDP_SEQ_DATA) {
    const int32_t payload = dgb->length - UDP_HEADER_SIZE;
    if (payload < 1 || payload > UDP_PAYLOAD_MAX) {
      discard(core, dgb, UDP_DISCARD_MALFORMED);
      return 1;
    }
    if (c->state != UDP_CONN_CONNECTED && c->state != UDP_CONN_CLOSING) {
      discard(core, dgb, UDP_DISCARD_STATE);
      return 1;
    }
    if (c->queued >= core->recv_queue_limit) {
      core_trace(core, 42, 4104, "The %d<-%d receive queue is full at %d packets\n", cid, dgb->data[6], c->queued);
      ++core->stats.receive_queue_full;
      return 0;
    }
    // From here on length counts the payload bytes still to be read, not the datagram's size.
    // udptrans_core_conn_recv moves read forward and lowers length until it is 0.
    dgb->read = dgb->data + UDP_HEADER_SIZE;
    dgb->length = payload;
    dgb->next = nullptr;
    if (c->recv_tail == nullptr) {
      c->recv_head = dgb;
    } else {
      c->recv_tail->next = dgb;
    }
    c->recv_tail = dgb;
    ++c->queued;
    c->pending += payload;
    core_post(core, cid, UDPTRANS_EVENT_RECEIVE);
    return 1;
  }
  if (type == UDP_SEQ_MEASUREMENT) {
    discard(core, dgb, UDP_DISCARD_MEASUREMENT);
    return 1;
  }
  if (type > UDP_SEQ_MEASUREMENT) {
    discard(core, dgb, UDP_DISCARD_MALFORMED);
    return 1;
  }
  if (c->state != UDP_CONN_LISTENING && c->state != UDP_CONN_CONNECTING && c->state != UDP_CONN_CONNECTED &&
      c->state != UDP_CONN_CLOSING && c->state != UDP_CONN_CLOSE_WAIT) {
    // A connect for a connection that is gone is answered with a reset, so the peer stops waiting.
    if (type == UDP_SEQ_CONNECT) dl_queue_control(core, UDP_SEQ_RESET, cid, dgb->data[6]);
    discard(core, dgb, UDP_DISCARD_STATE);
    return 1;
  }
  const int32_t source = dgb->data[6];
  int32_t handled = 1;
  switch (type) {
    case UDP_SEQ_CONNECT:
      if (c->state == UDP_CONN_CONNECTING) {
        // The cid that answered replaces the one given to udptrans_core_conn_connect, so later
        // datagrams are addressed to the connection that accepted.
        c->remote_cid = source;
        c->error = 0;
        core_conn_set_state(core, cid, UDP_CONN_CONNECTED);
        core_post(core, cid, UDPTRANS_EVENT_SEND);
      } else {
        handled = 0;
      }
      break;
    case UDP_SEQ_SHUTDOWN:
      // A shutdown in reply to a connect is a refusal. The send event wakes whoever waits for the
      // connect, and error holds the reason.
      if (c->state == UDP_CONN_CONNECTING) {
        c->error = ERR_RT_ECONNREFUSED;
        core_conn_set_state(core, cid, UDP_CONN_CLOSE_WAIT);
        core_post(core, cid, UDPTRANS_EVENT_SEND);
      } else if (c->state == UDP_CONN_CONNECTED) {
        // Data already queued stays readable in this state: the reader drains it and then gets 0
        // from udptrans_core_conn_recv.
        core_conn_set_state(core, cid, UDP_CONN_CLOSE_WAIT);
        core_post(core, cid, UDPTRANS_EVENT_RECEIVE);
      } else if (c->state == UDP_CONN_CLOSING) {
        core_conn_set_state(core, cid, UDP_CONN_CLOSED);
        core_post(core, cid, UDPTRANS_EVENT_RECEIVE);
      } else {
        handled = 0;
      }
      break;
    case UDP_SEQ_RESET:
      if (c->state == UDP_CONN_CONNECTING) {
        c->error = ERR_RT_ECONNREFUSED;
        core_conn_set_state(core, cid, UDP_CONN_CLOSED);
        core_post(core, cid, UDPTRANS_EVENT_SEND);
      } else if (c->state == UDP_CONN_CONNECTED) {
        c->error = ERR_RT_ECONNRESET;
        core_conn_set_state(core, cid, UDP_CONN_CLOSE_WAIT);
        core_post(core, cid, UDPTRANS_EVENT_RECEIVE);
      } else if (c->state == UDP_CONN_CLOSING) {
        // CLOSING is entered by udptrans_core_conn_destroy, so the application has given the
        // connection up and the slot is freed at once, unread data included.
        conn_release(core, cid);
      } else {
        handled = 0;
      }
      break;
    default:
      break;
  }
  if (!handled) {
    discard(core, dgb, UDP_DISCARD_STATE);
    return 1;
  }
  core_dgb_release(core, dgb);
  return 1;
}

void conn_on_first_send(udptrans_core* core, udptrans_dgb* dgb) {
  const int32_t cid = dgb->cid;
  if (cid < 0 || cid >= core->connection_count) return;
  udptrans_connection* c = &core->connections[cid];
  const int32_t type = dgb->data[4];
  if (type == UDP_SEQ_DATA) {
    ++c->datagrams_sent;
    c->bytes_sent += dgb->length - UDP_HEADER_SIZE;
    // send_length is shared by all connections. The event is held back until the queue is under
    // half full, so a writer is not woken for a single free place: with a send_limit of 1000 it is
    // posted at 499 queued datagrams or fewer. A refused udptrans_core_conn_send clears
    // send_posted, which arms this again.
    if ((c->state == UDP_CONN_CONNECTED || c->state == UDP_CONN_CLOSE_WAIT) && !c->send_posted &&
        core->send_length < core->send_limit / 2) {
      core_post(core, cid, UDPTRANS_EVENT_SEND);
    }
  } else if (type == UDP_SEQ_SHUTDOWN && (c->state == UDP_CONN_CLOSING || c->state == UDP_CONN_CLOSED)) {
    // The event must precede the release: core_post writes shutdown_posted into the slot, which
    // conn_release wipes.
    core_post(core, cid, UDPTRANS_EVENT_SHUTDOWN);
    if (c->release_when_sent) conn_release(core, cid);
  }
}

int32_t udptrans_core_conn_create(udptrans_core* core) {
  if (!session_open(core)) return session_failure(core, ERR_RT_ENETDOWN);
  int32_t cid = -1;
  // The lowest idle slot is reused first, and the table grows only when there is none, up to
  // capacity.
  for (int32_t i = 0; i < core->connection_count; ++i) {
    if (core->connections[i].state == UDP_CONN_IDLE) {
      cid = i;
      break;
    }
  }
  if (cid < 0 && core->connection_count < core->capacity) cid = core->connection_count++;
  if (cid < 0) {
    core_trace(core, 55, 16384, "Connection allocation failed, current table size is %d\n", core->connection_count);
    return fail(ERR_WSAENOBUFS);
  }
  udptrans_connection* c = &core->connections[cid];
  memset(c, 0, sizeof *c);
  c->allocated = 1;
  c->remote_cid = -1;
  core_trace(core, 55, 16384, "Connection %d has been allocated, current table size is %d\n", cid,
             core->connection_count);
  core_conn_set_state(core, cid, UDP_CONN_INITIALIZING);
  return cid;
}

int32_t udptrans_core_conn_connect(udptrans_core* core, int32_t cid, int32_t remote_cid) {
  if (!conn_valid(core, cid) || remote_cid < 0 || remote_cid >= UDPTRANS_MAX_CONNECTIONS) return fail(ERR_WSAEINVAL);
  if (!session_open(core)) return session_failure(core, ERR_RT_ENETDOWN);
  udptrans_connection* c = &core->connections[cid];
  if (c->state != UDP_CONN_INITIALIZING) return fail(ERR_WSAEINVAL);
  c->remote_cid = remote_cid;
  core_conn_set_state(core, cid, UDP_CONN_CONNECTING);
  // When the connect cannot be queued the state stays CONNECTING, but error is no longer
  // ERR_RT_EINPROGRESS. udptrans_core_conn_send_capacity then returns 1, so a caller polling it
  // does not wait for an answer that cannot come.
  if (dl_queue_control(core, UDP_SEQ_CONNECT, cid, remote_cid) != 0) {
    c->error = ERR_RT_ENOBUFS;
    return fail(ERR_RT_ENOBUFS);
  }
  c->error = ERR_RT_EINPROGRESS;
  return 0;
}

// From CONNECTING or CONNECTED this queues a shutdown and leaves the slot in CLOSING until the
// peer replies; a second call releases it at once. If the shutdown cannot be queued, the slot is
// released without telling the peer.
int32_t udptrans_core_conn_destroy(udptrans_core* core, int32_t cid) {
  if (!conn_valid(core, cid)) return fail(ERR_WSAEINVAL);
  udptrans_connection* c = &core->connections[cid];
  const int32_t session_usable = core->state <= UDP_SESSION_CONNECTED && core->state != UDP_SESSION_IDLE;
  if (session_usable && (c->state == UDP_CONN_CONNECTING || c->state == UDP_CONN_CONNECTED)) {
    if (dl_queue_control(core, UDP_SEQ_SHUTDOWN, cid, c->remote_cid) != 0) {
      conn_release(core, cid);
    } else {
      core_conn_set_state(core, cid, UDP_CONN_CLOSING);
    }
  } else if (session_usable && c->state == UDP_CONN_CLOSE_WAIT) {
    if (dl_queue_control(core, UDP_SEQ_SHUTDOWN, cid, c->remote_cid) != 0) {
      conn_release(core, cid);
    } else {
      // The peer has already shut down or reset the connection, so no reply is awaited:
      // conn_on_first_send frees the slot once this shutdown has gone out. Until then
      // release_when_sent also refuses reads.
      core_conn_set_state(core, cid, UDP_CONN_CLOSED);
      c->release_when_sent = 1;
    }
  } else {
    conn_release(core, cid);
  }
  return 0;
}

// Returns the number of bytes taken, which can be less than size. With a payload_size of 1024 and
// 1000 bytes in this connection's tail datagram, a write of 3000 puts 24 there and the rest in
// three new datagrams of 1024, 1024 and 928 bytes.
int32_t udptrans_core_conn_send(udptrans_core* core, int32_t cid, const uint8_t* data, int32_t size) {
  if (!session_open(core)) return session_failure(core, ERR_RT_ECONNABORTED);
  if (!conn_valid(core, cid) || size < 0 || (size > 0 && data == nullptr)) return fail(ERR_WSAEINVAL);
  udptrans_connection* c = &core->connections[cid];
  if (c->state == UDP_CONN_CONNECTING) return fail(ERR_WSAEWOULDBLOCK);
  if (c->state != UDP_CONN_CONNECTED && c->state != UDP_CONN_CLOSE_WAIT) return fail(ERR_WSAEINVAL);
  if (size == 0) return 0;
  int32_t done = 0;
  // Top up the datagram at the tail of the queue when it is this connection's and has room.
  udptrans_dgb* tail = core->send_tail;
  if (tail != nullptr && tail->cid == cid && tail->data[4] == UDP_SEQ_DATA) {
    const int32_t room = core->payload_size - (tail->length - UDP_HEADER_SIZE);
    if (room > 0) {
      const int32_t n = room < size ? room : size;
      memcpy(tail->data + tail->length, data, static_cast<size_t>(n));
      tail->length += n;
      done += n;
    }
  }
  udptrans_dgb* head = nullptr;
  udptrans_dgb* last = nullptr;
  int32_t count = 0;
  // The datagrams built here are not in send_length until dl_enqueue takes the whole chain, so
  // count is added to keep to the limit.
  while (done < size && core->send_length + count < core->send_limit) {
    udptrans_dgb* dgb = core_dgb_get(core);
    if (dgb == nullptr) break;
    const int32_t n = size - done < core->payload_size ? size - done : core->payload_size;
    udp_seq_header h{0, UDP_SEQ_DATA, 0, static_cast<uint8_t>(cid), static_cast<uint8_t>(c->remote_cid)};
    udp_seq_header_encode(&h, dgb->data);
    memcpy(dgb->data + UDP_HEADER_SIZE, data + done, static_cast<size_t>(n));
    dgb->length = UDP_HEADER_SIZE + n;
    dgb->cid = cid;
    if (last == nullptr) {
      head = dgb;
    } else {
      last->next = dgb;
    }
    last = dgb;
    ++count;
    done += n;
  }
  if (count > 0) {
    core->stats.application_queued += static_cast<uint64_t>(count);
    dl_enqueue(core, head, last, count);
  }
  if (done == 0) {
    c->send_posted = 0;
    return fail(ERR_WSAEWOULDBLOCK);
  }
  return done;
}

int32_t udptrans_core_conn_recv(udptrans_core* core, int32_t cid, uint8_t* buffer, int32_t size) {
  // A session in CLOSE_WAIT still allows reads, so data that arrived before the close is not lost.
  if (!session_open(core) && core->state != UDP_SESSION_CLOSE_WAIT) return session_failure(core, ERR_RT_ECONNABORTED);
  if (!conn_valid(core, cid) || size < 0 || (size > 0 && buffer == nullptr)) return fail(ERR_WSAEINVAL);
  udptrans_connection* c = &core->connections[cid];
  const int32_t readable = c->state == UDP_CONN_CONNECTED || c->state == UDP_CONN_CLOSE_WAIT ||
                           ((c->state == UDP_CONN_CLOSING || c->state == UDP_CONN_CLOSED) && !c->release_when_sent);
  if (!readable) return fail(ERR_WSAEINVAL);
  int32_t done = 0;
  // Reads cross datagram borders. With 1000 and 500 bytes queued, a read of 1200 empties and
  // releases the first and takes 200 from the second, leaving 300 pending.
  while (done < size && c->recv_head != nullptr) {
    udptrans_dgb* dgb = c->recv_head;
    const int32_t n = dgb->length < size - done ? dgb->length : size - done;
    memcpy(buffer + done, dgb->read, static_cast<size_t>(n));
    dgb->read += n;
    dgb->length -= n;
    c->pending -= n;
    done += n;
    if (dgb->length == 0) {
      c->recv_head = dgb->next;
      if (c->recv_head == nullptr) c->recv_tail = nullptr;
      --c->queued;
      ++core->stats.application_delivered;
      core_dgb_release(core, dgb);
    }
  }
  if (done > 0) return done;
  // The queue is empty here, so 0 reports the end of the stream only after all delivered data has
  // been read.
  if (c->state == UDP_CONN_CLOSE_WAIT || c->state == UDP_CONN_CLOSED || core->state != UDP_SESSION_CONNECTED) return 0;
  c->receive_posted = 0;
  return fail(ERR_WSAEWOULDBLOCK);
}

int64_t udptrans_core_conn_pending(udptrans_core* core, int32_t cid) {
  if (!conn_valid(core, cid)) return fail(ERR_WSAEINVAL);
  const udptrans_connection* c = &core->connections[cid];
  if (c->state != UDP_CONN_CONNECTED && c->state != UDP_CONN_CLOSING && c->state != UDP_CONN_CLOSE_WAIT &&
      c->state != UDP_CONN_CLOSED) {
    return fail(ERR_WSAEINVAL);
  }
  return c->pending;
}

// Gives a yes or no, not a byte count; -1 is an error.
int32_t udptrans_core_conn_send_capacity(udptrans_core* core, int32_t cid) {
  if (!conn_valid(core, cid)) return fail(ERR_WSAEINVAL);
  const udptrans_connection* c = &core->connections[cid];
  switch (c->state) {
    case UDP_CONN_CONNECTING:
      // While the connect is under way a 1 means that it has failed, not that data can be sent.
      return c->error != ERR_RT_EINPROGRESS;
    case UDP_CONN_CONNECTED:
    case UDP_CONN_CLOSE_WAIT:
      return core->send_length < core->send_limit / 2 && core_dgb_available(core);
    case UDP_CONN_CLOSED:
      // A closed connection counts as ready, so that a waiting writer goes on to
      // udptrans_core_conn_send and gets its error there.
      return 1;
    default:
      return fail(ERR_WSAEINVAL);
  }
}
