/*
 * Carries an OpenSSL BIO over a TCP socket, with a data block it allocates and frees itself. The
 * constructor obtains the shared method table, lets BIO_new run tcp_create, then fills in the
 * socket, the close flag and finally init. Reads and writes go straight to recv and send, and
 * note_retry turns their outcome into the flags that tell the caller whether to try again. The
 * socket is ended when the BIO is freed or given another descriptor, provided init and the close
 * flag are both set.
 */
#include <openssl/bio.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "engine/platform/err_code.h"
#include "engine/platform/err_errno.h"
#include "engine/platform/sock_options.h"
#include "engine/platform/sock_pending.h"
#include "engine/platform/sock_service.h"
#include "engine/transports/bio_transport.h"

namespace {

constexpr size_t DATA_BLOCK_SIZE = 128;

// Padded to exactly DATA_BLOCK_SIZE: 8 bytes of socket and 120 of rest. Only the socket is used
// here.
struct tcp_bio_data {
  int64_t socket;
  unsigned char rest[DATA_BLOCK_SIZE - sizeof(int64_t)];
};

// Guards the one-time creation of g_method, so two threads making their first BIO cannot both
// register a type.
std::mutex g_method_mutex;
BIO_METHOD* g_method = nullptr;

tcp_bio_data* data_of(BIO* bio) { return static_cast<tcp_bio_data*>(BIO_get_data(bio)); }

// The retry flags after a recv or send that returned result, with the errno it left. Would block, in
// progress, not yet connected and an interrupted call are worth retrying; so is a failure without a
// reason.
void note_retry(BIO* bio, int result, int saved_errno, bool reading) {
  // Flags from the previous transfer go first, even on success, so that a finished call never
  // looks like one to repeat.
  BIO_clear_retry_flags(bio);
  if (result > 0) return;
  if (result < 0 && saved_errno != 0) err_set_last_from_errno(saved_errno, ERR_KIND_SOCKET);
  // An orderly close arrives as result 0 with errno 0 and matches none of these, so it gets no
  // retry flag. A result of -1 with errno 0 does match, through the last condition.
  const bool again = saved_errno == EAGAIN || saved_errno == EWOULDBLOCK || saved_errno == EINPROGRESS ||
                     saved_errno == ENOTCONN || saved_errno == EINTR || (result < 0 && saved_errno == 0);
  if (!again) return;
  if (reading) {
    BIO_set_retry_read(bio);
  } else {
    BIO_set_retry_write(bio);
  }
}

int tcp_read(BIO* bio, char* buffer, int size) {
  tcp_bio_data* data = data_of(bio);
  if (data == nullptr || !BIO_get_init(bio) || buffer == nullptr || size <= 0) return 0;
  err_set_last(0, ERR_KIND_SOCKET);
  // Zeroed so that a failing call which sets no errno shows up as 0 and not as a leftover from
  // earlier work.
  errno = 0;
  const ssize_t n = recv(static_cast<int>(data->socket), buffer, static_cast<size_t>(size), 0);
  const int result = static_cast<int>(n);
  // errno means something only after a failure, so a successful call passes 0 instead.
  note_retry(bio, result, n < 0 ? errno : 0, true);
  return result;
}

int tcp_write(BIO* bio, const char* buffer, int size) {
  tcp_bio_data* data = data_of(bio);
  if (data == nullptr || !BIO_get_init(bio) || buffer == nullptr || size <= 0) return 0;
  err_set_last(0, ERR_KIND_SOCKET);
  errno = 0;
  const ssize_t n = send(static_cast<int>(data->socket), buffer, static_cast<size_t>(size), MSG_NOSIGNAL);
  const int result = static_cast<int>(n);
  note_retry(bio, result, n < 0 ? errno : 0, false);
  return result;
}

// Sends the characters without the closing NUL; a null text counts as nothing written.
int tcp_puts(BIO* bio, const char* text) { return text ? tcp_write(bio, text, static_cast<int>(std::strlen(text))) : 0; }

// Ends the socket the BIO owns: at once with the close-now flag, otherwise through the socket service.
void release_socket(BIO* bio) {
  tcp_bio_data* data = data_of(bio);
  if (data == nullptr || !BIO_get_init(bio) || !BIO_get_shutdown(bio)) return;
  const auto socket = static_cast<int32_t>(data->socket);
  if (BIO_test_flags(bio, BIO_TRANSPORT_CLOSE_NOW)) {
    sock_close(socket);
  } else {
    SockShutdown(socket);
  }
  // The descriptor number may be reused by the system once closed, so the block forgets it and
  // cannot reach a stranger's socket.
  data->socket = -1;
}

long tcp_ctrl(BIO* bio, int command, long number, void* pointer) {
  tcp_bio_data* data = data_of(bio);
  switch (command) {
    case BIO_CTRL_GET_CLOSE:
      return BIO_get_shutdown(bio);
    case BIO_CTRL_SET_CLOSE:
      BIO_set_shutdown(bio, static_cast<int>(number));
      return 1;
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
    case BIO_CTRL_RESET:
      return 1;
    case BIO_CTRL_PENDING: {
      if (data == nullptr || !BIO_get_init(bio)) return -1;
      const int32_t pending = sock_bytes_pending(static_cast<int32_t>(data->socket));
      if (pointer != nullptr) *static_cast<int*>(pointer) = pending;
      return pending;
    }
    case BIO_C_SET_FD:
      if (data == nullptr || pointer == nullptr) return 0;
      // The old socket is judged by the old close flag and init, so it has to be released before
      // the three assignments below. A null pointer is refused earlier and leaves the current
      // socket in place.
      release_socket(bio);
      data->socket = *static_cast<const int32_t*>(pointer);
      BIO_set_shutdown(bio, static_cast<int>(number));
      BIO_set_init(bio, 1);
      return 1;
    case BIO_C_GET_FD:
      if (data == nullptr || !BIO_get_init(bio)) return -1;
      if (pointer != nullptr) *static_cast<int*>(pointer) = static_cast<int>(data->socket);
      return static_cast<long>(data->socket);
    default:
      return 0;
  }
}

// Runs inside BIO_new. Init stays 0 until the constructor or a set-descriptor control supplies a
// socket; returning 0 makes BIO_new fail.
int tcp_create(BIO* bio) {
  BIO_set_init(bio, 0);
  BIO_clear_flags(bio, ~0);
  auto* data = static_cast<tcp_bio_data*>(OPENSSL_zalloc(sizeof(tcp_bio_data)));
  if (data == nullptr) return 0;
  // 0 is a valid descriptor, so the zeroed block needs an explicit -1 to mean no socket.
  data->socket = -1;
  BIO_set_data(bio, data);
  return 1;
}

int tcp_destroy(BIO* bio) {
  if (bio == nullptr) return 0;
  // Comes first because it still needs the data block, init, the close flag and the close-now
  // flag, which the next lines wipe.
  release_socket(bio);
  BIO_set_init(bio, 0);
  BIO_clear_flags(bio, ~0);
  OPENSSL_free(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

const BIO_METHOD* method() {
  std::lock_guard<std::mutex> guard(g_method_mutex);
  // The table is built once and kept for later BIOs, so a new type index is taken only while none
  // exists.
  if (g_method != nullptr) return g_method;
  const int index = BIO_get_new_index();
  if (index == -1) return nullptr;
  BIO_METHOD* m = BIO_meth_new(index | 0x500, "tcp_transport");
  if (m == nullptr) return nullptr;
  if (BIO_meth_set_write(m, tcp_write) != 1 || BIO_meth_set_read(m, tcp_read) != 1 ||
      BIO_meth_set_puts(m, tcp_puts) != 1 || BIO_meth_set_ctrl(m, tcp_ctrl) != 1 ||
      BIO_meth_set_create(m, tcp_create) != 1 || BIO_meth_set_destroy(m, tcp_destroy) != 1) {
    // A partly filled table is dropped and g_method stays null, so the next call tries again from
    // the start.
    BIO_meth_free(m);
    return nullptr;
  }
  // Published only when every operation is set, so no BIO is created from an incomplete table.
  g_method = m;
  return g_method;
}

}  // namespace

BIO* bio_tcp_transport_new(int32_t socket, int32_t close_flag) {
  const BIO_METHOD* m = method();
  if (m == nullptr) return nullptr;
  BIO* bio = BIO_new(m);
  if (bio == nullptr) return nullptr;
  data_of(bio)->socket = socket;
  // BIO_new starts with the close flag set, so the caller's choice must be written even when it is
  // 0; otherwise freeing the BIO would end a socket the caller kept.
  BIO_set_shutdown(bio, close_flag);
  BIO_set_init(bio, 1);
  return bio;
}
