// Batched datagram sends (udp_send_batch.h): segmentation offload or sendmmsg.
#include "engine/transports/udp_send_batch.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>

#include <cstring>

namespace {

constexpr int32_t kFullWaitMs = 100;
constexpr int32_t kFullWaits = 50;

// Waits for room in the socket. 1 room (or the wait should simply be retried), 0 none within the wait.
int32_t wait_room(int socket) {
  pollfd p{socket, POLLOUT, 0};
  const int rv = ::poll(&p, 1, kFullWaitMs);
  return rv != 0;
}

bool full_error(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS || e == EINTR; }

// One sendmsg of the whole batch as segments. 0 sent, else errno.
int send_segmented(udp_send_batch* b) {
  alignas(cmsghdr) char control[UDP_SEGMENT_CONTROL_SPACE];
  msghdr m{};
  m.msg_name = &b->to;
  m.msg_namelen = b->to_length;
  m.msg_iov = b->io;
  m.msg_iovlen = static_cast<size_t>(b->count);
  udp_segment_control(&m, control, b->segment);
  ++b->system_calls;
  return ::sendmsg(b->socket, &m, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0 ? 0 : errno;
}

// The batch datagram by datagram through sendmmsg. 0 done, else the errno that stopped it.
// *too_long is set when a datagram was dropped as too long for the path.
int send_each(udp_send_batch* b, int32_t* too_long) {
  mmsghdr messages[UDP_SEND_BATCH_DATAGRAMS];
  for (int32_t i = 0; i < b->count; ++i) {
    messages[i] = mmsghdr{};
    messages[i].msg_hdr.msg_name = &b->to;
    messages[i].msg_hdr.msg_namelen = b->to_length;
    messages[i].msg_hdr.msg_iov = &b->io[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  int32_t at = 0;
  int32_t waits = 0;
  int32_t refused = 0;
  while (at < b->count) {
    ++b->system_calls;
    const int n = ::sendmmsg(b->socket, messages + at, static_cast<unsigned>(b->count - at), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      at += n;
      continue;
    }
    const int e = n < 0 ? errno : EAGAIN;
    if (full_error(e)) {
      if (waits++ >= kFullWaits) return 0;  // lost, as any datagram may be
      wait_room(b->socket);
      continue;
    }
    if (e == EMSGSIZE) {
      *too_long = 1;
      ++at;
      continue;
    }
    // A pending ICMP error is reported on the next send and consumed by it: the receive side handles
    // it through the error queue; the datagram is tried once more.
    if (e == ECONNREFUSED && refused++ < 1) continue;
    if (e == ECONNREFUSED) {
      ++at;
      continue;
    }
    return e;
  }
  return 0;
}

void reset(udp_send_batch* b) {
  b->count = 0;
  b->bytes = 0;
  b->segment = 0;
  b->closed = 0;
  b->copied = 0;
}

// Makes room for one datagram of length to to: flushes first when it cannot join what is gathered.
// 0 ready, else -errno of that flush. Copies never outgrow their area: they count in bytes too.
int32_t make_room(udp_send_batch* b, const sockaddr* to, socklen_t to_length, int32_t length) {
  if (b->count > 0) {
    const bool same_to = to_length == b->to_length && memcmp(to, &b->to, to_length) == 0;
    const bool fits = length <= b->segment && !b->closed && b->count < UDP_SEND_BATCH_DATAGRAMS &&
                      b->bytes + length <= UDP_SEND_BATCH_BYTES;
    if (!same_to || !fits) {
      const int32_t rv = udp_send_batch_flush(b);
      if (rv != 0) return rv;
    }
  }
  if (b->count == 0) {
    memcpy(&b->to, to, to_length);
    b->to_length = to_length;
    b->segment = length;
  }
  return 0;
}

void append(udp_send_batch* b, const uint8_t* data, int32_t length) {
  b->io[b->count++] = iovec{const_cast<uint8_t*>(data), static_cast<size_t>(length)};
  b->bytes += length;
  if (length < b->segment) b->closed = 1;
}

}  // namespace

void udp_segment_control(msghdr* m, char* control, int32_t segment) {
  memset(control, 0, UDP_SEGMENT_CONTROL_SPACE);
  m->msg_control = control;
  m->msg_controllen = UDP_SEGMENT_CONTROL_SPACE;
  cmsghdr* c = CMSG_FIRSTHDR(m);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const uint16_t size = static_cast<uint16_t>(segment);
  memcpy(CMSG_DATA(c), &size, sizeof size);
}

void udp_send_batch_init(udp_send_batch* b, int socket) {
  b->socket = socket;
  reset(b);
  int value = 0;
  socklen_t length = sizeof value;
  // A kernel that knows the option answers the query; one that does not would treat the control
  // message as unknown, so offload is only used where the query succeeds.
  b->offload = ::getsockopt(socket, SOL_UDP, UDP_SEGMENT, &value, &length) == 0;
}

int32_t udp_send_batch_flush(udp_send_batch* b) {
  if (b->count == 0) return 0;
  b->datagrams += static_cast<uint64_t>(b->count);
  int result = 0;
  if (b->offload && b->count > 1) {
    int32_t waits = 0;
    for (;;) {
      const int e = send_segmented(b);
      if (e == 0) {
        reset(b);
        return 0;
      }
      if (full_error(e)) {
        if (waits++ >= kFullWaits) {
          reset(b);
          return 0;
        }
        wait_room(b->socket);
        continue;
      }
      // Not taken as segments: the same datagrams one by one. When they go out that way (none too
      // long for the path), the offload itself is what failed, and it stays off.
      int32_t too_long = 0;
      result = send_each(b, &too_long);
      if (result == 0 && !too_long) b->offload = 0;
      reset(b);
      return result != 0 ? -result : 0;
    }
  }
  int32_t too_long = 0;
  result = send_each(b, &too_long);
  reset(b);
  return result != 0 ? -result : 0;
}

int32_t udp_send_batch_add(udp_send_batch* b, const sockaddr* to, socklen_t to_length, const uint8_t* data,
                           int32_t length) {
  const int32_t rv = make_room(b, to, to_length, length);
  if (rv != 0) return rv;
  uint8_t* copy = b->copies + b->copied;
  memcpy(copy, data, static_cast<size_t>(length));
  b->copied += length;
  append(b, copy, length);
  return 0;
}

int32_t udp_send_batch_add_held(udp_send_batch* b, const sockaddr* to, socklen_t to_length, const uint8_t* data,
                                int32_t length) {
  const int32_t rv = make_room(b, to, to_length, length);
  if (rv != 0) return rv;
  // A held datagram was usually written long before it is sent: its lines are fetched now, so the
  // kernel's copy at the flush finds them in the cache instead of waiting on memory line by line.
  for (int32_t at = 0; at < length; at += 64) __builtin_prefetch(data + at);
  append(b, data, length);
  return 0;
}
