#pragma once
// The key material that every program of one installation shares, kept in one key file:
//   token-key             32 bytes  AES-256-CTR key of the configuration store's tokens
//   token-iv              16 bytes  their initial counter block
//   local-data-key        32 bytes  AES-256-GCM key of the local TLS certificate and key files
//   local-data-nonce-key  32 bytes  the secret each local file's GCM nonce is derived from
// one "name=hex" line each. The file is TESSARIN_KEY_FILE when that variable is set, else
// "installation.keys" in the application's folder of the user's data folder. When it does not exist it is
// created with fresh random values, mode 0600; programs that start at the same time agree on one file.
// A deployment that provisions its own values writes them into the file.
//
// Keys derived from the file's values are computed when the file is read and are never stored.

#include <memory>
#include <string>

#include "common/SecurityKey.h"

namespace tessarin {
namespace crypto {

struct InstallationKeys {
  bytes_t tokenKey;
  bytes_t tokenIv;
  bytes_t localDataKey;
  bytes_t localDataNonceKey;
  // Derived: the AES-256-GCM key of the checked token form, deriveKey(tokenKey, kTokenCheckedKeyLabel).
  bytes_t tokenCheckedKey;

  static constexpr const char* kTokenCheckedKeyLabel = "tessarin token key v2";

  // HMAC-SHA256 of `label` under `secret`: 32 bytes, unrelated to the secret's other uses. Throws
  // std::runtime_error when the cipher library fails.
  static bytes_t deriveKey(const bytes_t& secret, const std::string& label);

  static std::string keyFilePath();

  // The keys of keyFilePath(), read (or created) once per process. Throws std::runtime_error naming the
  // file when it cannot be read, created or parsed; a broken file is never overwritten.
  static std::shared_ptr<const InstallationKeys> forInstallation();

  // Reads the key file at `path`, creating it first when it does not exist.
  static InstallationKeys loadOrCreate(const std::string& path);
};

}  // namespace crypto
}  // namespace tessarin
