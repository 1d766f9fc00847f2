#pragma once
// Certificates for the engine's TLS tests, made in the test: CAs with EC P-256 keys (fast to make) and
// server certificates with an RSA key (the engine's suites are ECDHE-RSA and RSA), one 2048-bit key
// made once per process and shared, since RSA keys cost 100-500 ms each.
//
// Every certificate carries a subject key identifier and, when issued by another, that issuer's key
// identifier as authority key identifier, so that chains build by key and not by name alone: a
// middle certificate may then carry its issuer's own name as subject (subject equal to issuer, not
// self-signed) and still chain to that issuer.

#include <string>

struct TlsTestCertificate {
  std::string commonName;
  std::string certificatePem;
  std::string keyPem;  // unencrypted PKCS#8
};

struct TlsTestCertificateSpec {
  std::string commonName;
  std::string subjectAltName;  // such as "DNS:localhost"; empty: no extension
  bool ca = false;             // basicConstraints CA:TRUE, keyCertSign
  bool rsaKey = false;         // the shared RSA key instead of a new EC key
};

// Self-signed when issuer is null, else signed by it. Throws std::runtime_error on failure.
TlsTestCertificate makeTlsTestCertificate(const TlsTestCertificateSpec& spec, const TlsTestCertificate* issuer);

// The usual set: a root CA, and a server certificate for DNS:localhost issued by it.
struct TlsTestPki {
  TlsTestCertificate root;
  TlsTestCertificate server;
  static TlsTestPki make(const std::string& serverNames = "DNS:localhost");
};
