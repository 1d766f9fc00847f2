#pragma once
// Installing a TLS identity given as PEM text into one connection's TLS state (the local servers
// do it during each handshake, see WSListener::configureTlsContext).
//
// Each step answers the cipher library's error code of its failure (never 0 for a failure: a step
// that fails without queuing an error answers a generic "passed invalid argument" code of the TLS
// library), or 0 on success, and leaves the calling thread's error queue empty. Nothing throws.

#include <string>

struct ssl_st;

namespace tls_pem {

// The private key of the text as this side's key.
unsigned long usePrivateKey(ssl_st* connection, const std::string& keyPem);
// The first certificate of the text as this side's, any further ones as its chain.
unsigned long useCertificateChain(ssl_st* connection, const std::string& chainPem);
// Every certificate of the text as a trust anchor of a verification store of the connection's own,
// which then verifies its peer's certificate.
unsigned long addCertificateAuthority(ssl_st* connection, const std::string& authorityPem);
// Whether the key in place is the certificate's: 0, or the error code.
unsigned long checkPrivateKey(ssl_st* connection);

// The library's text of an error code; "success" for 0.
std::string errorText(unsigned long code);

}  // namespace tls_pem
