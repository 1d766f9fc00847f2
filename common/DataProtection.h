#pragma once
// DataProtection: a secret of the installation's user sealed for files at rest, the way the manifest
// token travels in a manifest file, its copies and the manifest queue, so that reading such a file
// tells nothing of the secret, and only the programs of this installation (which share its key file)
// can open it.
//
// Protected form: the Base64 text (standard alphabet, "=" padding, one line) of
//   0x01 | a fresh random 12-byte nonce | the AES-256-GCM ciphertext of the text's bytes | 16-byte tag
// with the version byte 0x01 as additional data. The key is derived from the installation key file's
// local-data key (InstallationKeys::deriveKey with kKeyLabel), so it shares no keystream with the
// key file's other uses. Every call draws its own nonce: equal secrets give unrelated texts.
//
// Guarantees:
// - The empty text protects to the empty text, and the empty text unprotects to the empty text.
// - unprotect gives back exactly what protect sealed under the same key file. Any other text (sealed
//   under another key file, a byte changed, cut short, not Base64, another version) is refused: false,
//   and `clear` is left empty. It is never turned into other bytes.
// - No log line, exception text or result other than unprotect's `clear` holds the clear secret.
// - Failures of the key file (it cannot be read or created) throw std::runtime_error naming the file,
//   from both calls; a failure of the cipher library throws std::runtime_error from protect.
//
// No state changes after the first use: one object may serve several threads at once.

#include <mutex>
#include <string>

#include "common/SecurityKey.h"

namespace tessarin {
namespace crypto {
struct InstallationKeys;
}
}  // namespace tessarin

class DataProtection {
 public:
  static constexpr const char* kKeyLabel = "tessarin data protection v1";
  static constexpr unsigned char kVersion = 0x01;

  // The installation's key file (InstallationKeys::forInstallation), read on first use.
  DataProtection();
  // The keys of a given key file.
  explicit DataProtection(const tessarin::crypto::InstallationKeys& keys);

  std::string protect(const std::string& clear) const;
  bool unprotect(const std::string& protectedText, std::string& clear) const;

 private:
  const tessarin::crypto::bytes_t& key() const;

  const bool fromKeyFile_;
  mutable std::once_flag keyDerived_;
  mutable tessarin::crypto::bytes_t key_;
};
