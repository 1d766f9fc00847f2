#pragma once
// The stored form of configuration tokens, under the installation's token key (InstallationKeys).
//
// Written form (the checked form): "v2:" followed by the Base64 text of a fresh random 12-byte nonce,
// the AES-256-GCM ciphertext of the token's bytes and the 16-byte tag, with "v2:" as additional data.
// The GCM key is derived from the token key (InstallationKeys::tokenCheckedKey), so the two forms
// never share a keystream. Every token gets its own nonce: equal tokens, or tokens with equal beginnings,
// give unrelated texts, and a token read with another key file fails its check instead of turning into
// other bytes.
//
// Read form of older files (the designed form): the Base64 text of the AES-256-CTR ciphertext under the
// token key and the token IV. It carries no check, so it is taken only when it is canonical Base64 and
// decrypts to a plausible token (isPlausibleToken); anything else is refused like a failed check. The
// configuration store rewrites designed-form tokens in the checked form when it next saves.
//
// No state changes after construction: one obfuscator may serve several threads at once. No error
// text ever holds a token or its clear bytes.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "common/Base64Codec.h"
#include "common/SecurityKey.h"

namespace tessarin {
namespace crypto {
struct InstallationKeys;
}
}  // namespace tessarin

class JsonConfigObfuscator {
 public:
  // The installation's token key and IV, read from its key file on first use and kept by the object.
  JsonConfigObfuscator();
  // A given key (32 bytes) and IV (16 bytes); their lengths are checked on use.
  JsonConfigObfuscator(tessarin::crypto::bytes_t key, tessarin::crypto::bytes_t iv);
  virtual ~JsonConfigObfuscator() = default;

  // The checked form of text; the empty text gives the empty text. Throws std::length_error for a key of
  // the wrong length, std::runtime_error for a cipher failure or an unusable key file.
  virtual std::string encrypt(const std::string& text) const;
  // The token of either stored form; the empty text gives the empty text. Throws std::runtime_error
  // "stored token fails its check..." when the text does not pass as a token of this installation,
  // and the errors of encrypt for unusable keys (std::length_error also for an IV of the wrong length).
  virtual std::string decrypt(const std::string& stored) const;

  // True when `stored` is in the checked form, so it needs no rewriting.
  static bool isCheckedForm(const std::string& stored);
  // The rule a designed-form token must meet: at least one byte, every byte visible ASCII (33 to 126),
  // as the portal's tokens are. Random bytes from a wrong key pass it with a chance of 0.37 per byte.
  static bool isPlausibleToken(const std::string& token);

 private:
  struct Keys;
  Keys keys() const;
  std::string openCheckedForm(const std::string& stored, const Keys& keys) const;
  std::string openDesignedForm(const std::string& stored, const Keys& keys) const;

  bool fromKeyFile_;
  tessarin::crypto::bytes_t key_;
  tessarin::crypto::bytes_t iv_;
  tessarin::crypto::bytes_t checkedKey_;
  // The installation's keys, read by the first call that needs them (under the mutex; a failed read
  // leaves them unread for the next call), then seen through the pointer without a lock.
  mutable std::mutex installationMutex_;
  mutable std::shared_ptr<const tessarin::crypto::InstallationKeys> installation_;
  mutable std::atomic<const tessarin::crypto::InstallationKeys*> installationRead_{nullptr};
  Base64Codec base64_;
};
