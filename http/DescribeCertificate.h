#pragma once
// The one-line log description of a certificate, written on the logger "SSLhelper".

#include <string>

struct x509_st;  // the cipher library's X509

namespace SSLhelper {

// Writes prefix + " Subject: '<subject>', Issuer: '<issuer>'" (or " Subject and Issuer: '<name>'" when
// both are equal), followed by ", Fingerprint: '<sha-256 hex>'" when withFingerprint is set. At trace
// level when atTrace is set, else at debug level; nothing when that level is off. The certificate stays
// the caller's.
void describeCertificate(const std::string& prefix, x509_st* certificate, bool atTrace, bool withFingerprint);

}  // namespace SSLhelper
