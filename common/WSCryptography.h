#pragma once
// Authenticated encryption (AES-256-GCM) of the local TLS certificate and key files, under the
// installation's local-data key.
//
// Written form (version 2): a 16-byte header, "TLF", the version byte 2 and a fresh random 12-byte
// nonce; then the ciphertext (as long as the plaintext) and the 16-byte GCM tag. The header and the
// file's name are authenticated as additional data, so every write of a file (a renewed certificate
// too) has its own nonce, and a file renamed or swapped for another fails to decrypt.
//
// Read form of older files (version 1): the ciphertext and the tag alone, the nonce derived from the
// installation's nonce key and the file's name (HMAC-SHA256, first 12 bytes). decrypt takes either form;
// data that opens in neither is refused.
//
// Failures are logged on "WSCryptography" and give an empty result; nothing throws but out-of-memory.
// No state changes after construction: one object may serve several threads at once.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/FilePath.h"

namespace logger {
class logger;
}
namespace tessarin {
namespace crypto {
struct InstallationKeys;
}
}  // namespace tessarin

class WSCryptography {
 public:
  using bytes_t = std::vector<std::uint8_t>;

  // The installation's local-data key and nonce key (InstallationKeys), read on first use and kept by
  // the object.
  WSCryptography();
  // A given key (32 bytes) and nonce key (16 to 64 bytes).
  WSCryptography(bytes_t key, bytes_t nonceKey);

  static constexpr std::size_t kHeaderLength = 16;

  // `fileName` is the name of the file the data is stored in (such as "cert.pem"). encrypt writes the
  // version-2 form: data.size() + 32 bytes.
  bytes_t encrypt(const bytes_t& data, const std::string& fileName) const;
  bytes_t decrypt(const bytes_t& data, const std::string& fileName) const;
  // Reads the file and decrypts it under its own name.
  bytes_t decryptFile(fileops::FilePath path) const;

 private:
  struct Material;
  bool material(Material& out) const;

  std::shared_ptr<logger::logger> log_;
  bool fromKeyFile_;
  bytes_t key_;
  bytes_t nonceKey_;
  // The cipher library started and, for the installation's keys, the key file read: once, by the first
  // call that succeeds.
  mutable std::once_flag started_;
  mutable std::shared_ptr<const tessarin::crypto::InstallationKeys> installation_;
};
