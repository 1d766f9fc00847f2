// The "udp_transport" BIO method: reads and writes one connection of a UDP transport session
// (bio_transport.h, udptrans_session.h).
#include <openssl/bio.h>

#include <cstdint>

#include "engine/platform/err_code.h"
#include "engine/platform/err_numbers.h"
#include "engine/transports/bio_transport.h"
#include "engine/transports/bio_transport_internal.h"
#include "engine/transports/udptrans_session.h"

namespace {

// The first fields of the data block.
struct udp_data {
  // The session is borrowed: the code here ends the one connection cid but leaves the session
  // itself to its owner.
  udptrans_session* session;
  int32_t cid;
};
static_assert(sizeof(udp_data) <= BIO_TRANSPORT_DATA_SIZE, "the UDP fields fit the data block");

udp_data* data_of(BIO* bio) { return static_cast<udp_data*>(BIO_get_data(bio)); }

// Turns the result of a session call into BIO retry flags; direction 0 is reading, anything else
// writing. A result of -1 with 10035 on a read sets retry and read, while a result of 0 without an
// error sets neither.
int finish(BIO* bio, int32_t direction, int32_t result) {
  const int32_t error = result <= 0 ? err_number(err_get_last(ERR_KIND_SOCKET)) : 0;
  // Flags left by the call before would make a success or a real failure look like one to be
  // retried.
  BIO_clear_retry_flags(bio);
  if (result <= 0 && error == ERR_WSAEWOULDBLOCK) direction == 0 ? BIO_set_retry_read(bio) : BIO_set_retry_write(bio);
  return result;
}

int udp_read(BIO* bio, char* buffer, int length) {
  // Cleared first, so that the number finish finds afterwards belongs to this call and not to an
  // older failure on the same thread.
  err_set_last(0, ERR_KIND_SOCKET);
  if (!buffer || length < 0 || !BIO_get_init(bio)) return -1;
  udp_data* d = data_of(bio);
  return finish(bio, 0, udptrans_recv(d->session, d->cid, buffer, length));
}

int udp_write(BIO* bio, const char* buffer, int length) {
  err_set_last(0, ERR_KIND_SOCKET);
  if (!buffer || length < 0 || !BIO_get_init(bio)) return -1;
  udp_data* d = data_of(bio);
  return finish(bio, 1, udptrans_send(d->session, d->cid, buffer, length));
}

void end_connection(BIO* bio) {
  if (!BIO_get_shutdown(bio) || !BIO_get_init(bio)) return;
  udp_data* d = data_of(bio);
  udptrans_destroy(d->session, d->cid);
}

long udp_ctrl(BIO* bio, int command, long number, void* pointer) {
  udp_data* d = data_of(bio);
  switch (command) {
    case BIO_CTRL_GET_CLOSE:
      return BIO_get_shutdown(bio);
    case BIO_CTRL_SET_CLOSE:
      BIO_set_shutdown(bio, static_cast<int>(number));
      return 1;
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    case BIO_CTRL_RESET:
      return 0;
    case BIO_CTRL_PENDING: {
      if (!BIO_get_init(bio)) return -1;
      const int32_t pending = udptrans_get_connection_pending(d->session, d->cid);
      if (pointer) *static_cast<int32_t*>(pointer) = pending;
      return pending;
    }
    case BIO_C_SET_FD:
      if (!pointer) return 0;
      // The old connection ends under the old close flag, before the new cid and flag replace
      // them; in the other order the new connection would be the one destroyed.
      end_connection(bio);
      d->cid = *static_cast<const int32_t*>(pointer);
      BIO_set_shutdown(bio, static_cast<int>(number));
      BIO_set_init(bio, 1);
      return 1;
    case BIO_C_GET_FD:
      if (!BIO_get_init(bio)) return -1;
      if (pointer) *static_cast<int32_t*>(pointer) = d->cid;
      return d->cid;
    default:
      return 0;
  }
}

int udp_destroy(BIO* bio) {
  if (!bio) return 0;
  // Must come before the release, which clears the init flag and frees the block that
  // end_connection reads.
  if (BIO_get_data(bio)) end_connection(bio);
  bio_transport_release(bio);
  return 1;
}

// Filled by bio_transport_method under its lock; the constructor below passes only the address.
BIO_METHOD* g_method = nullptr;

}  // namespace

BIO* bio_udp_transport_new(udptrans_session* session, int32_t cid, int32_t close_flag) {
  const BIO_METHOD* method = bio_transport_method(&g_method, BIO_UDP_TRANSPORT_NAME, {udp_write, udp_read, udp_ctrl, udp_destroy});
  if (!method) return nullptr;
  BIO* bio = BIO_new(method);
  if (!bio) return nullptr;
  data_of(bio)->session = session;
  data_of(bio)->cid = cid;
  BIO_set_shutdown(bio, close_flag);
  // Set last: the read, write and wait operations take the init flag as the sign that session and
  // cid are filled in.
  BIO_set_init(bio, 1);
  return bio;
}

int32_t bio_udp_wait(BIO* bio, int32_t for_write, int32_t timeout_ms) {
  if (!BIO_get_init(bio)) {
    err_set_last(ERR_WSAENOTSOCK, ERR_KIND_SOCKET);
    return -1;
  }
  udp_data* d = data_of(bio);
  uint32_t set[(UDPTRANS_MAX_CONNECTIONS + 31) / 32] = {};
  // One bit for each connection: cid 37 sets bit 5 of word 1, as 37 / 32 is 1 and 37 % 32 is 5.
  set[d->cid / 32] = 1u << (d->cid % 32);
  int32_t interrupt = 0;
  return udptrans_select(d->session, for_write ? nullptr : set, for_write ? set : nullptr, timeout_ms, &interrupt);
}

int32_t bio_udp_set_blocking(BIO* bio, int32_t blocking) {
  if (!BIO_get_init(bio)) {
    err_set_last(ERR_WSAENOTSOCK, ERR_KIND_SOCKET);
    return -1;
  }
  udp_data* d = data_of(bio);
  // The session's mode argument runs the other way round: blocking 1 is passed as 0, and blocking
  // 0 as 1.
  return udptrans_set_connection_mode(d->session, d->cid, blocking ? 0 : 1);
}
