/*
 * Reads keys and certificates from PEM text in memory with OpenSSL and installs them on a single
 * SSL object. Each installing or checking step first clears the thread's error queue, so that
 * stepError reports this step's failure and not an older one. Parsed objects sit in Owned pointers
 * until the function ends or the connection takes them over.
 */
#include "modules/TlsPemInstall.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace tls_pem {

namespace {

// One deleter overloaded by type, so each Owned pointer picks the matching OpenSSL free function.
struct Free {
  void operator()(BIO* bio) const { BIO_free(bio); }
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509* certificate) const { X509_free(certificate); }
};
template <typename T> using Owned = std::unique_ptr<T, Free>;

// The BIO reads the string's own bytes without copying them, so the text must outlive it; the
// callers' arguments do.
Owned<BIO> memoryBio(const std::string& text) {
  return Owned<BIO>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The error the cipher library queued for the step that just failed, never 0 for a failure.
unsigned long stepError() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  return code != 0 ? code : ERR_PACK(ERR_LIB_SSL, 0, ERR_R_PASSED_INVALID_ARGUMENT);
}

}  // namespace

unsigned long usePrivateKey(SSL* connection, const std::string& keyPem) {
  ERR_clear_error();
  const Owned<BIO> in = memoryBio(keyPem);
  const Owned<EVP_PKEY> key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
  // The connection takes its own reference to the key, so freeing ours on return is correct.
  if (!key || SSL_use_PrivateKey(connection, key.get()) != 1) return stepError();
  return 0;
}

unsigned long useCertificateChain(SSL* connection, const std::string& chainPem) {
  ERR_clear_error();
  const Owned<BIO> in = memoryBio(chainPem);
  Owned<X509> first(in ? PEM_read_bio_X509_AUX(in.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!first || SSL_use_certificate(connection, first.get()) != 1) return stepError();
  // OpenSSL keeps the chain with the current certificate, so this follows SSL_use_certificate and
  // drops what an earlier call added. With three certificates in the text, the first is the
  // connection's own and the other two become the chain.
  SSL_clear_chain_certs(connection);
  while (X509* next = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
    if (SSL_add0_chain_cert(connection, next) != 1) {
      // The add0 call takes ownership only when it succeeds, so a refused certificate is still
      // ours to free.
      X509_free(next);
      return stepError();
    }
  }
  ERR_clear_error();  // the end of the text
  return 0;
}

unsigned long addCertificateAuthority(SSL* connection, const std::string& authorityPem) {
  ERR_clear_error();
  const Owned<BIO> in = memoryBio(authorityPem);
  // A plain pointer, because the connection owns the store once it is set; each failure path
  // before that must free it.
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return stepError();
  int added = 0;
  while (in) {
    const Owned<X509> authority(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!authority) break;
    if (X509_STORE_add_cert(store, authority.get()) != 1) {
      X509_STORE_free(store);
      return stepError();
    }
    ++added;
  }
  // A text that yields no certificate counts as a failure, and the connection keeps the store it
  // had.
  if (added == 0 || SSL_set0_verify_cert_store(connection, store) != 1) {
    X509_STORE_free(store);
    return stepError();
  }
  ERR_clear_error();
  return 0;
}

unsigned long checkPrivateKey(SSL* connection) {
  ERR_clear_error();
  if (SSL_check_private_key(connection) != 1) return stepError();
  return 0;
}

std::string errorText(unsigned long code) {
  if (code == 0) return "success";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace tls_pem
