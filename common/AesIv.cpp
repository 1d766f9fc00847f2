/*
 * Keeps the sixteen bytes of an AES initialisation vector and counts on them in place. Both ways
 * of counting check the length before touching a byte: advance works on the last eight bytes,
 * advance_block_counter on all sixteen.
 */
#include "common/AesIv.h"

#include <stdexcept>

#include <openssl/rand.h>

namespace tessarin {
namespace crypto {

aes_iv::aes_iv(const std::string& hex) {
  try {
    bytes_ = decode_hex(hex);
  } catch (const std::exception& e) {
    throw std::invalid_argument(std::string("Error creating encryption iv: ") + e.what());
  }
}

void aes_iv::assign(const bytes_t& bytes) {
  bytes_ = bytes;
  check_length();
}

void aes_iv::assign_raw(const std::uint8_t* raw16) { bytes_.assign(raw16, raw16 + size); }

void aes_iv::randomize() {
  bytes_.resize(size);
  if (RAND_bytes(bytes_.data(), static_cast<int>(size)) != 1) throw std::runtime_error("Failed to generate random iv");
}

std::uint64_t aes_iv::counter() const {
  check_length();
  std::uint64_t value = 0;
  for (std::size_t i = 8; i < size; ++i) value = value << 8 | bytes_[i];
  return value;
}

void aes_iv::advance(std::uint64_t n) {
  // counter() also does the length check, so the loop below cannot index past a short vector.
  std::uint64_t value = counter() + n;
  for (std::size_t i = size; i-- > 8;) {
    bytes_[i] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
}

void aes_iv::advance_block_counter(std::uint64_t n) {
  check_length();
  // Byte-wise addition from the last byte, carrying through all sixteen.
  unsigned carry = 0;
  for (std::size_t i = size; i-- > 0;) {
    const unsigned sum = bytes_[i] + static_cast<unsigned>(n & 0xff) + carry;
    bytes_[i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
    n >>= 8;
    // n spans at most eight bytes, so further up only a carry is left: adding 1 to a tail of 00 ff
    // gives 01 00 in two rounds.
    if (n == 0 && carry == 0) break;
  }
}

}  // namespace crypto
}  // namespace tessarin
