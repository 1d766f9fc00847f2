/*
 * Lets OpenSSL move its bytes through the platform's socket calls. newSocketBio makes a BIO from
 * one shared method table and stores the handle through bioControl; bioWrite and bioRead fetch it
 * from there on each call.
 */
#include "http/SocketBio.h"

#include <cerrno>
#include <cstdint>

#include <openssl/bio.h>

#include "platform/Socket.h"

namespace rest {
namespace net {

namespace {

int handleOf(BIO* bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

int bioWrite(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  const ssize_t sent = platform::sendNoSignal(handleOf(bio), data, static_cast<std::size_t>(length));
  // Without this flag SSL_get_error reports SSL_ERROR_SYSCALL instead of WANT_WRITE, and the TLS
  // socket fails instead of waiting for room.
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
  return static_cast<int>(sent);
}

int bioRead(BIO* bio, char* buffer, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t received = platform::receive(handleOf(bio), buffer, static_cast<std::size_t>(size));
  if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
  return static_cast<int>(received);
}

long bioControl(BIO* bio, int command, long, void* pointer) {
  switch (command) {
    case BIO_C_SET_FD:
      // The number itself is kept in the data pointer, so there is nothing to free.
      BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(*static_cast<int*>(pointer))));
      BIO_set_init(bio, 1);
      return 1;
    case BIO_C_GET_FD:
      if (pointer) *static_cast<int*>(pointer) = handleOf(bio);
      return handleOf(bio);
    case BIO_CTRL_FLUSH:
      // Nothing is buffered here, but 0 would make the handshake's flush fail.
      return 1;
    default:
      return 0;
  }
}

BIO_METHOD* socketMethod() {
  // Made once, kept for the life of the process.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "nosignal socket");
    if (m) {
      BIO_meth_set_write(m, bioWrite);
      BIO_meth_set_read(m, bioRead);
      BIO_meth_set_ctrl(m, bioControl);
    }
    return m;
  }();
  return method;
}

}  // namespace

bio_st* newSocketBio(int handle) {
  BIO_METHOD* method = socketMethod();
  BIO* bio = method ? BIO_new(method) : nullptr;
  // Arrives in bioControl as BIO_C_SET_FD, which ignores the close flag.
  if (bio) BIO_set_fd(bio, handle, BIO_NOCLOSE);
  return bio;
}

}  // namespace net
}  // namespace rest
