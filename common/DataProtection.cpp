/*
 * Seals a text into one buffer holding version, nonce, ciphertext and tag, and carries that buffer
 * as Base64; opening undoes the steps in reverse and hands out the text only after the tag has
 * matched. Both directions take their key from key(), which derives it on first use or finds it
 * already set by the constructor that was given the keys. The buffer layout and the version byte
 * passed as additional data must stay the same in both, or texts stored earlier no longer open.
 */
#include "common/DataProtection.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "common/AesGcm.h"
#include "common/Base64Codec.h"
#include "common/InstallationKeys.h"

using namespace tessarin::crypto;

namespace {

constexpr std::size_t kHeaderLength = 1 + kGcmNonceLength;
// The bytes added to each secret: 1 + 12 + 16 = 29. A secret of 5 bytes is therefore sealed into
// 34 bytes, which become 48 Base64 characters.
constexpr std::size_t kOverhead = kHeaderLength + kGcmTagLength;

byte_view versionView() {
  // Static because the returned view only points at the byte, which has to outlive this call.
  static const std::uint8_t version = DataProtection::kVersion;
  return {&version, 1};
}

const std::uint8_t* bytesOf(const std::string& text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

}  // namespace

DataProtection::DataProtection() : fromKeyFile_(true) {}

DataProtection::DataProtection(const InstallationKeys& keys)
    : fromKeyFile_(false), key_(InstallationKeys::deriveKey(keys.localDataKey, kKeyLabel)) {}

// Threads that arrive together on first use wait in call_once until one of them has set key_;
// afterwards it is only read, so the returned reference needs no lock.
const bytes_t& DataProtection::key() const {
  // A key file that cannot be read throws out of call_once and leaves it unset: the next call tries again.
  if (fromKeyFile_)
    std::call_once(keyDerived_, [this] {
      key_ = InstallationKeys::deriveKey(InstallationKeys::forInstallation()->localDataKey, kKeyLabel);
    });
  return key_;
}

std::string DataProtection::protect(const std::string& clear) const {
  if (clear.empty()) return std::string();
  const bytes_t& key = this->key();
  std::vector<std::uint8_t> sealed(kOverhead + clear.size());
  sealed[0] = kVersion;
  std::uint8_t* const nonce = sealed.data() + 1;
  std::uint8_t* const cipherText = nonce + kGcmNonceLength;
  if (!random_bytes(nonce, kGcmNonceLength)) throw std::runtime_error("Cannot protect data: the random generator failed");
  if (gcm_seal(key.data(), nonce, versionView(), {bytesOf(clear), clear.size()}, cipherText,
               cipherText + clear.size()) != gcm_result::ok)
    throw std::runtime_error("Cannot protect data: the cipher failed");
  std::string text;
  Base64Codec().appendEncoded(sealed.data(), sealed.size(), text);
  return text;
}

bool DataProtection::unprotect(const std::string& protectedText, std::string& clear) const {
  clear.clear();
  if (protectedText.empty()) return true;
  const bytes_t& key = this->key();
  // Only canonical Base64 is a protected text: protect never wrote anything else.
  std::vector<std::uint8_t> sealed(protectedText.size() / 4 * 3);
  // The decoder writes whole groups of 3 bytes before the padding is taken off, so the buffer has
  // room for the padding too.
  const long decoded = Base64Codec().decodeCanonical(protectedText.data(), protectedText.size(), sealed.data(),
                                                     sealed.size());
  // The length is compared as a signed number so that the decoder's -1 counts as too short. It is
  // tested first because sealed may be empty, and sealed[0] must not be read then.
  if (decoded < static_cast<long>(kOverhead) || sealed[0] != kVersion) return false;
  const std::size_t length = static_cast<std::size_t>(decoded) - kOverhead;
  const std::uint8_t* const nonce = sealed.data() + 1;
  const std::uint8_t* const cipherText = nonce + kGcmNonceLength;
  std::string opened(length, '\0');
  if (gcm_open(key.data(), nonce, versionView(), {cipherText, length}, cipherText + length,
               reinterpret_cast<std::uint8_t*>(&opened[0])) != gcm_result::ok)
    return false;
  // Reached only once the tag has matched, so a refused text leaves the caller's string empty.
  clear.swap(opened);
  return true;
}
