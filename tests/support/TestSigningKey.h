#pragma once
// A signing key of a test's own for update installers: an EC key pair made fresh (P-256 by default,
// the only curve the update signature check accepts; another curve for refusal cases), whose public
// half a test hands to the programs as the "update-signing-key" setting. Signatures are the form the
// check reads: Base64 of the DER ECDSA signature over the SHA-256 of the bytes.

#include <memory>
#include <string>

struct evp_pkey_st;

class TestSigningKey {
 public:
  // Throws std::runtime_error when the cipher library cannot make the key.
  explicit TestSigningKey(const char* curve = "P-256");

  // The public key as PEM text ("-----BEGIN PUBLIC KEY-----").
  std::string publicKeyPem() const;
  // The signature of `bytes`.
  std::string sign(const std::string& bytes) const;
  // The signature of the file's bytes; throws std::runtime_error when it cannot be read.
  std::string signFile(const std::string& path) const;

 private:
  std::shared_ptr<evp_pkey_st> key_;
};

// The SHA-256 of `bytes` as 64 lowercase hexadecimal digits, the form an update record publishes.
std::string sha256Hex(const std::string& bytes);
