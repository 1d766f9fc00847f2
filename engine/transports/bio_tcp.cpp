// The "tcp_transport" BIO method: reads and writes a TCP socket of the engine (bio_transport.h).
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <openssl/bio.h>

#include <cerrno>
#include <cstdint>

#include "engine/platform/err_code.h"
#include "engine/platform/err_errno.h"
#include "engine/platform/err_numbers.h"
#include "engine/platform/sock_options.h"
#include "engine/platform/sock_service.h"
#include "engine/transports/bio_transport.h"
#include "engine/transports/bio_transport_internal.h"

namespace {

// The first fields of the data block.
struct tcp_data {
  // Held in 64 bits but narrowed to int32_t or int wherever a socket call needs it.
  int64_t socket;
  // Negative results without an error number in a row, per direction (read 0, write 1).
  int32_t unexplained_failures[2];
};
static_assert(sizeof(tcp_data) <= BIO_TRANSPORT_DATA_SIZE, "the TCP fields fit the data block");

tcp_data* data_of(BIO* bio) { return static_cast<tcp_data*>(BIO_get_data(bio)); }

// --- Socket calls (replaceable by tests) ---

long system_recv(void*, int32_t socket, void* buffer, int32_t length, int32_t* error) {
  const ssize_t got = ::recv(socket, buffer, static_cast<size_t>(length), 0);
  *error = got < 0 ? err_socket_from_errno(errno) : 0;
  return static_cast<long>(got);
}

long system_send(void*, int32_t socket, const void* buffer, int32_t length, int32_t* error) {
  // Without MSG_NOSIGNAL, sending to a connection the peer has closed would raise SIGPIPE, which
  // ends the process by default; with it the call just fails with an error number.
  const ssize_t sent = ::send(socket, buffer, static_cast<size_t>(length), MSG_NOSIGNAL);
  *error = sent < 0 ? err_socket_from_errno(errno) : 0;
  return static_cast<long>(sent);
}

const bio_tcp_socket_io kSystemIo = {system_recv, system_send, nullptr};
// The table every read and write of this BIO type goes through. It is process-wide and has no
// lock, so replace it only while no transfer is running.
bio_tcp_socket_io g_io = kSystemIo;

// --- Method operations ---

bool retry_error(int32_t error) {
  // These conditions pass by themselves: no data or room yet, or a connect still under way. Other
  // error numbers are final for the transfer.
  return error == ERR_WSAEWOULDBLOCK || error == ERR_RT_EINPROGRESS || error == ERR_RT_ENOTCONN;
}

// The shared tail of read and write: the retry decision for a result of 0 or less.
int finish_transfer(BIO* bio, int direction, long result, int32_t error) {
  BIO_clear_retry_flags(bio);
  tcp_data* data = data_of(bio);
  // Reads and writes count separately, so a failing send does not use up the one free retry of a
  // receive.
  int32_t& unexplained = data->unexplained_failures[direction];
  // A failure without a reason is retried once. The first -1 with error 0 raises the count to 1
  // and sets the retry flag; a second in a row resets the count, sets no flag and reports
  // ERR_WSAEINVAL. This keeps a caller from looping forever on a socket that never explains
  // itself.
  if (result < 0 && error == 0) {
    if (++unexplained == 1) {
      direction == 0 ? BIO_set_retry_read(bio) : BIO_set_retry_write(bio);
    } else {
      unexplained = 0;
      error = ERR_WSAEINVAL;  // the socket numbering's general code: the failure gets a reason
    }
  } else {
    // Any transfer with data, an end of stream or a known error breaks the row. A result of 0 with
    // error 0 sets no retry flag, so the caller sees the end of the stream.
    unexplained = 0;
    if (result <= 0 && retry_error(error)) direction == 0 ? BIO_set_retry_read(bio) : BIO_set_retry_write(bio);
  }
  // Retryable errors are recorded too, so a caller can tell why it has to wait. With error 0 the
  // value cleared at the start of the read or write stays.
  if (error != 0) err_set_last(error, ERR_KIND_SOCKET);
  return static_cast<int>(result);
}

int tcp_read(BIO* bio, char* buffer, int length) {
  // Cleared before the argument check, so a refused call does not leave an older error behind as
  // its apparent reason.
  err_set_last(0, ERR_KIND_SOCKET);
  if (!buffer || length < 0) return -1;
  int32_t error = 0;
  const long got = g_io.recv(g_io.user, static_cast<int32_t>(data_of(bio)->socket), buffer, length, &error);
  return finish_transfer(bio, 0, got, error);
}

int tcp_write(BIO* bio, const char* buffer, int length) {
  err_set_last(0, ERR_KIND_SOCKET);
  if (!buffer || length < 0) return -1;
  int32_t error = 0;
  const long sent = g_io.send(g_io.user, static_cast<int32_t>(data_of(bio)->socket), buffer, length, &error);
  return finish_transfer(bio, 1, sent, error);
}

// Ends the socket as freeing the BIO does: only when the BIO owns it and has one.
void end_socket(BIO* bio) {
  // Needs a data block, which tcp_destroy checks before calling. A BIO that never got a socket has
  // init 0 and stops here, so no socket number is used by mistake.
  if (!BIO_get_shutdown(bio) || !BIO_get_init(bio)) return;
  const auto socket = static_cast<int32_t>(data_of(bio)->socket);
  if (BIO_test_flags(bio, BIO_TRANSPORT_CLOSE_NOW))
    sock_close(socket);
  else
    SockShutdown(socket);
}

long tcp_ctrl(BIO* bio, int command, long number, void* pointer) {
  tcp_data* data = data_of(bio);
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
      if (!BIO_get_init(bio)) return -1;
      int pending = 0;
      // FIONREAD asks the kernel how many bytes can be read now without taking them.
      if (ioctl(static_cast<int>(data->socket), FIONREAD, &pending) != 0) {
        err_set_last(err_socket_from_errno(errno), ERR_KIND_SOCKET);
        return -1;
      }
      if (pointer) *static_cast<int32_t*>(pointer) = pending;
      return pending;
    }
    case BIO_C_SET_FD:
      if (!pointer) return 0;
      // Must run before the fields change: it reads the old socket, close flag and init to decide
      // whether the previous socket has to be ended. The number argument then becomes the close
      // flag for the new one.
      end_socket(bio);
      data->socket = *static_cast<const int32_t*>(pointer);
      // The counts describe the previous socket; kept, they could deny the new one its first
      // retry.
      data->unexplained_failures[0] = data->unexplained_failures[1] = 0;
      BIO_set_shutdown(bio, static_cast<int>(number));
      BIO_set_init(bio, 1);
      return 1;
    case BIO_C_GET_FD:
      if (!BIO_get_init(bio)) return -1;
      if (pointer) *static_cast<int32_t*>(pointer) = static_cast<int32_t>(data->socket);
      return static_cast<long>(data->socket);
    default:
      return 0;
  }
}

int tcp_destroy(BIO* bio) {
  if (!bio) return 0;
  // The socket number lives in the data block, so it is ended before the block is released. A BIO
  // without a block skips this step but is still released.
  if (BIO_get_data(bio)) end_socket(bio);
  bio_transport_release(bio);
  return 1;
}

BIO_METHOD* g_method = nullptr;

}  // namespace

const BIO_METHOD* bio_tcp_transport_method() {
  // The braces list the operations in the order write, read, control, destroy; the slot g_method
  // is shared by every BIO of this type.
  return bio_transport_method(&g_method, BIO_TCP_TRANSPORT_NAME, {tcp_write, tcp_read, tcp_ctrl, tcp_destroy});
}

BIO* bio_tcp_transport_new(int32_t socket, int32_t close_flag) {
  const BIO_METHOD* method = bio_tcp_transport_method();
  if (!method) return nullptr;
  BIO* bio = BIO_new(method);
  if (!bio) return nullptr;
  data_of(bio)->socket = socket;
  BIO_set_shutdown(bio, close_flag);
  // Set last, once the socket and close flag are in place, since waits, controls and the freeing
  // act on the socket only when init is set.
  BIO_set_init(bio, 1);
  return bio;
}

int32_t bio_tcp_wait(BIO* bio, int32_t for_write, int32_t timeout_ms) {
  if (!BIO_get_init(bio)) {
    err_set_last(ERR_WSAENOTSOCK, ERR_KIND_SOCKET);
    return -1;
  }
  const auto socket = static_cast<int32_t>(data_of(bio)->socket);
  return for_write ? sock_wait_writable(socket, timeout_ms) : sock_wait_readable(socket, timeout_ms);
}

int32_t bio_tcp_set_blocking(BIO* bio, int32_t blocking) {
  if (!BIO_get_init(bio)) {
    err_set_last(ERR_WSAENOTSOCK, ERR_KIND_SOCKET);
    return -1;
  }
  return sock_set_blocking(static_cast<int32_t>(data_of(bio)->socket), blocking);
}

void bio_tcp_set_socket_io(const bio_tcp_socket_io* io) {
  // Starting from the system calls means each call replaces the earlier setup completely. Null
  // restores both functions, and a table with only recv keeps the system send. The user pointer
  // goes to both functions; the system ones ignore it.
  g_io = kSystemIo;
  if (io && io->recv) g_io.recv = io->recv;
  if (io && io->send) g_io.send = io->send;
  if (io) g_io.user = io->user;
}
