/*
 * Fills a trust store with the certificates of the system stores named in storeNames. shared
 * creates the one instance under a lock, and load goes through the stores in turn, decoding each
 * DER entry and handing it to the base class through add. A store that cannot be opened or an
 * entry that cannot be decoded is passed over, so one bad item does not cost the rest.
 */
#include "http/WinOpensslTruststore.h"

#include <cerrno>
#include <mutex>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "common/SpinFlag.h"
#include "http/DescribeCertificate.h"
#include "logging/Logger.h"
#include "platform/CertificateStore.h"
#include "platform/ErrorText.h"

namespace SSLhelper {
namespace {

SpinFlag sharedStoreFlag;
// Never destroyed: TLS contexts may still be created from static destructors.
std::shared_ptr<openssl_truststore>* sharedStore = nullptr;

const char* const storeNames[] = {"ROOT", "MY", "CA", "TRUST"};

}  // namespace

win_openssl_truststore::win_openssl_truststore() : openssl_truststore("win_openssl_truststore") {}

std::shared_ptr<openssl_truststore> win_openssl_truststore::shared() {
  // Covers both the test and the creation, so two threads calling first cannot each build a store.
  std::lock_guard<SpinFlag> lock(sharedStoreFlag);
  if (!sharedStore) sharedStore = new std::shared_ptr<openssl_truststore>(std::make_shared<win_openssl_truststore>());
  // Hands out another reference; the one behind sharedStore is never dropped.
  return *sharedStore;
}

void win_openssl_truststore::load() {
  if (log_->is_enabled(logger::info)) log_->info("loading certificates from system");
  platform::CertificateStore store;
  for (const char* name : storeNames) {
    if (log_->is_enabled(logger::debug)) log_->debug("loading trusted certificates from certificate store: ", name);
    if (!store.open(name)) {
      if (log_->is_enabled(logger::error))
        log_->error("error loading certificate from certificate store \"", name, "\". Error: ",
                    platform::errorText(store.error()));
      continue;
    }
    const auto& certificates = store.certificates();
    for (std::size_t number = 0; number < certificates.size(); ++number) {
      const auto& encoded = certificates[number];
      // The memory BIO reads straight from encoded without copying it, so those bytes must stay in
      // place until BIO_free.
      BIO* buffer = BIO_new_mem_buf(encoded.data(), static_cast<int>(encoded.size()));
      if (!buffer) {
        if (log_->is_enabled(logger::error))
          log_->error("error reading certificate number ", number, " from certificate store \"", name,
                      "\". Error: ", platform::errorText(ENOMEM));
        continue;
      }
      ERR_set_mark();  // a file that does not parse leaves nothing on the thread's error queue
      X509* certificate = d2i_X509_bio(buffer, nullptr);
      ERR_pop_to_mark();
      BIO_free(buffer);
      if (!certificate) continue;  // not a certificate: skipped without a line
      describeCertificate("Certificate: ", certificate, true, false);
      add(certificate);
    }
    store.close();
  }
}

}  // namespace SSLhelper
