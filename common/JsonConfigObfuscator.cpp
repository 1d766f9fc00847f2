#include "common/JsonConfigObfuscator.h"

#include "common/CryptoFilter.h"
#include "common/InstallationKeys.h"

using namespace tessarin::crypto;

JsonConfigObfuscator::JsonConfigObfuscator() : fromKeyFile_(true) {}

JsonConfigObfuscator::JsonConfigObfuscator(bytes_t key, bytes_t iv)
    : fromKeyFile_(false), key_(std::move(key)), iv_(std::move(iv)) {}

std::string JsonConfigObfuscator::encrypt(const std::string& text) const {
  if (text.empty()) return std::string();
  return base64_.encode(transform(text, true));
}

std::string JsonConfigObfuscator::decrypt(const std::string& stored) const {
  if (stored.empty()) return std::string();
  return transform(base64_.decodeToString(stored), false);
}

std::string JsonConfigObfuscator::transform(const std::string& input, bool encrypting) const {
  std::shared_ptr<const InstallationKeys> installation;
  if (fromKeyFile_) installation = InstallationKeys::forInstallation();
  const aes_security_key<32> key(fromKeyFile_ ? installation->tokenKey : key_);
  const aes_iv iv(fromKeyFile_ ? installation->tokenIv : iv_);
  const auto cipher = encrypting ? make_crypto_filter<aes_256_ctr_encryptor>(key, iv.bytes())
                                 : make_crypto_filter<aes_256_ctr_decryptor>(key, iv.bytes());

  bytes_t out(input.size() + 64, 0);
  int written = cipher->process(out.data(), reinterpret_cast<const std::uint8_t*>(input.data()),
                                static_cast<int>(input.size()));
  written += cipher->finish(out.data() + written);
  return std::string(out.begin(), out.begin() + written);
}
