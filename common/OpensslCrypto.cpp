/*
 * Runs AES-256 in counter or CBC mode through an OpenSSL cipher context. The base class finds the
 * cipher and owns the context; set_key_iv stores the key and IV and starts the context, after
 * which update and finalize process data. In counter mode seek moves the IV forward and restarts
 * through the same reinitialize. Library failures become exceptions that carry OpenSSL's error
 * text.
 */
#include "common/OpensslCrypto.h"

#include <stdexcept>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "common/OpensslInstance.h"

namespace tessarin {
namespace crypto {
namespace {

// "<message>:<the library's text for the oldest error of this thread>"; the rest of the queue is dropped.
[[noreturn]] void throwLibraryError(const char* message) {
  char text[256];
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  ERR_clear_error();
  throw std::runtime_error(std::string(message) + ":" + text);
}

// The size error that replaces the length error of a key or IV check.
void checkSize(const char* name, std::size_t actual, std::size_t expected) {
  try {
    check_length_range(actual, expected, expected);
  } catch (const std::length_error&) {
    // For an expected size of 32 the text names 32 Bytes (256 bits).
    throw std::length_error(std::string("Invalid ") + name + " size.  The size should be " + std::to_string(expected) +
                            " Bytes (" + std::to_string(expected * 8) + " bits).");
  }
}

}  // namespace

openssl_crypto::openssl_crypto(const char* cipherName) {
  SSLhelper::openssl_instance::get();
  cipher_ = EVP_get_cipherbyname(cipherName);
  if (!cipher_) throwLibraryError("Failed to initialize cipher");
  context_ = EVP_CIPHER_CTX_new();
  if (!context_) throw std::bad_alloc();
}

openssl_crypto::~openssl_crypto() { EVP_CIPHER_CTX_free(context_); }

// Runs before the base destructor, so the context still exists here and is freed afterwards.
template <typename Key, typename IV, typename Traits> basic_openssl_evp<Key, IV, Traits>::~basic_openssl_evp() {
  EVP_CIPHER_CTX_reset(context_);
}

template <typename Key, typename IV, typename Traits> void basic_openssl_evp<Key, IV, Traits>::initialize() {
  // OpenSSL gets bare pointers without lengths, so reinitialize must check both sizes first.
  if (EVP_CipherInit_ex(context_, cipher_, nullptr, key_.bytes().data(), iv_.data(), Traits::encrypt) != 1)
    throwLibraryError("Failed to initialize cipher");
}

template <typename Key, typename IV, typename Traits> void basic_openssl_evp<Key, IV, Traits>::reinitialize() {
  EVP_CIPHER_CTX_reset(context_);
  processed_ = 0;
  checkSize("key", key_.bytes().size(), 32);
  checkSize("iv", iv_.size(), IV::size);
  initialize();
  if (startSkip_ > 0) {
    // Run the keystream up to the start inside its block.
    std::uint8_t scratch[2 * 16] = {};
    int written = 0;
    // Calls the library directly, not update, so the skipped bytes stay out of processed_.
    // startSkip_ is at most 15 and fits the scratch buffer.
    if (EVP_CipherUpdate(context_, scratch, &written, scratch, static_cast<int>(startSkip_)) != 1)
      throwLibraryError("Failed to update cipher");
  }
}

template <typename Key, typename IV, typename Traits>
void basic_openssl_evp<Key, IV, Traits>::set_key_iv(const bytes_t& key, const bytes_t& iv) {
  // Both checked copies are built before a member changes, so an exception from either leaves the
  // previous key and IV in place.
  const IV checkedIv(iv);
  const Key checkedKey(key);
  key_ = checkedKey;
  iv_ = checkedIv.bytes();
  startSkip_ = 0;
  reinitialize();
}

template <typename Key, typename IV, typename Traits>
int basic_openssl_evp<Key, IV, Traits>::update(std::uint8_t* out, const std::uint8_t* in, int length) {
  int written = 0;
  if (EVP_CipherUpdate(context_, out, &written, in, length) != 1) throwLibraryError("Failed to update cipher");
  processed_ += static_cast<std::uint64_t>(length);
  return written;
}

template <typename Key, typename IV, typename Traits>
int basic_openssl_evp<Key, IV, Traits>::finalize(std::uint8_t* out) {
  int written = 0;
  if (EVP_CipherFinal_ex(context_, out, &written) != 1) throwLibraryError("Failed to finalize cipher");
  return written;
}

// Moves forward from the current position, not from the start of the stream, and returns the given
// offset. With offset 20, processed_ 30 and startSkip_ 5, the target is byte 55: blocks is 1 + 1 +
// 23 / 16 = 3 and the new startSkip_ is 7.
template <typename Key, typename IV, typename Traits>
std::uint64_t basic_openssl_evp<Key, IV, Traits>::seek(std::uint64_t offset) {
  if (!Traits::counter_mode) throw std::logic_error("seek needs a cipher in counter mode");
  // Position from the start of the IV's block, in blocks and bytes; no sum below can overflow.
  const std::uint64_t blocks = offset / 16 + processed_ / 16 + (offset % 16 + processed_ % 16 + startSkip_) / 16;
  IV moved(iv_);
  moved.advance_block_counter(blocks);
  // The moved IV becomes the new origin, which is why reinitialize sets processed_ back to zero.
  iv_ = moved.bytes();
  startSkip_ = static_cast<unsigned>((offset % 16 + processed_ % 16 + startSkip_) % 16);
  reinitialize();
  return offset;
}

// The member templates are defined only in this source file, so each combination used elsewhere
// must be instantiated here to link.
template class basic_openssl_evp<aes_security_key<32>, aes_iv, aes_256_ctr_traits<1>>;
template class basic_openssl_evp<aes_security_key<32>, aes_iv, aes_256_ctr_traits<0>>;
template class basic_openssl_evp<aes_security_key<32>, aes_iv, aes_256_cbc_traits<1>>;
template class basic_openssl_evp<aes_security_key<32>, aes_iv, aes_256_cbc_traits<0>>;

}  // namespace crypto
}  // namespace tessarin
