#pragma once
// Test certificates with EC P-256 keys (fast to make), built through the cipher library.

#include <string>
#include <vector>

struct TestCertificate {
  std::string certificatePem;
  std::string keyPem;                           // unencrypted PKCS#8
  std::vector<unsigned char> certificateDer;
};

// A certificate whose subject is "/CN=<commonName>", valid from now for `validDays` days. Self-signed when
// `issuer` is null, else signed by it (issuer name and key from it). `subjectAltName` such as
// "IP:127.0.0.1,DNS:localhost" adds that extension; isCa adds basicConstraints CA:TRUE.
TestCertificate makeTestCertificate(const std::string& commonName, const TestCertificate* issuer = nullptr,
                                    const std::string& subjectAltName = "", bool isCa = false, int validDays = 30);
// A self-signed certificate valid from now for `validSeconds` seconds.
TestCertificate makeTestCertificateValidFor(const std::string& commonName, long validSeconds);
