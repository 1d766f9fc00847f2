#include "http/OpensslTruststore.h"

#include <mutex>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/SpinFlag.h"
#include "logging/Logger.h"

namespace SSLhelper {
namespace {

// One flag for all stores: it guards their lists and their first loading.
SpinFlag storesFlag;

}  // namespace

openssl_truststore::openssl_truststore(const std::string& loggerName) : log_(logger::get_logger(loggerName)) {}

openssl_truststore::~openssl_truststore() {
  for (X509* certificate : certificates_) X509_free(certificate);
}

void openssl_truststore::add(x509_st* certificate) { certificates_.push_back(certificate); }

std::size_t openssl_truststore::size() const {
  std::lock_guard<SpinFlag> lock(storesFlag);
  return certificates_.size();
}

void openssl_truststore::apply(ssl_ctx_st* context) {
  std::vector<X509*> copy;
  {
    std::lock_guard<SpinFlag> lock(storesFlag);
    if (certificates_.empty()) load();
    copy = certificates_;
    // Own references, so the adds below stay valid whatever happens to this store meanwhile.
    for (X509* certificate : copy) X509_up_ref(certificate);
  }
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  for (X509* certificate : copy) {
    X509_STORE_add_cert(store, certificate);
    X509_free(certificate);
  }
}

}  // namespace SSLhelper
