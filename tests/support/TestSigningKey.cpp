/*
 * Holds a freshly made EC key and produces Base64 signatures with it, over bytes in memory or over
 * a file, and offers a separate SHA-256 helper. sign and signFile both use the library's
 * ask-for-size, then-sign pattern with SHA-256, so either signature verifies against the same
 * public key for the same content. Library failures in the key's methods are thrown as
 * std::runtime_error.
 */
#include "tests/support/TestSigningKey.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "common/Base64Codec.h"

// The shared pointer carries EVP_PKEY_free as its deleter, so copies of this object share one key,
// freed with the last of them.
TestSigningKey::TestSigningKey(const char* curve) : key_(EVP_EC_gen(curve), EVP_PKEY_free) {
  if (!key_) throw std::runtime_error(std::string("test signing key: cannot make a key on ") + curve);
}

std::string TestSigningKey::publicKeyPem() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key_.get()) != 1)
    throw std::runtime_error("test signing key: cannot write the public key");
  char* data = nullptr;
  // data points into the BIO's own memory, so the text is copied into the returned string before
  // bio is destroyed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string TestSigningKey::sign(const std::string& bytes) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t size = 0;
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &size, data, bytes.size()) != 1)
    throw std::runtime_error("test signing key: cannot sign");
  // The first call, given no buffer, reports the largest possible size. A DER ECDSA signature
  // varies in length (at most 72 bytes on P-256), so the second call lowers size to the real one,
  // and that count, not the vector's length, goes to the encoder.
  std::vector<unsigned char> signature(size);
  if (EVP_DigestSign(context.get(), signature.data(), &size, data, bytes.size()) != 1)
    throw std::runtime_error("test signing key: cannot sign");
  return Base64Codec().encodeBytes(signature, static_cast<std::int32_t>(size));
}

std::string TestSigningKey::signFile(const std::string& path) const {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("test signing key: cannot read " + path);
  // Piece by piece: a benchmark's installer of hundreds of MiB is never held whole.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1)
    throw std::runtime_error("test signing key: cannot sign");
  std::vector<char> piece(1 << 20);
  // The last, short read fails but still has a gcount, so its bytes are hashed too: 2.5 MiB make
  // two full pieces and a half one, then a read of nothing ends the loop.
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0)
    if (EVP_DigestSignUpdate(context.get(), piece.data(), static_cast<std::size_t>(in.gcount())) != 1)
      throw std::runtime_error("test signing key: cannot sign");
  // End of file also stops the loop; bad() tells a real read error apart from it.
  if (in.bad()) throw std::runtime_error("test signing key: cannot read " + path);
  std::size_t size = 0;
  if (EVP_DigestSignFinal(context.get(), nullptr, &size) != 1) throw std::runtime_error("test signing key: cannot sign");
  std::vector<unsigned char> signature(size);
  if (EVP_DigestSignFinal(context.get(), signature.data(), &size) != 1)
    throw std::runtime_error("test signing key: cannot sign");
  return Base64Codec().encodeBytes(signature, static_cast<std::int32_t>(size));
}

std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  // Room for two digits and the terminating NUL; %02x keeps the leading zero, so byte 10 becomes
  // "0a".
  char two[3];
  for (unsigned i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}
