#pragma once
// The test transfer server's TLS identity: a test CA made when the server starts (EC P-256, fast)
// and a server certificate for DNS:localhost (subject CN=localhost; the server's own host name as a
// second DNS name when it is another) with an RSA-2048 key, signed by that CA. The engine encrypts the logon password with the server certificate's RSA key, so the leaf
// must be RSA; generating one costs up to half a second under the sanitizers, so the RSA key is made
// once per process and shared by every server (each server still signs its own certificate with its
// own CA). The CA's PEM is what a test hands to the engine as its trusted CA.
//
// Server TLS contexts: TLS 1.2 only by default, TLS 1.2 and 1.3 with allowTls13 (for the "high"
// mode); no session tickets either way, so that nothing follows the handshake on the wire (the
// "off" mode switches to plain bytes right after it). Cipher lists are set per connection
// (cipherListFor). The context accepts security level 0 where the NULL suites need it.

#include <optional>
#include <string>

struct ssl_ctx_st;
struct evp_pkey_st;

class ServerCredentials {
 public:
  explicit ServerCredentials(const std::string& hostName = "localhost");
  ~ServerCredentials();
  ServerCredentials(const ServerCredentials&) = delete;
  ServerCredentials& operator=(const ServerCredentials&) = delete;

  const std::string& caCertificatePem() const { return caPem_; }
  const std::string& serverCertificatePem() const { return serverPem_; }
  ssl_ctx_st* context(bool allowTls13) const { return allowTls13 ? context13_ : context12_; }

  // The password the engine encrypted with the server certificate's public key (RSA, PKCS#1 v1.5),
  // or nothing when the bytes do not decrypt.
  std::optional<std::string> decryptPassword(const std::string& encrypted) const;

  // The cipher list for the ITC word of a "connect" or "execute" line: the NULL suites for "none"
  // and "off", the library's default suites for "high".
  static std::string cipherListFor(const std::string& itcWord);

 private:
  std::string caPem_;
  std::string serverPem_;
  evp_pkey_st* key_ = nullptr;
  ssl_ctx_st* context12_ = nullptr;
  ssl_ctx_st* context13_ = nullptr;
};
