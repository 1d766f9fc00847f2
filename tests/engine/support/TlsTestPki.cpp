/*
 * Makes throwaway certificates and keys for TLS tests and returns them as PEM text. Each
 * certificate is built in memory, given its extensions, and signed with its issuer's key, or with
 * its own when there is no issuer. The issuer is read back from its PEM, so a chain is made from
 * the root down. Checked steps that fail throw std::runtime_error.
 */
#include "tests/engine/support/TlsTestPki.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <mutex>
#include <stdexcept>

#include "tests/support/PemObjects.h"

namespace {

using test_pem::CertPtr;
using test_pem::KeyPtr;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("TLS test certificate: ") + what);
}

std::string key_pem(EVP_PKEY* key) {
  std::string pem = test_pem::keyPem(key);
  check(!pem.empty(), "key PEM");
  return pem;
}

KeyPtr read_key(const std::string& pem) {
  KeyPtr key = test_pem::readKey(pem);
  check(key != nullptr, "read key");
  return key;
}

CertPtr read_certificate(const std::string& pem) {
  CertPtr certificate = test_pem::readCertificate(pem);
  check(certificate != nullptr, "read certificate");
  return certificate;
}

// One RSA key per process, made on first use.
const std::string& shared_rsa_key_pem() {
  static std::once_flag once;
  static std::string pem;
  // Generating an RSA key is slow, so callers share one, and call_once makes other threads wait
  // for it. If the generation throws, the next call tries again.
  std::call_once(once, [] {
    KeyPtr key(EVP_RSA_gen(2048));
    check(key != nullptr, "RSA key");
    pem = key_pem(key.get());
  });
  return pem;
}

void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  check(test_pem::addExtension(certificate, issuer, nid, value), "extension");
}

}  // namespace

TlsTestCertificate makeTlsTestCertificate(const TlsTestCertificateSpec& spec, const TlsTestCertificate* issuer) {
  // Certificates that ask for RSA all carry the same key, while each of the others gets a fresh
  // P-256 key.
  KeyPtr key = spec.rsaKey ? read_key(shared_rsa_key_pem()) : KeyPtr(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  CertPtr certificate(X509_new());
  // The stored value 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(certificate.get(), 2);
  static std::mutex serial_lock;
  static long serial = 1000;
  {
    // Serial numbers run 1000, 1001 and so on across threads, so no two certificates of one
    // process share one.
    std::lock_guard<std::mutex> hold(serial_lock);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial++);
  }
  // Starting a minute in the past tolerates small clock differences; the end is 30 days ahead.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 60L * 60 * 24 * 30);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(spec.commonName.c_str()), -1, -1, 0);
  X509_set_pubkey(certificate.get(), key.get());

  CertPtr issuer_certificate = issuer ? read_certificate(issuer->certificatePem) : nullptr;
  KeyPtr issuer_key = issuer ? read_key(issuer->keyPem) : nullptr;
  X509* signer = issuer ? issuer_certificate.get() : certificate.get();
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer));
  // Order matters: the "hash" value is computed from the public key set above, and a self-signed
  // certificate's authority identifier is taken from the subject identifier just added to it.
  add_extension(certificate.get(), signer, NID_subject_key_identifier, "hash");
  add_extension(certificate.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (spec.ca) {
    add_extension(certificate.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(certificate.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  if (!spec.subjectAltName.empty())
    add_extension(certificate.get(), signer, NID_subject_alt_name, spec.subjectAltName);
  // Signing comes last because the signature covers every field and extension; a later change
  // would make it invalid.
  check(X509_sign(certificate.get(), issuer ? issuer_key.get() : key.get(), EVP_sha256()) > 0, "sign");

  TlsTestCertificate result;
  result.commonName = spec.commonName;
  result.certificatePem = test_pem::certificatePem(certificate.get());
  check(!result.certificatePem.empty(), "certificate PEM");
  result.keyPem = key_pem(key.get());
  return result;
}

TlsTestPki TlsTestPki::make(const std::string& serverNames) {
  TlsTestPki pki;
  pki.root = makeTlsTestCertificate({"Engine Test Root CA", "", true, false}, nullptr);
  // The root must be complete by now, as its PEM certificate and key sign this one.
  pki.server = makeTlsTestCertificate({"localhost", serverNames, false, true}, &pki.root);
  return pki;
}
