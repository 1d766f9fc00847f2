#include "common/JsonConfigObfuscator.h"

#include <memory>
#include <stdexcept>

#include "common/AesGcm.h"
#include "common/CryptoFilter.h"
#include "common/InstallationKeys.h"

using namespace tessarin::crypto;

namespace {

const char kCheckedPrefix[] = "v2:";
constexpr std::size_t kCheckedPrefixLength = sizeof kCheckedPrefix - 1;

const char kFailedCheck[] =
    "stored token fails its check (written with another installation key file, or damaged)";

// Sealed tokens up to this size (tokens up to 356 bytes) stay on the stack.
constexpr std::size_t kSmallSealed = 384;

const std::uint8_t* bytesOf(const std::string& text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

byte_view prefixView() { return {reinterpret_cast<const std::uint8_t*>(kCheckedPrefix), kCheckedPrefixLength}; }

}  // namespace

// The keys of one call: the installation's (held by the object from its first use) or the object's own.
struct JsonConfigObfuscator::Keys {
  const bytes_t* tokenKey;
  const bytes_t* tokenIv;
  const bytes_t* checkedKey;
};

JsonConfigObfuscator::JsonConfigObfuscator() : fromKeyFile_(true) {}

JsonConfigObfuscator::JsonConfigObfuscator(bytes_t key, bytes_t iv)
    : fromKeyFile_(false), key_(std::move(key)), iv_(std::move(iv)) {
  // A key of the wrong length is refused on use, with the length error.
  if (key_.size() == kGcmKeyLength)
    checkedKey_ = InstallationKeys::deriveKey(key_, InstallationKeys::kTokenCheckedKeyLabel);
}

JsonConfigObfuscator::Keys JsonConfigObfuscator::keys() const {
  if (!fromKeyFile_) return Keys{&key_, &iv_, &checkedKey_};
  // Every token a program reads or writes passes here: after the first read, one load and no lock.
  const InstallationKeys* read = installationRead_.load(std::memory_order_acquire);
  if (read == nullptr) {
    std::lock_guard<std::mutex> lock(installationMutex_);
    // A failed read throws and leaves the keys unread: the next call reads again.
    if (!installation_) installation_ = InstallationKeys::forInstallation();
    read = installation_.get();
    installationRead_.store(read, std::memory_order_release);
  }
  return Keys{&read->tokenKey, &read->tokenIv, &read->tokenCheckedKey};
}

bool JsonConfigObfuscator::isCheckedForm(const std::string& stored) {
  return stored.compare(0, kCheckedPrefixLength, kCheckedPrefix) == 0;
}

bool JsonConfigObfuscator::isPlausibleToken(const std::string& token) {
  if (token.empty()) return false;
  for (unsigned char c : token)
    if (c < 33 || c > 126) return false;
  return true;
}

std::string JsonConfigObfuscator::encrypt(const std::string& text) const {
  if (text.empty()) return std::string();
  const Keys keys = this->keys();
  check_length_range(keys.tokenKey->size(), kGcmKeyLength, kGcmKeyLength);

  // nonce | ciphertext | tag, on the stack for a token of a usual length
  const std::size_t sealedSize = kGcmNonceLength + text.size() + kGcmTagLength;
  std::uint8_t small[kSmallSealed];
  bytes_t large(sealedSize > kSmallSealed ? sealedSize : 0);
  std::uint8_t* const sealed = sealedSize > kSmallSealed ? large.data() : small;
  std::uint8_t* nonce = sealed;
  std::uint8_t* cipherText = nonce + kGcmNonceLength;
  if (!random_bytes(nonce, kGcmNonceLength)) throw std::runtime_error("Cannot encrypt a token: the random generator failed");
  if (gcm_seal(keys.checkedKey->data(), nonce, prefixView(), {bytesOf(text), text.size()}, cipherText,
               cipherText + text.size()) != gcm_result::ok)
    throw std::runtime_error("Cannot encrypt a token: the cipher failed");
  std::string stored;
  stored.reserve(kCheckedPrefixLength + (sealedSize + 2) / 3 * 4);
  stored += kCheckedPrefix;
  base64_.appendEncoded(sealed, sealedSize, stored);
  return stored;
}

std::string JsonConfigObfuscator::decrypt(const std::string& stored) const {
  if (stored.empty()) return std::string();
  const Keys keys = this->keys();
  return isCheckedForm(stored) ? openCheckedForm(stored, keys) : openDesignedForm(stored, keys);
}

std::string JsonConfigObfuscator::openCheckedForm(const std::string& stored, const Keys& keys) const {
  check_length_range(keys.tokenKey->size(), kGcmKeyLength, kGcmKeyLength);
  // Decoded on the stack when the text is canonical and of a usual length, else by the codec's rules.
  const char* const text = stored.data() + kCheckedPrefixLength;
  const std::size_t textSize = stored.size() - kCheckedPrefixLength;
  std::uint8_t small[kSmallSealed];
  bytes_t large;
  const long decoded = base64_.decodeCanonical(text, textSize, small, sizeof small);
  if (decoded < 0) base64_.decode(text, textSize, large);
  const std::uint8_t* const sealed = decoded >= 0 ? small : large.data();
  const std::size_t sealedSize = decoded >= 0 ? static_cast<std::size_t>(decoded) : large.size();
  if (sealedSize < kGcmNonceLength + kGcmTagLength) throw std::runtime_error(kFailedCheck);
  const std::size_t length = sealedSize - kGcmNonceLength - kGcmTagLength;
  const std::uint8_t* nonce = sealed;
  const std::uint8_t* cipherText = nonce + kGcmNonceLength;
  std::string token(length, '\0');
  const gcm_result opened = gcm_open(keys.checkedKey->data(), nonce, prefixView(), {cipherText, length},
                                     cipherText + length, reinterpret_cast<std::uint8_t*>(&token[0]));
  if (opened == gcm_result::final_failed) throw std::runtime_error(kFailedCheck);
  if (opened != gcm_result::ok) throw std::runtime_error("Cannot decrypt a token: the cipher failed");
  return token;
}

std::string JsonConfigObfuscator::openDesignedForm(const std::string& stored, const Keys& keys) const {
  const aes_security_key<32> key(*keys.tokenKey);
  const aes_iv iv(*keys.tokenIv);
  const std::string cipherText = base64_.decodeToString(stored);
  // The writer only ever wrote canonical Base64: any other text is not a stored token.
  if (cipherText.empty() || base64_.encode(cipherText) != stored) throw std::runtime_error(kFailedCheck);

  const auto cipher = make_crypto_filter<aes_256_ctr_decryptor>(key, iv.bytes());
  bytes_t out(cipherText.size() + 64, 0);
  int written = cipher->process(out.data(), bytesOf(cipherText), static_cast<int>(cipherText.size()));
  written += cipher->finish(out.data() + written);
  std::string token(out.begin(), out.begin() + written);
  if (!isPlausibleToken(token)) throw std::runtime_error(kFailedCheck);
  return token;
}
