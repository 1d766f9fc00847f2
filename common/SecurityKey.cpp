/*
 * Decodes hexadecimal text into key bytes and checks lengths against an inclusive range, reporting
 * bad input by exceptions.
 */
#include "common/SecurityKey.h"

#include <cctype>
#include <stdexcept>

namespace tessarin {
namespace crypto {
namespace {

std::uint8_t hexValue(char c) {
  // The cast matters where char is signed: std::tolower is undefined for negative values other
  // than EOF.
  const int lower = std::tolower(static_cast<unsigned char>(c));
  if (lower >= '0' && lower <= '9') return static_cast<std::uint8_t>(lower - '0');
  if (lower >= 'a' && lower <= 'f') return static_cast<std::uint8_t>(lower - 'a' + 10);
  throw std::invalid_argument("Received invalid hex digit");
}

}  // namespace

bytes_t decode_hex(const std::string& text) {
  if (text.size() % 2 != 0) throw std::length_error("Invalid value specified.");
  bytes_t bytes;
  bytes.reserve(text.size() / 2);
  // The even size checked above keeps i + 1 in range. "3f" gives 3 << 4 = 48, then 48 | 15 = 63.
  for (std::size_t i = 0; i < text.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(hexValue(text[i]) << 4 | hexValue(text[i + 1])));
  return bytes;
}

void check_length_range(std::size_t length, std::size_t minimum, std::size_t maximum) {
  if (length < minimum) throw std::length_error("Invalid length. The length is smaller than the minimum value.");
  if (length > maximum) throw std::length_error("Invalid length. The length is exceeds the maximum value.");
}

void security_key::set_hex(const std::string& hex) {
  try {
    // decode_hex returns a complete vector or throws, so a failed call leaves the former key in
    // place.
    bytes_ = decode_hex(hex);
  } catch (const std::exception& e) {
    throw std::invalid_argument(std::string("Error creating encryption key: ") + e.what());
  }
}

}  // namespace crypto
}  // namespace tessarin
