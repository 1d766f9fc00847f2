#include "common/WSCryptography.h"

#include <fstream>

#include <openssl/evp.h>

#include "common/InstallationKeys.h"
#include "http/OpensslInstance.h"
#include "logging/Logger.h"

namespace {

constexpr int kTagLength = 16;
constexpr int kNonceLength = 12;

struct ContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_CIPHER_CTX, ContextFree>;

// Cipher, nonce length, then key and nonce: the set-up shared by both directions.
bool setUp(EVP_CIPHER_CTX* context, bool encrypting, const std::uint8_t* key, const std::uint8_t* nonce) {
  const int enc = encrypting ? 1 : 0;
  return EVP_CipherInit_ex(context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) == 1 &&
         EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_IVLEN, kNonceLength, nullptr) == 1 &&
         EVP_CipherInit_ex(context, nullptr, nullptr, key, nonce, enc) == 1;
}

}  // namespace

struct WSCryptography::Material {
  bytes_t key;
  std::uint8_t nonce[kNonceLength];
};

WSCryptography::WSCryptography() : log_(logger::get_logger("WSCryptography")), fromKeyFile_(true) {}

WSCryptography::WSCryptography(bytes_t key, bytes_t nonceKey)
    : log_(logger::get_logger("WSCryptography")),
      fromKeyFile_(false),
      key_(std::move(key)),
      nonceKey_(std::move(nonceKey)) {}

bool WSCryptography::material(const std::string& fileName, Material& out) const {
  SSLhelper::openssl_instance::get();
  std::shared_ptr<const tessarin::crypto::InstallationKeys> installation;
  if (fromKeyFile_) {
    try {
      installation = tessarin::crypto::InstallationKeys::forInstallation();
    } catch (const std::exception& e) {
      if (log_->is_enabled(logger::error)) log_->error("Unable to get the local data key: ", e.what());
      return false;
    }
  }
  out.key = fromKeyFile_ ? installation->localDataKey : key_;
  const bytes_t& nonceKey = fromKeyFile_ ? installation->localDataNonceKey : nonceKey_;
  if (out.key.size() != 32 || nonceKey.empty()) {
    if (log_->is_enabled(logger::error)) log_->error("Unable to get the local data key: wrong key length");
    return false;
  }
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  std::size_t digestLength = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, nonceKey.data(), nonceKey.size(),
                 reinterpret_cast<const unsigned char*>(fileName.data()), fileName.size(), digest, sizeof digest,
                 &digestLength) ||
      digestLength < kNonceLength) {
    if (log_->is_enabled(logger::error)) log_->error("Unable to derive the nonce of ", fileName);
    return false;
  }
  std::copy(digest, digest + kNonceLength, out.nonce);
  return true;
}

WSCryptography::bytes_t WSCryptography::encrypt(bytes_t data, const std::string& fileName) const {
  Material material;
  if (!this->material(fileName, material)) return {};
  bytes_t out(data.size() + 1);
  Context context(EVP_CIPHER_CTX_new());
  if (!context || !setUp(context.get(), true, material.key.data(), material.nonce)) return {};
  int written = 0;
  if (EVP_EncryptUpdate(context.get(), out.data(), &written, data.data(), static_cast<int>(data.size())) != 1)
    return {};
  int last = 0;
  if (EVP_EncryptFinal_ex(context.get(), out.data() + written, &last) != 1) {
    if (log_->is_enabled(logger::error)) log_->error("Data encryption failed");
    return {};
  }
  out.resize(static_cast<std::size_t>(written + last));
  std::uint8_t tag[kTagLength];
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG, kTagLength, tag) != 1) {
    if (log_->is_enabled(logger::error)) log_->error("Unable to get encryption tag");
    return {};
  }
  out.insert(out.end(), tag, tag + kTagLength);
  return out;
}

WSCryptography::bytes_t WSCryptography::decrypt(bytes_t data, const std::string& fileName) const {
  // Anything shorter than the tag cannot be an encrypted form.
  if (data.size() < static_cast<std::size_t>(kTagLength)) {
    if (log_->is_enabled(logger::error)) log_->error("Invalid encrypted data");
    return {};
  }
  std::uint8_t tag[kTagLength];
  std::copy(data.end() - kTagLength, data.end(), tag);
  data.resize(data.size() - kTagLength);

  Material material;
  if (!this->material(fileName, material)) return {};
  bytes_t out(data.size() + 1);
  Context context(EVP_CIPHER_CTX_new());
  if (!context || !setUp(context.get(), false, material.key.data(), material.nonce)) return {};
  int written = 0;
  if (EVP_DecryptUpdate(context.get(), out.data(), &written, data.data(), static_cast<int>(data.size())) != 1)
    return {};
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_TAG, kTagLength, tag) != 1) {
    if (log_->is_enabled(logger::error)) log_->error("Unable to set encryption tag");
    return {};
  }
  int last = 0;
  if (EVP_DecryptFinal_ex(context.get(), out.data() + written, &last) != 1) {
    if (log_->is_enabled(logger::error)) log_->error("Invalid encrypted data");
    return {};
  }
  out.resize(static_cast<std::size_t>(written + last));
  return out;
}

WSCryptography::bytes_t WSCryptography::decryptFile(fileops::FilePath path) const {
  std::ifstream in(path.getUtf8String(), std::ios::binary | std::ios::ate);
  if (!in) {
    if (log_->is_enabled(logger::warning)) log_->warning("Unable to open file for read");
    return {};
  }
  const std::streamoff size = in.tellg();
  in.seekg(0);
  bytes_t content(size > 0 ? static_cast<std::size_t>(size) : 0);
  if (!in.read(reinterpret_cast<char*>(content.data()), static_cast<std::streamsize>(content.size()))) {
    if (log_->is_enabled(logger::warning)) log_->warning("Unable to open file for read");
    return {};
  }
  return decrypt(std::move(content), path.getFileName());
}
