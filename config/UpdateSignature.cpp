#include "config/UpdateSignature.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "common/Base64Codec.h"
#include "config/IJsonConfig.h"
#include "config/UpdateSigningKey.h"
#include "platform/OpenRegularFile.h"

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct KeyContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// The key, only when it is an EC key on P-256.
std::unique_ptr<EVP_PKEY, KeyFree> readP256Key(const std::string& pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_EC) return nullptr;
  char curve[64] = {0};
  std::size_t length = 0;
  if (EVP_PKEY_get_utf8_string_param(key.get(), "group", curve, sizeof curve, &length) != 1) return nullptr;
  if (std::string(curve, length) != SN_X9_62_prime256v1) return nullptr;
  return key;
}

}  // namespace

namespace UpdateSignature {

std::vector<unsigned char> decodeSignature(const std::string& text) {
  std::string compact;
  compact.reserve(text.size());
  for (const char c : text)
    if (c != ' ' && (c < '\t' || c > '\r')) compact += c;
  if (compact.size() > kMaxSignatureText) return {};
  std::vector<unsigned char> bytes(kMaxSignatureBytes);
  const long length = Base64Codec().decodeCanonical(compact.data(), compact.size(), bytes.data(), bytes.size());
  if (length <= 0) return {};
  bytes.resize(static_cast<std::size_t>(length));
  // Unused low bits of the last group must be zero: one signature, one text.
  if (Base64Codec().encodeBytes(bytes, static_cast<std::int32_t>(length)) != compact) return {};
  return bytes;
}

ByteSource fileBytes(const std::string& path) {
  return [path](const std::function<bool(const unsigned char*, std::size_t)>& sink) {
    std::unique_ptr<std::FILE, FileClose> file(platform::openRegularFileForReading(path));
    if (!file) return false;
    std::vector<unsigned char> block(1 << 16);
    for (;;) {
      const std::size_t read = std::fread(block.data(), 1, block.size(), file.get());
      if (read > 0 && !sink(block.data(), read)) return false;
      if (read < block.size()) break;
    }
    return !std::ferror(file.get());
  };
}

bool verify(const ByteSource& bytes, const std::string& signatureBase64, const std::string& publicKeyPem) {
  if (publicKeyPem.empty() || signatureBase64.empty() || !bytes) return false;
  Digest digest;
  const bool read = bytes([&](const unsigned char* block, std::size_t size) {
    digest.update(block, size);
    return true;
  });
  return read && digest.verifies(signatureBase64, publicKeyPem);
}

struct Digest::State {
  std::unique_ptr<EVP_MD_CTX, ContextFree> context{EVP_MD_CTX_new()};
  bool failed = false, finished = false;
  unsigned char value[EVP_MAX_MD_SIZE] = {0};
  unsigned int size = 0;
};

Digest::Digest() : state_(std::make_unique<State>()) {
  state_->failed = !state_->context || EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr) != 1;
}

Digest::~Digest() = default;

void Digest::update(const void* data, std::size_t size) {
  if (state_->failed || state_->finished || size == 0) return;
  state_->failed = EVP_DigestUpdate(state_->context.get(), data, size) != 1;
}

bool Digest::finish() {
  if (!state_->finished && !state_->failed)
    state_->failed = EVP_DigestFinal_ex(state_->context.get(), state_->value, &state_->size) != 1;
  state_->finished = true;
  return !state_->failed;
}

std::string Digest::hex() {
  if (!finish()) return std::string();
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < state_->size; ++i) {
    text += digits[state_->value[i] >> 4];
    text += digits[state_->value[i] & 15];
  }
  return text;
}

bool Digest::verifies(const std::string& signatureBase64, const std::string& publicKeyPem) {
  if (!finish() || publicKeyPem.empty() || signatureBase64.empty()) return false;
  const auto key = readP256Key(publicKeyPem);
  if (!key) return false;
  const std::vector<unsigned char> signature = decodeSignature(signatureBase64);
  if (signature.empty()) return false;
  // ECDSA signs the digest: checking it over the digest is the check over the bytes.
  std::unique_ptr<EVP_PKEY_CTX, KeyContextFree> context(EVP_PKEY_CTX_new(key.get(), nullptr));
  return context && EVP_PKEY_verify_init(context.get()) == 1 &&
         EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) == 1 &&
         EVP_PKEY_verify(context.get(), signature.data(), signature.size(), state_->value, state_->size) == 1;
}

bool verifyFile(const std::string& path, const std::string& signatureBase64, const std::string& publicKeyPem) {
  return verify(fileBytes(path), signatureBase64, publicKeyPem);
}

std::string compiledInKey() { return kUpdateSigningKeyPem; }

std::string signingKey(const IJsonConfig& config) {
  std::string key = config.getUpdateSigningKey();
  return key.empty() ? compiledInKey() : key;
}

}  // namespace UpdateSignature
