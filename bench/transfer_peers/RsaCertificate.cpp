/*
 * Builds a key and a certificate signed with that same key, entirely in memory, and returns both
 * as PEM text; nothing touches the disk here.
 */
#include "bench/transfer_peers/RsaCertificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace bench {

namespace {

// Takes ownership of the BIO. The data pointer refers to the BIO's own buffer, so the text is
// copied before the BIO is freed.
std::string drain(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return text;
}

}  // namespace

RsaCertificate makeRsaCertificate() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* certificate = X509_new();
  if (key == nullptr || certificate == nullptr) throw std::runtime_error("RSA certificate");
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  // Valid from one minute ago until 86400 s, one day, from now.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -60);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 60L * 60 * 24);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
  X509_set_pubkey(certificate, key);
  // The signature covers the fields set above, so signing has to come last.
  X509_sign(certificate, key, EVP_sha256());
  RsaCertificate result;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, certificate);
  result.certificatePem = drain(bio);
  bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  result.keyPem = drain(bio);
  X509_free(certificate);
  EVP_PKEY_free(key);
  return result;
}

}  // namespace bench
