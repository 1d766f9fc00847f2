/*
 * Seals and opens file contents with AES-GCM, tying each result to a file name. encrypt and
 * decrypt get their keys from material(), which on first use starts the cipher library and, where
 * needed, loads the installation's keys. encrypt fills one buffer with header, ciphertext and tag;
 * decrypt tries that layout first and then the older one without a header. decryptFile reads a
 * file and hands its content and name to decrypt.
 */
#include "common/WSCryptography.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <openssl/evp.h>

#include "common/AesGcm.h"
#include "common/InstallationKeys.h"
#include "common/OpensslInstance.h"
#include "logging/Logger.h"

using namespace tessarin::crypto;

namespace {

const std::uint8_t kMagic[3] = {'T', 'L', 'F'};
constexpr std::uint8_t kVersion2 = 2;
constexpr std::size_t kHeaderLength = WSCryptography::kHeaderLength;
// 3 + 1 + 12 = 16. The code finds the version byte at sizeof kMagic and the nonce one byte later,
// so a change to one part has to keep this sum.
static_assert(kHeaderLength == sizeof kMagic + 1 + kGcmNonceLength, "header: magic, version, nonce");

// The length test comes first and keeps the reads after it in range. The least accepted is 16 + 16
// = 32 bytes, the form of an empty plaintext. A match is no proof of version 2, since older
// ciphertext may begin with the same bytes.
bool hasVersion2Header(const WSCryptography::bytes_t& data) {
  return data.size() >= kHeaderLength + kGcmTagLength && std::equal(kMagic, kMagic + sizeof kMagic, data.begin()) &&
         data[sizeof kMagic] == kVersion2;
}

// The additional data of the version-2 form: the header, then the file's name.
WSCryptography::bytes_t additionalData(const std::uint8_t* header, const std::string& fileName) {
  // `header` must point to at least kHeaderLength readable bytes. The name starts at the fixed
  // offset 16, so "cert.pem" gives 24 bytes in all.
  WSCryptography::bytes_t aad(kHeaderLength + fileName.size());
  std::copy(header, header + kHeaderLength, aad.begin());
  std::copy(fileName.begin(), fileName.end(), aad.begin() + kHeaderLength);
  return aad;
}

// The version-1 nonce of a file: the first 12 bytes of HMAC-SHA256(nonce key, file name).
bool version1Nonce(const WSCryptography::bytes_t& nonceKey, const std::string& fileName, std::uint8_t* nonce) {
  // The same key and name give the same nonce each time, so decrypt can derive it again without
  // its being stored. encrypt must not use it: GCM needs a new nonce for each message under one
  // key.
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  std::size_t digestLength = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, nonceKey.data(), nonceKey.size(),
                 reinterpret_cast<const unsigned char*>(fileName.data()), fileName.size(), digest, sizeof digest,
                 &digestLength) ||
      digestLength < kGcmNonceLength)
    return false;
  std::copy(digest, digest + kGcmNonceLength, nonce);
  return true;
}

}  // namespace

// The keys of one call: the installation's (held by the object from its first use) or the object's own.
struct WSCryptography::Material {
  // Both pointers are borrowed from the WSCryptography object, so they are valid only while it
  // lives.
  const bytes_t* key = nullptr;
  const bytes_t* nonceKey = nullptr;
};

WSCryptography::WSCryptography() : log_(logger::get_logger("WSCryptography")), fromKeyFile_(true) {}

WSCryptography::WSCryptography(bytes_t key, bytes_t nonceKey)
    : log_(logger::get_logger("WSCryptography")),
      fromKeyFile_(false),
      key_(std::move(key)),
      nonceKey_(std::move(nonceKey)) {}

// Once call_once has returned normally, installation_ is not written again, so threads read it
// without a lock. On false the pointers in `out` may be null or name unusable keys; callers must
// return without using them.
bool WSCryptography::material(Material& out) const {
  try {
    // A failure throws out of call_once and leaves it unset: the next call tries again.
    std::call_once(started_, [this] {
      // Keys given by the caller need the library too, so this step does not depend on
      // fromKeyFile_.
      SSLhelper::openssl_instance::get();
      if (fromKeyFile_) installation_ = InstallationKeys::forInstallation();
    });
  } catch (const std::exception& e) {
    if (log_->is_enabled(logger::error)) log_->error("Unable to get the local data key: ", e.what());
    return false;
  }
  if (fromKeyFile_) {
    out.key = &installation_->localDataKey;
    out.nonceKey = &installation_->localDataNonceKey;
  } else {
    out.key = &key_;
    out.nonceKey = &nonceKey_;
  }
  // gcm_seal and gcm_open receive the key as a bare pointer without a length, so a key of another
  // size has to be stopped here.
  if (out.key->size() != kGcmKeyLength || out.nonceKey->empty()) {
    if (log_->is_enabled(logger::error)) log_->error("Unable to get the local data key: wrong key length");
    return false;
  }
  return true;
}

WSCryptography::bytes_t WSCryptography::encrypt(const bytes_t& data, const std::string& fileName) const {
  Material material;
  if (!this->material(material)) return {};
  // 100 bytes of data give 132: the ciphertext starts at offset 16 and the tag at 116.
  bytes_t out(kHeaderLength + data.size() + kGcmTagLength);
  std::copy(kMagic, kMagic + sizeof kMagic, out.begin());
  out[sizeof kMagic] = kVersion2;
  // The nonce is written straight into the header, so `out` must not be resized while this pointer
  // is in use.
  std::uint8_t* nonce = out.data() + sizeof kMagic + 1;
  if (!random_bytes(nonce, kGcmNonceLength)) {
    if (log_->is_enabled(logger::error)) log_->error("Unable to get a random nonce");
    return {};
  }
  // Built only after the nonce is in place. decrypt takes these bytes from the stored header, so
  // an earlier copy would not match and the data would not open.
  const bytes_t aad = additionalData(out.data(), fileName);
  std::uint8_t* cipherText = out.data() + kHeaderLength;
  switch (gcm_seal(material.key->data(), nonce, {aad.data(), aad.size()}, {data.data(), data.size()}, cipherText,
                   cipherText + data.size())) {
    case gcm_result::ok:
      return out;
    case gcm_result::final_failed:
      if (log_->is_enabled(logger::error)) log_->error("Data encryption failed");
      return {};
    case gcm_result::tag_failed:
      if (log_->is_enabled(logger::error)) log_->error("Unable to get encryption tag");
      return {};
    default:  // set-up and update failures have no line of their own
      return {};
  }
}

// An empty plaintext also decrypts to an empty result, so the return value alone does not tell it
// from a failure.
WSCryptography::bytes_t WSCryptography::decrypt(const bytes_t& data, const std::string& fileName) const {
  // Anything shorter than the tag cannot be an encrypted form.
  if (data.size() < kGcmTagLength) {
    if (log_->is_enabled(logger::error)) log_->error("Invalid encrypted data");
    return {};
  }
  Material material;
  if (!this->material(material)) return {};

  if (hasVersion2Header(data)) {
    // Cannot wrap, as the header check requires 32 bytes; 132 bytes of input leave 100.
    const std::size_t length = data.size() - kHeaderLength - kGcmTagLength;
    const bytes_t aad = additionalData(data.data(), fileName);
    const std::uint8_t* cipherText = data.data() + kHeaderLength;
    bytes_t out(length);
    // A failure here is not logged. Damaged version-2 data goes on to the version-1 attempt, which
    // decides the log line, and this `out` is dropped with whatever was written to it.
    if (gcm_open(material.key->data(), data.data() + sizeof kMagic + 1, {aad.data(), aad.size()},
                 {cipherText, length}, cipherText + length, out.data()) == gcm_result::ok)
      return out;
    // A version-1 file whose ciphertext happens to begin like a header is still read below.
  }

  std::uint8_t nonce[kGcmNonceLength];
  if (!version1Nonce(*material.nonceKey, fileName, nonce)) {
    if (log_->is_enabled(logger::error)) log_->error("Unable to derive the nonce of ", fileName);
    return {};
  }
  // Here the whole input before the tag counts as ciphertext, header-like bytes included: 132
  // bytes leave 116. The length check at the top keeps this from wrapping.
  const std::size_t length = data.size() - kGcmTagLength;
  bytes_t out(length);
  // This form has no additional data. The file's name counts only through the nonce, so a wrong
  // name makes the tag check fail.
  switch (gcm_open(material.key->data(), nonce, {nullptr, 0}, {data.data(), length}, data.data() + length,
                   out.data())) {
    case gcm_result::ok:
      return out;
    case gcm_result::final_failed:
      if (log_->is_enabled(logger::error)) log_->error("Invalid encrypted data");
      return {};
    case gcm_result::tag_failed:
      if (log_->is_enabled(logger::error)) log_->error("Unable to set encryption tag");
      return {};
    default:
      return {};
  }
}

WSCryptography::bytes_t WSCryptography::decryptFile(fileops::FilePath path) const {
  // A folder opens for reading too, with a meaningless size: only a regular file is read.
  std::error_code kind;
  std::ifstream in;
  if (std::filesystem::is_regular_file(path.getUtf8String(), kind))
    in.open(path.getUtf8String(), std::ios::binary | std::ios::ate);
  if (!in) {
    if (log_->is_enabled(logger::warning)) log_->warning("Unable to open file for read");
    return {};
  }
  // The stream was opened at its end, so the position is the size. A failed tellg gives -1, which
  // the test below turns into 0 instead of a huge allocation.
  const std::streamoff size = in.tellg();
  in.seekg(0);
  bytes_t content(size > 0 ? static_cast<std::size_t>(size) : 0);
  // A stream that was never opened carries no fail bit until seekg sets it, so a path that is no
  // regular file is turned away here.
  if (!in.read(reinterpret_cast<char*>(content.data()), static_cast<std::streamsize>(content.size()))) {
    if (log_->is_enabled(logger::warning)) log_->warning("Unable to open file for read");
    return {};
  }
  return decrypt(content, path.getFileName());
}
