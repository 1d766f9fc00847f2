/*
 * Converts between text and numbers strictly: the whole string must be valid, with no spaces or
 * plus sign, and the output is written only on success. The four integer parsers share
 * parse_decimal and differ in digit limit, largest value and whether a minus is allowed.
 */
#include "engine/platform/str_number.h"

#include <cstdio>
#include <cstring>

namespace {

// Checks sign and digits; on success value holds the magnitude and negative the sign.
bool parse_decimal(const char* text, bool allow_sign, size_t max_digits, const char* max_text, uint64_t& value,
                   bool& negative) {
  if (text == nullptr) return false;
  negative = false;
  if (allow_sign && *text == '-') {
    negative = true;
    ++text;
  }
  const size_t n = strlen(text);
  // Leading zeros count as digits, so an 11-digit "00000000001" is refused for 32 bits.
  if (n == 0 || n > max_digits) return false;
  for (size_t i = 0; i < n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  // Strings of equal length made of digits sort like their numbers, so the limit is tested before
  // any arithmetic: "2147483648" is above "2147483647" and fails. The sum below therefore cannot
  // overflow.
  if (n == max_digits && strcmp(text, max_text) > 0) return false;
  value = 0;
  for (size_t i = 0; i < n; ++i) value = value * 10 + static_cast<uint64_t>(text[i] - '0');
  return true;
}

}  // namespace

int32_t str_to_int32(const char* text, int32_t* out) {
  uint64_t v;
  bool neg;
  // The limit applies to the magnitude, so the accepted range is -2147483647 to 2147483647 and the
  // negation cannot overflow.
  if (out == nullptr || !parse_decimal(text, true, 10, "2147483647", v, neg)) return -1;
  *out = neg ? -static_cast<int32_t>(v) : static_cast<int32_t>(v);
  return 0;
}

int32_t str_to_int64(const char* text, int64_t* out) {
  uint64_t v;
  bool neg;
  if (out == nullptr || !parse_decimal(text, true, 19, "9223372036854775807", v, neg)) return -1;
  *out = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return 0;
}

int32_t str_to_uint32(const char* text, uint32_t* out) {
  uint64_t v;
  bool neg;
  // With no sign allowed, "-1" fails at the digit check and neg stays false.
  if (out == nullptr || !parse_decimal(text, false, 10, "4294967295", v, neg)) return -1;
  *out = static_cast<uint32_t>(v);
  return 0;
}

int32_t str_to_uint64(const char* text, uint64_t* out) {
  uint64_t v;
  bool neg;
  if (out == nullptr || !parse_decimal(text, false, 20, "18446744073709551615", v, neg)) return -1;
  *out = v;
  return 0;
}

int32_t str_to_double_exp(const char* text, int32_t exponent, double* out) {
  if (text == nullptr || out == nullptr) return -1;
  const size_t n = strlen(text);
  // The longest result fits scaled: 239 characters, the 'e', up to 11 for the exponent and the
  // terminator make 252 of 256 bytes.
  if (n >= 240) return -1;
  // Only an optional minus, digits and one dot pass, which keeps out forms sscanf would take, such
  // as "inf", hexadecimal or an exponent of the text's own.
  size_t i = text[0] == '-' ? 1 : 0;
  int digits = 0;
  int dots = 0;
  for (; i < n; ++i) {
    if (text[i] == '.') {
      if (++dots > 1) return -1;
    } else if (text[i] >= '0' && text[i] <= '9') {
      ++digits;
    } else {
      return -1;
    }
  }
  if (digits == 0) return -1;
  char scaled[256];
  // The exponent is applied as text, so scaling adds no separate rounding step: "12.5" with -1
  // becomes "12.5e-1", read as 1.25.
  snprintf(scaled, sizeof scaled, "%se%d", text, exponent);
  double value;
  if (sscanf(scaled, "%lg", &value) != 1) return -1;
  *out = value;
  return 0;
}

int32_t str_to_hex(const uint8_t* bytes, int32_t count, char* buffer, int32_t size) {
  static const char digits[] = "0123456789abcdef";
  if (count < 0 || buffer == nullptr || (count > 0 && bytes == nullptr)) return -1;
  // Room for the terminator is required: 2 bytes need a size of at least 5. The 64-bit product
  // cannot overflow for large counts.
  if (static_cast<int64_t>(count) * 2 >= size) return -1;
  for (int32_t i = 0; i < count; ++i) {
    // High half first, so the byte 0x0A becomes "0a".
    buffer[2 * i] = digits[bytes[i] >> 4];
    buffer[2 * i + 1] = digits[bytes[i] & 0xF];
  }
  buffer[2 * count] = '\0';
  return 2 * count;
}
