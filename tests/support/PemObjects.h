#pragma once
// The OpenSSL objects of the test certificate makers and test TLS servers: keys, certificates and
// memory BIOs owned by unique_ptr, read from and written to PEM text, a certificate and key loaded
// into a TLS context or one connection, and a certificate extension added from its configuration text. Every function returns null, "" or false on failure, for the
// caller to report in its own words; none throws. Header only, for any test library or program.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <memory>
#include <string>

namespace test_pem {

struct Free {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509* certificate) const { X509_free(certificate); }
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;
using BioPtr = std::unique_ptr<BIO, Free>;

// What a memory BIO holds.
inline std::string memoryText(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

inline KeyPtr readKey(const std::string& pem) {
  BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return KeyPtr(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
}

inline CertPtr readCertificate(const std::string& pem) {
  BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return CertPtr(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
}

// Makes the context present the certificate and key of the PEM texts; false when either is unusable.
inline bool useCertificateAndKey(SSL_CTX* context, const std::string& certificatePem, const std::string& keyPem) {
  const CertPtr certificate = readCertificate(certificatePem);
  const KeyPtr key = readKey(keyPem);
  return context != nullptr && certificate && key && SSL_CTX_use_certificate(context, certificate.get()) == 1 &&
         SSL_CTX_use_PrivateKey(context, key.get()) == 1;
}

// The same for one connection's TLS state (a server's certificate callback).
inline bool useCertificateAndKey(SSL* connection, const std::string& certificatePem, const std::string& keyPem) {
  const CertPtr certificate = readCertificate(certificatePem);
  const KeyPtr key = readKey(keyPem);
  return connection != nullptr && certificate && key && SSL_use_certificate(connection, certificate.get()) == 1 &&
         SSL_use_PrivateKey(connection, key.get()) == 1;
}

// Makes the connection verify its peer against the certificates of the PEM text alone, and require
// one; false when the text holds none.
inline bool trustOnly(SSL* connection, const std::string& authorityPem) {
  BioPtr in(BIO_new_mem_buf(authorityPem.data(), static_cast<int>(authorityPem.size())));
  X509_STORE* store = X509_STORE_new();
  int added = 0;
  while (in && store != nullptr) {
    CertPtr authority(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!authority || X509_STORE_add_cert(store, authority.get()) != 1) break;
    ++added;
  }
  if (added == 0 || SSL_set0_verify_cert_store(connection, store) != 1) {
    X509_STORE_free(store);
    return false;
  }
  SSL_set_verify(connection, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return true;
}

// The key as unencrypted PKCS#8 PEM.
inline std::string keyPem(EVP_PKEY* key) {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return "";
  return memoryText(out.get());
}

inline std::string certificatePem(X509* certificate) {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), certificate) != 1) return "";
  return memoryText(out.get());
}

// Adds the extension `nid` with the configuration text `value` ("critical,CA:TRUE", "hash", ...),
// `issuer` standing for the signer in values that refer to it.
inline bool addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (extension == nullptr) return false;
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
  return true;
}

}  // namespace test_pem
