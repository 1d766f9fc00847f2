#pragma once
// EC signing keys for the tests and benchmarks of signed downloads: a fresh key on a named curve, its
// public half as PEM, and the Base64 of an ECDSA / SHA-256 signature in DER form over some bytes.

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/Base64Codec.h"

namespace signing {

// A fresh EC key on `curve` ("P-256", "P-384").
inline std::shared_ptr<EVP_PKEY> makeKey(const char* curve) {
  return std::shared_ptr<EVP_PKEY>(EVP_EC_gen(curve), EVP_PKEY_free);
}

inline std::string publicPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

inline std::string base64(const std::vector<unsigned char>& bytes) {
  return Base64Codec().encodeBytes(bytes, static_cast<std::int32_t>(bytes.size()));
}

// Base64 of the DER ECDSA signature over SHA-256 of `bytes`.
inline std::string sign(EVP_PKEY* key, const std::string& bytes) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key);
  std::size_t size = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  EVP_DigestSign(context, nullptr, &size, data, bytes.size());
  std::vector<unsigned char> signature(size);
  EVP_DigestSign(context, signature.data(), &size, data, bytes.size());
  EVP_MD_CTX_free(context);
  signature.resize(size);
  return base64(signature);
}

}  // namespace signing
