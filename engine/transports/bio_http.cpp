// The "http_transport" BIO method over an HTTP tunnel session.
#include "engine/transports/bio_http.h"

#include <openssl/bio.h>

#include "engine/platform/err_code.h"
#include "engine/platform/err_numbers.h"
#include "engine/transports/bio_transport.h"
#include "engine/transports/bio_transport_internal.h"
#include "engine/transports/httptrans.h"

namespace {

// Laid over the start of the BIO's data block, which is why the size is checked at compile time.
// The block holds only a pointer; the session itself lives elsewhere.
struct http_data {
  httptrans_session* session;
};
static_assert(sizeof(http_data) <= BIO_TRANSPORT_DATA_SIZE, "the HTTP fields fit the data block");

httptrans_session* session_of(BIO* bio) { return static_cast<http_data*>(BIO_get_data(bio))->session; }

// Relies on the caller having cleared the socket error before the transfer: otherwise a
// would-block left by an earlier call would turn an ended tunnel into an endless retry. Old retry
// flags are dropped first, so they always describe the latest transfer.
int finish(BIO* bio, int direction, int32_t result) {
  BIO_clear_retry_flags(bio);
  if (result <= 0 && err_number(err_get_last(ERR_KIND_SOCKET)) == ERR_WSAEWOULDBLOCK)
    BIO_set_flags(bio, BIO_FLAGS_SHOULD_RETRY | direction);
  return result;
}

int http_read(BIO* bio, char* buffer, int length) {
  if (!BIO_get_init(bio) || !buffer) return -1;
  err_set_last(0, ERR_KIND_SOCKET);
  return finish(bio, BIO_FLAGS_READ, httptrans_recv(session_of(bio), buffer, length));
}

int http_write(BIO* bio, const char* buffer, int length) {
  if (!BIO_get_init(bio) || !buffer) return -1;
  err_set_last(0, ERR_KIND_SOCKET);
  return finish(bio, BIO_FLAGS_WRITE, httptrans_send(session_of(bio), buffer, length));
}

long http_ctrl(BIO* bio, int command, long number, void* pointer) {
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
      const int32_t pending = httptrans_get_pending(session_of(bio));
      // The count goes out twice, as the result and through the optional pointer.
      if (pointer) *static_cast<int32_t*>(pointer) = pending;
      return pending;
    }
    case BIO_C_SET_FD:
    case BIO_C_GET_FD:
      return -1;
    default:
      return 0;
  }
}

int http_destroy(BIO* bio) {
  if (!bio) return 0;
  // session_of reads the data block, so the session must end before the release below. Without
  // init or without the close flag the session is left to its other owner.
  if (BIO_get_data(bio) && BIO_get_init(bio) && BIO_get_shutdown(bio)) httptrans_term(session_of(bio));
  bio_transport_release(bio);
  return 1;
}

// Handed by address to bio_transport_method, so all BIOs made here share this one slot.
BIO_METHOD* g_method = nullptr;

}  // namespace

BIO* bio_http_transport_new(httptrans_session* session, int32_t close_flag) {
  const BIO_METHOD* method =
      bio_transport_method(&g_method, BIO_HTTP_TRANSPORT_NAME, {http_write, http_read, http_ctrl, http_destroy});
  if (!method) return nullptr;
  BIO* bio = BIO_new(method);
  if (!bio) return nullptr;
  // The session is stored before init becomes 1, because the other operations take init as the
  // sign that the pointer can be used.
  static_cast<http_data*>(BIO_get_data(bio))->session = session;
  BIO_set_shutdown(bio, close_flag);
  BIO_set_init(bio, 1);
  return bio;
}

int32_t bio_http_wait(BIO* bio, int32_t for_write, int32_t timeout_ms) {
  if (!BIO_get_init(bio)) {
    err_set_last(ERR_WSAENOTSOCK, ERR_KIND_SOCKET);
    return -1;
  }
  // A control of its own: without one the select would only report the current readiness.
  int32_t control = 0;
  // Exactly one of the two is 1, so the select asks about a single direction: for_write 0 gives
  // read 1 and write 0.
  int32_t read = for_write ? 0 : 1;
  int32_t write = for_write ? 1 : 0;
  return httptrans_select(session_of(bio), &read, &write, timeout_ms, &control);
}

int32_t bio_http_set_blocking(BIO* bio, int32_t blocking) {
  if (!BIO_get_init(bio)) {
    err_set_last(ERR_WSAENOTSOCK, ERR_KIND_SOCKET);
    return -1;
  }
  // The tunnel's mode counts the other way round: a non-zero blocking passes 0, and blocking 0
  // passes 1.
  return httptrans_set_session_mode(session_of(bio), blocking ? 0 : 1);
}
