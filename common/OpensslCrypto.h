#pragma once
// AES-256 cipher objects in CTR and CBC mode over the cipher library's EVP interface. Every failure is
// an exception: std::length_error for key and IV sizes, std::runtime_error "Failed to initialize cipher",
// "Failed to update cipher" or "Failed to finalize cipher" followed by ":" and the library's error text.
// One object serves one thread at a time.

#include <cstdint>
#include <string>

#include "common/AesIv.h"
#include "common/SecurityKey.h"

struct evp_cipher_st;      // the cipher library's EVP_CIPHER
struct evp_cipher_ctx_st;  // the cipher library's EVP_CIPHER_CTX

namespace tessarin {
namespace crypto {

// Selects the cipher and the direction: E = 1 encrypts, E = 0 decrypts.
template <int E> struct aes_256_ctr_traits {
  static constexpr const char* cipher_name = "aes-256-ctr";
  static constexpr int encrypt = E;
  static constexpr bool counter_mode = true;
};
template <int E> struct aes_256_cbc_traits {
  static constexpr const char* cipher_name = "aes-256-cbc";
  static constexpr int encrypt = E;
  static constexpr bool counter_mode = false;
};

class openssl_crypto {
 public:
  // Out needs room for length plus one block (16 bytes). Returns the bytes written.
  virtual int update(std::uint8_t* out, const std::uint8_t* in, int length) = 0;
  // Out needs room for one block. Returns the bytes written.
  virtual int finalize(std::uint8_t* out) = 0;
  virtual ~openssl_crypto();

  openssl_crypto(const openssl_crypto&) = delete;
  openssl_crypto& operator=(const openssl_crypto&) = delete;

 protected:
  // Makes sure the cipher library is started, looks the cipher up and creates the context.
  explicit openssl_crypto(const char* cipherName);

  const evp_cipher_st* cipher_;
  evp_cipher_ctx_st* context_;
};

template <typename Key, typename IV, typename Traits> class basic_openssl_evp : public openssl_crypto {
 public:
  basic_openssl_evp() : openssl_crypto(Traits::cipher_name) {}
  ~basic_openssl_evp() override;

  int update(std::uint8_t* out, const std::uint8_t* in, int length) override;
  int finalize(std::uint8_t* out) override;

  // Take the bytes without checking them; reinitialize checks.
  void set_key_bytes(const bytes_t& key) { key_.security_key::set_bytes(key); }
  void set_iv_bytes(const bytes_t& iv) { iv_ = iv; }

  // Resets the context, checks the key (32 bytes) and the IV (16 bytes), and starts the stream again
  // where it starts: at the IV, or at the position the last seek moved the start to.
  void reinitialize();
  // Key and IV both set anew: the stream starts at the IV.
  void set_key_iv(const bytes_t& key, const bytes_t& iv);

  // CTR mode: moves the stream position `offset` bytes forward from where processing stands, so the next
  // byte gets exactly the keystream byte that sequential processing would give it (full 128-bit counter,
  // position inside a block honoured). The moved position becomes the start that reinitialize returns to.
  // Returns offset. Throws std::logic_error for a block mode, which has no keystream to move in.
  std::uint64_t seek(std::uint64_t offset);

 private:
  void initialize();

  Key key_;
  bytes_t iv_;
  unsigned startSkip_ = 0;       // bytes of the IV's block before the stream's start
  std::uint64_t processed_ = 0;  // bytes processed since the start
};

using aes_256_ctr_encryptor = basic_openssl_evp<aes_security_key<32>, aes_iv, aes_256_ctr_traits<1>>;
using aes_256_ctr_decryptor = basic_openssl_evp<aes_security_key<32>, aes_iv, aes_256_ctr_traits<0>>;
using aes_256_cbc_encryptor = basic_openssl_evp<aes_security_key<32>, aes_iv, aes_256_cbc_traits<1>>;
using aes_256_cbc_decryptor = basic_openssl_evp<aes_security_key<32>, aes_iv, aes_256_cbc_traits<0>>;

extern template class basic_openssl_evp<aes_security_key<32>, aes_iv, aes_256_ctr_traits<1>>;
extern template class basic_openssl_evp<aes_security_key<32>, aes_iv, aes_256_ctr_traits<0>>;
extern template class basic_openssl_evp<aes_security_key<32>, aes_iv, aes_256_cbc_traits<1>>;
extern template class basic_openssl_evp<aes_security_key<32>, aes_iv, aes_256_cbc_traits<0>>;

}  // namespace crypto
}  // namespace tessarin
