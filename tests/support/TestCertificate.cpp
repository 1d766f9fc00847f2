/*
 * Makes an X.509 certificate around a fresh P-256 key and returns both as PEM, with the
 * certificate's DER bytes beside them. The two public functions just choose parameters for
 * makeCertificate, which is declared ahead of them and defined below. There the subject, validity
 * and public key are filled in first, then the issuer name and extensions; signing comes last
 * because the signature covers all of these.
 */
#include "tests/support/TestCertificate.h"

#include <cstdint>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "tests/support/PemObjects.h"

namespace {

using test_pem::CertPtr;
using test_pem::KeyPtr;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  check(test_pem::addExtension(certificate, issuer, nid, value), "extension");
}

TestCertificate makeCertificate(const std::string& commonName, const TestCertificate* issuer,
                                const std::string& subjectAltName, bool isCa, long validSeconds);

}  // namespace

TestCertificate makeTestCertificate(const std::string& commonName, const TestCertificate* issuer,
                                    const std::string& subjectAltName, bool isCa, int validDays) {
  // The leading 60L makes the whole product a long; the default 30 days give 2,592,000 seconds.
  return makeCertificate(commonName, issuer, subjectAltName, isCa, 60L * 60 * 24 * validDays);
}

TestCertificate makeTestCertificateValidFor(const std::string& commonName, long validSeconds) {
  return makeCertificate(commonName, nullptr, "", false, validSeconds);
}

namespace {

TestCertificate makeCertificate(const std::string& commonName, const TestCertificate* issuer,
                                const std::string& subjectAltName, bool isCa, long validSeconds) {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  CertPtr certificate(X509_new());
  // The version field counts from zero, so 2 means X.509 v3, the version that allows the
  // extensions added below.
  X509_set_version(certificate.get(), 2);
  // Random serials: certificates of one issuer made by different processes (a CA kept in a file, the
  // leaves each run signs with it) never share issuer and serial.
  unsigned char serial[8];
  check(RAND_bytes(serial, sizeof(serial)) == 1, "serial");
  // Clearing the top bit keeps the serial below 2^63, and the "| 1" further down makes it odd,
  // hence never zero.
  serial[0] &= 0x7f;
  std::uint64_t number = 0;
  for (unsigned char byte : serial) number = (number << 8) | byte;
  check(ASN1_INTEGER_set_uint64(X509_get_serialNumber(certificate.get()), number | 1) == 1, "serial");
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), validSeconds);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
  X509_set_pubkey(certificate.get(), key.get());

  CertPtr issuerCertificate;
  KeyPtr issuerKey;
  if (issuer) {
    issuerCertificate = test_pem::readCertificate(issuer->certificatePem);
    issuerKey = test_pem::readKey(issuer->keyPem);
    check(issuerCertificate && issuerKey, "issuer");
  }
  // A self-signed certificate is its own signer, so its subject name must already be set when it
  // is copied as the issuer name here.
  X509* signer = issuer ? issuerCertificate.get() : certificate.get();
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer));
  if (isCa) addExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
  if (!subjectAltName.empty()) addExtension(certificate.get(), signer, NID_subject_alt_name, subjectAltName);
  // X509_sign returns the signature's size, or 0 on failure, hence the test for more than zero.
  // Anything changed in the certificate after this line would invalidate the signature.
  check(X509_sign(certificate.get(), issuer ? issuerKey.get() : key.get(), EVP_sha256()) > 0, "sign");

  TestCertificate result;
  result.certificatePem = test_pem::certificatePem(certificate.get());
  check(!result.certificatePem.empty(), "certificate PEM");
  result.keyPem = test_pem::keyPem(key.get());
  check(!result.keyPem.empty(), "key PEM");
  // With a null pointer passed in, i2d_X509 allocates the buffer itself and leaves der at its
  // start; the caller must release it with OPENSSL_free.
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate.get(), &der);
  check(length > 0, "certificate DER");
  result.certificateDer.assign(der, der + length);
  OPENSSL_free(der);
  return result;
}

}  // namespace
