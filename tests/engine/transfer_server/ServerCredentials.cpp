/*
 * Builds what a test server needs to identify itself: a fresh CA, a localhost certificate signed
 * by it, and two TLS contexts that differ in their highest protocol version. The RSA key behind
 * the certificate also decrypts the password of the logon, so a client can encrypt with the public
 * key it saw in the handshake. That key is shared by the whole process, and each object holds its
 * own reference to it. The server picks a context and a cipher list for each handshake.
 */
#include "tests/engine/transfer_server/ServerCredentials.h"

#include <memory>
#include <mutex>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "tests/support/TestCertificate.h"

namespace {

// Makes an OpenSSL free function part of the pointer's type, so every early return or exception
// releases the object.
template <typename T, void (*Free)(T*)> struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using KeyContextPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("transfer server credentials: ") + what);
}

// One RSA-2048 key for every server of the process (see the header).
EVP_PKEY* sharedRsaKey() {
  static std::once_flag once;
  static EVP_PKEY* key = nullptr;
  // Servers created at the same time wait here for a single generation. A failure is remembered
  // too: the key stays null and every later call throws.
  std::call_once(once, [] { key = EVP_RSA_gen(2048); });
  check(key != nullptr, "RSA key");
  return key;
}

void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  check(extension != nullptr, "extension");
  // Adds a copy at the end of the list (-1), so the original must still be freed.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

std::string pemOf(X509* certificate) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), certificate) == 1, "certificate PEM");
  char* data = nullptr;
  // `data` points into the BIO's own memory and has no terminating zero, so it is copied by length
  // before the BIO goes away.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

SSL_CTX* makeContext(X509* certificate, EVP_PKEY* key, X509* ca, bool allowTls13) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  check(context != nullptr, "TLS context");
  // Higher security levels refuse the ciphers without encryption that "none" and "off" negotiate.
  SSL_CTX_set_security_level(context, 0);
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(context, allowTls13 ? TLS1_3_VERSION : TLS1_2_VERSION);
  // Without tickets and cache no session can be resumed, so each connection, and each restart on
  // it, makes a full handshake.
  SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(context, 0);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  check(SSL_CTX_use_certificate(context, certificate) == 1 && SSL_CTX_use_PrivateKey(context, key) == 1,
        "server certificate");
  // The context takes over the reference passed to it as a chain certificate; without the extra
  // one the CA would be freed twice, by the context and by the caller's pointer.
  X509_up_ref(ca);
  SSL_CTX_add_extra_chain_cert(context, ca);
  return context;
}

}  // namespace

ServerCredentials::ServerCredentials(const std::string& hostName) {
  const TestCertificate ca = makeTestCertificate("Tessarin Test Transfer CA", nullptr, "", true, 30);
  caPem_ = ca.certificatePem;
  BioPtr caBio(BIO_new_mem_buf(ca.certificatePem.data(), static_cast<int>(ca.certificatePem.size())));
  CertPtr caCertificate(PEM_read_bio_X509(caBio.get(), nullptr, nullptr, nullptr));
  BioPtr caKeyBio(BIO_new_mem_buf(ca.keyPem.data(), static_cast<int>(ca.keyPem.size())));
  KeyPtr caKey(PEM_read_bio_PrivateKey(caKeyBio.get(), nullptr, nullptr, nullptr));
  check(caCertificate && caKey, "CA");

  key_ = sharedRsaKey();
  // Matches the free in the destructor, so the shared key outlives each single server.
  EVP_PKEY_up_ref(key_);
  CertPtr certificate(X509_new());
  // The value 2 stands for X.509 version 3, which is needed for the extension below.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 2);
  // Valid from a minute ago, so a small clock difference does not make the certificate look not
  // yet valid.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 60L * 60 * 24 * 30);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(caCertificate.get()));
  X509_set_pubkey(certificate.get(), key_);
  // "files7.localhost" gives DNS:localhost,DNS:files7.localhost; an empty name or "localhost" adds
  // nothing, which avoids an empty or a double entry.
  const std::string names = "DNS:localhost" + (hostName.empty() || hostName == "localhost" ? "" : ",DNS:" + hostName);
  addExtension(certificate.get(), caCertificate.get(), NID_subject_alt_name, names.c_str());
  // The signature covers all fields, so it has to come after the last change to the certificate.
  check(X509_sign(certificate.get(), caKey.get(), EVP_sha256()) > 0, "sign");
  serverPem_ = pemOf(certificate.get());

  context12_ = makeContext(certificate.get(), key_, caCertificate.get(), false);
  context13_ = makeContext(certificate.get(), key_, caCertificate.get(), true);
}

ServerCredentials::~ServerCredentials() {
  SSL_CTX_free(context12_);
  SSL_CTX_free(context13_);
  EVP_PKEY_free(key_);
}

// Decrypts in two calls: the first, without an output buffer, gives an upper bound for the size
// (256 bytes for the 2048-bit key), and the second sets the real length, to which the text is cut.
std::optional<std::string> ServerCredentials::decryptPassword(const std::string& encrypted) const {
  KeyContextPtr context(EVP_PKEY_CTX_new(key_, nullptr));
  if (!context || EVP_PKEY_decrypt_init(context.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0)
    return std::nullopt;
  const auto* in = reinterpret_cast<const unsigned char*>(encrypted.data());
  std::size_t length = 0;
  if (EVP_PKEY_decrypt(context.get(), nullptr, &length, in, encrypted.size()) <= 0) return std::nullopt;
  std::string clear(length, '\0');
  if (EVP_PKEY_decrypt(context.get(), reinterpret_cast<unsigned char*>(&clear[0]), &length, in, encrypted.size()) <= 0) {
    // OpenSSL keeps errors per thread, and one left over could be taken for a failure of the next
    // TLS call on this connection.
    ERR_clear_error();
    return std::nullopt;
  }
  clear.resize(length);
  return clear;
}

std::string ServerCredentials::cipherListFor(const std::string& itcWord) {
  // eNULL selects ciphers that authenticate but do not encrypt, and the level 0 in the list is
  // needed to permit them. Every word other than "high" gets this list.
  return itcWord == "high" ? "DEFAULT" : "eNULL:@SECLEVEL=0";
}
