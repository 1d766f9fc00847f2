#pragma once
// The 16-byte initialisation vector (the initial counter block in CTR mode) of AES.

#include <cstdint>
#include <string>

#include "common/SecurityKey.h"

namespace tessarin {
namespace crypto {

class aes_iv {
 public:
  static constexpr std::size_t size = 16;

  aes_iv() = default;
  // Exactly 16 bytes, else the length errors of check_length_range.
  explicit aes_iv(const bytes_t& bytes) { assign(bytes); }
  // Copies 16 bytes, no check.
  explicit aes_iv(const std::uint8_t* raw16) { assign_raw(raw16); }
  // Hexadecimal text, no length check; throws std::invalid_argument "Error creating encryption iv: " + the
  // decoding error.
  explicit aes_iv(const std::string& hex);

  void assign(const bytes_t& bytes);
  void assign_raw(const std::uint8_t* raw16);
  void check_length() const { check_length_range(bytes_.size(), size, size); }
  bytes_t bytes() const { return bytes_; }
  const std::uint8_t* data() const { return bytes_.data(); }

  // Makes the IV 16 bytes of the cipher library's random generator; throws std::runtime_error when it fails.
  void randomize();

  // Bytes 8 to 15 as a big-endian number, and adding to it modulo 2^64 without carry into bytes 0 to 7.
  std::uint64_t counter() const;
  void advance(std::uint64_t n);

  // Adds n to the whole 16 bytes read as a big-endian number, modulo 2^128: the way CTR mode counts blocks.
  void advance_block_counter(std::uint64_t n);

 private:
  bytes_t bytes_;
};

}  // namespace crypto
}  // namespace tessarin
