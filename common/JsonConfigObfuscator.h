#pragma once
// The stored form of configuration tokens: Base64 of the AES-256-CTR ciphertext of the token's bytes,
// under the installation's token key and IV (InstallationKeys). The same token gives the same text in
// every program of the installation. CTR has no check value: a wrong key gives other bytes, not an error.

#include <string>

#include "common/SecurityKey.h"
#include "http/Base64Codec.h"

class JsonConfigObfuscator {
 public:
  // The installation's token key and IV, read from its key file on first use.
  JsonConfigObfuscator();
  // A given key (32 bytes) and IV (16 bytes); their lengths are checked on use.
  JsonConfigObfuscator(tessarin::crypto::bytes_t key, tessarin::crypto::bytes_t iv);
  virtual ~JsonConfigObfuscator() = default;

  // The empty text gives the empty text. Throw std::length_error for a key or IV of the wrong length,
  // std::runtime_error for a cipher failure or an unusable key file.
  virtual std::string encrypt(const std::string& text) const;
  // Text that is not Base64 is decoded as far as it goes; what that yields is decrypted.
  virtual std::string decrypt(const std::string& stored) const;

 private:
  std::string transform(const std::string& input, bool encrypting) const;

  bool fromKeyFile_;
  tessarin::crypto::bytes_t key_;
  tessarin::crypto::bytes_t iv_;
  Base64Codec base64_;
};
