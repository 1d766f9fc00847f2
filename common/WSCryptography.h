#pragma once
// Authenticated encryption (AES-256-GCM) of the local TLS certificate and key files. The encrypted form
// is the ciphertext (as long as the plaintext) followed by the 16-byte GCM tag. Each file has its own
// nonce, derived from the installation's nonce key and the file's name (HMAC-SHA256, first 12 bytes),
// so two files never share a keystream and a file renamed or swapped for another fails to decrypt.
// Failures are logged on "WSCryptography" and give an empty result; nothing throws but out-of-memory.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/FilePath.h"

namespace logger {
class logger;
}

class WSCryptography {
 public:
  using bytes_t = std::vector<std::uint8_t>;

  // The installation's local-data key and nonce key (InstallationKeys), read on first use.
  WSCryptography();
  // A given key (32 bytes) and nonce key (16 to 64 bytes).
  WSCryptography(bytes_t key, bytes_t nonceKey);

  // `fileName` is the name of the file the data is stored in (such as "cert.pem").
  bytes_t encrypt(bytes_t data, const std::string& fileName) const;
  bytes_t decrypt(bytes_t data, const std::string& fileName) const;
  // Reads the file and decrypts it under its own name.
  bytes_t decryptFile(fileops::FilePath path) const;

 private:
  struct Material;
  bool material(const std::string& fileName, Material& out) const;

  std::shared_ptr<logger::logger> log_;
  bool fromKeyFile_;
  bytes_t key_;
  bytes_t nonceKey_;
};
