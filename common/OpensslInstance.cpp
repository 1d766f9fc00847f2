#include "common/OpensslInstance.h"

#include <mutex>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include "common/SpinFlag.h"

namespace SSLhelper {
namespace {

SpinFlag instanceFlag;
// Never destroyed: cipher objects may still run in static destructors after main returns.
std::shared_ptr<openssl_instance>* instanceHolder = nullptr;

}  // namespace

openssl_instance::openssl_instance() {
  // When a TLS context can already be made, the library has been started (by us or another component).
  if (SSL_CTX* probe = SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_free(probe);
  } else {
    OPENSSL_init_ssl(0, nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);  // the default configuration, no app name
    if (RAND_status() != 1) throw std::runtime_error("Failed to initialize openssl random");
  }
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
}

std::shared_ptr<openssl_instance> openssl_instance::get() {
  std::lock_guard<SpinFlag> lock(instanceFlag);
  if (!instanceHolder) instanceHolder = new std::shared_ptr<openssl_instance>();
  if (!*instanceHolder) *instanceHolder = std::shared_ptr<openssl_instance>(new openssl_instance());
  return *instanceHolder;
}

}  // namespace SSLhelper
