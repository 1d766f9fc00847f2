// SessionTrustStore: the certificates of the system store "ROOT".

#include "sdk/SessionTrustStore.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <mutex>

#include "common/SpinFlag.h"
#include "platform/CertificateStore.h"

namespace Plx {

namespace {

// Guards the creation of sharedStore and the copy handed out, so two threads cannot both create
// the store.
SSLhelper::SpinFlag sharedFlag;
// Never destroyed: sessions may still be created from static destructors.
std::shared_ptr<SSLhelper::openssl_truststore>* sharedStore = nullptr;

}  // namespace

SessionTrustStore::SessionTrustStore() : openssl_truststore("SessionTrustStore") {}

std::shared_ptr<SSLhelper::openssl_truststore> SessionTrustStore::shared() {
  std::lock_guard<SSLhelper::SpinFlag> lock(sharedFlag);
  if (!sharedStore) sharedStore = new std::shared_ptr<SSLhelper::openssl_truststore>(std::make_shared<SessionTrustStore>());
  return *sharedStore;
}

void SessionTrustStore::load() {
  platform::CertificateStore store;
  if (!store.open("ROOT")) return;
  for (const auto& encoded : store.certificates()) {
    // The BIO reads the bytes in place without copying them, so encoded must outlive it; it is
    // freed within the same pass.
    BIO* buffer = BIO_new_mem_buf(encoded.data(), static_cast<int>(encoded.size()));
    if (!buffer) continue;
    // A failed decode leaves entries in this thread's OpenSSL error queue, where a later TLS call
    // could take them for its own. Popping to the mark removes just those.
    ERR_set_mark();
    X509* certificate = d2i_X509_bio(buffer, nullptr);
    ERR_pop_to_mark();
    BIO_free(buffer);
    if (certificate) add(certificate);
  }
}

}  // namespace Plx
