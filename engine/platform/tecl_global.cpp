#include "engine/platform/tecl_global.h"

#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <mutex>

namespace {

std::mutex g_mutex;
int32_t g_started = 0;

}  // namespace

void tecl_global_init() {
  std::lock_guard<std::mutex> guard(g_mutex);
  if (g_started) return;
  // The generator seeds itself from the system on first use; RAND_poll makes that happen now and
  // RAND_status confirms it, so a failure shows here rather than at the first transaction id.
  if (RAND_poll() != 1 || RAND_status() != 1) return;
  if (OPENSSL_init_ssl(0, nullptr) != 1) return;
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) return;
  g_started = 1;
}

void tecl_global_term() {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_started = 0;
}

int32_t tecl_global_started() {
  std::lock_guard<std::mutex> guard(g_mutex);
  return g_started;
}
