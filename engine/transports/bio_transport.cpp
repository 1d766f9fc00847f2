// The one-time making of transport BIO methods, their shared operations, and the generic operations
// that find a BIO's transport by its method name.
#include "engine/transports/bio_transport.h"

#include <openssl/bio.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "engine/platform/err_code.h"
#include "engine/platform/err_numbers.h"
#include "engine/transports/bio_transport_internal.h"

// Makes the BIO methods of the transports and routes the generic wait and mode calls to the right
// one. A constructor passes its own cell and operations to bio_transport_method; BIO_new on the
// result runs bio_transport_create, and the UDP destroy operation ends in bio_transport_release.
// The generic operations take the method name of the BIO, look it up in kKinds and call through
// the function pointers found there.
const char BIO_TCP_TRANSPORT_NAME[] = "tcp_transport";
const char BIO_UDP_TRANSPORT_NAME[] = "udp_transport";
const char BIO_HTTP_TRANSPORT_NAME[] = "http_transport";

namespace {

std::mutex g_method_lock;

// The transports whose BIOs the generic operations know.
const bio_transport_kind kKinds[] = {
    {BIO_TCP_TRANSPORT_NAME, bio_tcp_wait, bio_tcp_set_blocking},
    {BIO_HTTP_TRANSPORT_NAME, bio_http_wait, bio_http_set_blocking},
    {BIO_UDP_TRANSPORT_NAME, bio_udp_wait, bio_udp_set_blocking},
};

// A null BIO, a method without a name and an unlisted name all end in the same socket error, so
// the callers need only return -1.
const bio_transport_kind* kind_of(BIO* bio) {
  if (bio) {
    const char* name = BIO_method_name(bio);
    if (name)
      for (const auto& kind : kKinds)
        if (std::strcmp(kind.name, name) == 0) return &kind;
  }
  err_set_last(ERR_WSAEINVAL, ERR_KIND_SOCKET);
  return nullptr;
}

int transport_puts(BIO* bio, const char* text) {
  return BIO_write(bio, text, static_cast<int>(std::strlen(text)));
}

}  // namespace

BIO_METHOD* bio_transport_method(BIO_METHOD** cell, const char* name, const bio_transport_ops& ops) {
  std::lock_guard<std::mutex> hold(g_method_lock);
  // Checked under the lock: the second of two threads racing for a first BIO finds the finished
  // method instead of using up another index.
  if (*cell) return *cell;
  const int index = BIO_get_new_index();
  if (index == -1) return nullptr;
  BIO_METHOD* method = BIO_meth_new(index | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, name);
  if (!method) return nullptr;
  if (!BIO_meth_set_write(method, ops.write) || !BIO_meth_set_read(method, ops.read) ||
      !BIO_meth_set_puts(method, transport_puts) || !BIO_meth_set_ctrl(method, ops.ctrl) ||
      !BIO_meth_set_create(method, bio_transport_create) || !BIO_meth_set_destroy(method, ops.destroy)) {
    BIO_meth_free(method);
    return nullptr;
  }
  *cell = method;
  return method;
}

int bio_transport_create(BIO* bio) {
  BIO_set_init(bio, 0);
  BIO_clear_flags(bio, ~0);
  void* block = std::calloc(1, BIO_TRANSPORT_DATA_SIZE);
  if (!block) return 0;
  BIO_set_data(bio, block);
  return 1;
}

void bio_transport_release(BIO* bio) {
  BIO_set_init(bio, 0);
  BIO_clear_flags(bio, ~0);
  std::free(BIO_get_data(bio));
  // Cleared after the free, so a second release frees a null pointer, which does nothing.
  BIO_set_data(bio, nullptr);
}

int32_t bio_transport_wait_readable(BIO* bio, int32_t timeout_ms) {
  const bio_transport_kind* kind = kind_of(bio);
  return kind ? kind->wait(bio, 0, timeout_ms) : -1;
}

int32_t bio_transport_wait_writable(BIO* bio, int32_t timeout_ms) {
  const bio_transport_kind* kind = kind_of(bio);
  return kind ? kind->wait(bio, 1, timeout_ms) : -1;
}

int32_t bio_transport_set_blocking(BIO* bio, int32_t blocking) {
  const bio_transport_kind* kind = kind_of(bio);
  return kind ? kind->set_blocking(bio, blocking) : -1;
}
