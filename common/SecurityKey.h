#pragma once
// Byte-vector keys with hexadecimal input, and the length checks shared by keys and IVs.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tessarin {
namespace crypto {

using bytes_t = std::vector<std::uint8_t>;

// Two hexadecimal digits per byte, high half first, either case. Throws std::length_error
// "Invalid value specified." for an odd count and std::invalid_argument "Received invalid hex digit".
bytes_t decode_hex(const std::string& text);

// Throws std::length_error "Invalid length. The length is smaller than the minimum value." or
// "Invalid length. The length is exceeds the maximum value." when length is outside minimum..maximum.
void check_length_range(std::size_t length, std::size_t minimum, std::size_t maximum);

class security_key {
 public:
  security_key() = default;
  // Throws std::invalid_argument "Error creating encryption key: " + the decoding error.
  explicit security_key(const std::string& hex) { set_hex(hex); }
  explicit security_key(const bytes_t& bytes) : bytes_(bytes) {}
  virtual ~security_key() = default;

  virtual void set_bytes(const bytes_t& bytes) { bytes_ = bytes; }
  // Decodes without a length check.
  virtual void set_hex(const std::string& hex);

  bytes_t bytes() const { return bytes_; }

 protected:
  bytes_t bytes_;
};

// A key of exactly N bytes whenever it is set from bytes.
template <std::size_t N> class aes_security_key : public security_key {
 public:
  aes_security_key() = default;
  explicit aes_security_key(const std::string& hex) : security_key(hex) {}
  explicit aes_security_key(const bytes_t& bytes) { aes_security_key::set_bytes(bytes); }

  void set_bytes(const bytes_t& bytes) override {
    bytes_ = bytes;
    check_length_range(bytes_.size(), N, N);
  }
};

}  // namespace crypto
}  // namespace tessarin
