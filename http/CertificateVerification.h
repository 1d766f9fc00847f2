#pragma once
// Whether the HTTP client may talk to a TLS server: the set-up of every TLS client context (protocol
// options, cipher list, a verification callback that requires a trusted chain and a server certificate
// naming the dialled host), the host-name comparison, and the error texts of TLS failures.

#include <string>

struct ssl_ctx_st;         // the cipher library's SSL_CTX
struct x509_st;            // X509
struct x509_store_ctx_st;  // X509_STORE_CTX

namespace SSLhelper {

// The suites of TLS 1.2 and earlier; TLS 1.3 keeps the library's defaults.
extern const char* const cipherList;

// Prepares a new client context: no SSL 3.0, the cipher list, peer verification through
// verifyCertificate for hostName. hostName is kept as the context's application data and must outlive it.
// False when context is missing or the cipher list is refused.
bool setupVerification(ssl_ctx_st* context, const char* hostName);

// The verification callback, once per certificate of the server's chain: 1 accepts, 0 rejects.
int verifyCertificate(int preverifyOk, x509_store_ctx_st* storeContext);

// 0 when the certificate names hostName, -1 otherwise. DNS names of the subject alternative names are
// compared; the common name only when the certificate carries no DNS name at all.
int checkHostName(x509_st* certificate, const char* hostName);

// 0 when hostName matches one certificate name: the first labels through patternMatches, the rest from
// the first dot on equal; letter case never matters. -1 otherwise.
int hostNameMatches(const std::string& hostName, const std::string& pattern);

// 0 when the label matches the pattern ("*", "?", "[set]", "[^set]", "\" escapes), -1 otherwise;
// letter case does not matter.
int patternMatches(const std::string& text, const std::string& pattern);

// prefix + ": " + the library's text for a verification result + " (" + code + ")".
std::string verifyErrorText(const std::string& prefix, long code);

// message + ": " + the library's text of errorCode + "(" + errorCode + ") | ", then " - " + text + "\n" for
// each further error waiting in this thread's error queue (taken off it).
std::string sslErrorText(const std::string& message, unsigned long errorCode);

// Whole days until the end of the validity of the first certificate in pemText (negative once expired).
// Throws std::runtime_error with the failing step.
long certificateDaysLeft(const std::string& pemText);

}  // namespace SSLhelper
