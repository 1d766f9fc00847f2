#pragma once
// Datagrams gathered during one pass of the UDP thread and handed to the kernel together: with UDP
// segmentation offload (one sendmsg carrying up to 64 equal-sized datagrams, the last one possibly
// shorter) where the kernel and the route take it, else with one sendmmsg. Each datagram still leaves
// as its own UDP datagram with its own header: the wire format does not change.
//
// Contract: `udp_send_batch_add` copies the datagram into the batch; `udp_send_batch_add_held` only
// notes where it is, and its caller keeps those bytes unchanged and allocated until the flush (the
// UDP session passes the protocol core's own datagram buffers this way, so data datagrams are copied
// once, by the kernel, instead of twice). Both report the datagram sent; the real send happens at
// `udp_send_batch_flush`, which the owner calls before it sleeps, before it releases its lock, before
// it lets anything release or reuse a held buffer, and whenever add says the batch is full. A
// datagram for another address, or one that does not fit the batch's segment size, flushes what is
// gathered first, so datagrams leave in the order given.
// Flush outcomes per datagram are those of a single sendto: a full socket is waited on (in steps of
// 100 ms, 5 s at most, then the rest counts as lost, as any datagram may be); a datagram too long for
// the path (EMSGSIZE) is dropped and the protocol repairs it; a pending ICMP error reported on a send
// is retried once; any other error is returned to the caller. When segmentation offload fails where a
// plain send of the same datagrams succeeds, it is switched off for the batch's life.
//
// Locks: none; the owner serialises every call (the UDP session's lock).

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>

constexpr int32_t UDP_SEND_BATCH_DATAGRAMS = 64;
constexpr int32_t UDP_SEND_BATCH_BYTES = 65000;  // one IPv4 or IPv6 datagram's worth of payload

struct udp_send_batch {
  int socket = -1;
  int32_t offload = 0;  // 1 while segmentation offload is used
  int32_t count = 0;
  int32_t bytes = 0;
  int32_t segment = 0;  // the size every datagram but the last has
  int32_t closed = 0;   // the last datagram was shorter than segment: nothing more may join
  sockaddr_storage to{};
  socklen_t to_length = 0;
  iovec io[UDP_SEND_BATCH_DATAGRAMS] = {};  // each datagram: its caller's bytes, or its copy in `copies`
  int32_t copied = 0;                       // bytes of `copies` in use
  uint8_t copies[UDP_SEND_BATCH_BYTES];
  // Counters for the owner's statistics and tests.
  uint64_t system_calls = 0;
  uint64_t datagrams = 0;
};

// The control data of a segmented send: control (UDP_SEGMENT_CONTROL_SPACE bytes, aligned for cmsghdr)
// becomes m's control data, saying that every datagram of the send but the last is segment bytes.
constexpr size_t UDP_SEGMENT_CONTROL_SPACE = CMSG_SPACE(sizeof(uint16_t));
void udp_segment_control(msghdr* m, char* control, int32_t segment);

// Binds the batch to a socket and finds out whether the kernel offers segmentation offload.
void udp_send_batch_init(udp_send_batch* b, int socket);

// Adds a copy of one datagram (length <= UDP_SEND_BATCH_BYTES). 0 added; a negative system error
// number (-errno) when the flush that had to come first failed (the datagram is then not added).
int32_t udp_send_batch_add(udp_send_batch* b, const sockaddr* to, socklen_t to_length, const uint8_t* data,
                           int32_t length);
// As udp_send_batch_add, without the copy: data must stay unchanged and allocated until the flush.
int32_t udp_send_batch_add_held(udp_send_batch* b, const sockaddr* to, socklen_t to_length, const uint8_t* data,
                                int32_t length);

// Sends what is gathered and empties the batch. 0 done (including datagrams dropped as too long or
// lost to a socket full for 5 s); otherwise -errno of the error that stopped it (the rest is dropped).
int32_t udp_send_batch_flush(udp_send_batch* b);
