/*
 * Turns bytes into Base64 text through one shared encoder that receives its alphabet as an
 * argument; the two public functions differ only in the table they pass. Every refusal comes
 * before the first output byte, so a failed call leaves the buffer as it was.
 */
#include "engine/transports/base64.h"

#include <climits>

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int32_t encode(const char* alphabet, const void* data, size_t length, char* output, size_t output_size) {
  if (!output || (!data && length > 0)) return -1;
  // Rounding up by quotient and remainder cannot wrap around for a huge length, which adding 2
  // first could. Seven bytes give 2 + 1 = 3 groups, so 12 characters.
  const size_t groups = length / 3 + (length % 3 != 0);
  // The result is an int32_t: longer texts cannot be counted (and no engine exchange comes near).
  if (groups > (static_cast<size_t>(INT32_MAX) - 1) / 4) return -1;
  const size_t characters = groups * 4;
  if (output_size < characters + 1) return -1;

  const auto* in = static_cast<const unsigned char*>(data);
  char* out = output;
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    const uint32_t triple = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    *out++ = alphabet[(triple >> 18) & 0x3F];
    *out++ = alphabet[(triple >> 12) & 0x3F];
    *out++ = alphabet[(triple >> 6) & 0x3F];
    *out++ = alphabet[triple & 0x3F];
  }
  const size_t rest = length - i;
  if (rest > 0) {
    const uint32_t first = in[i];
    // One or two bytes remain here, and a missing second byte counts as zero bits. The single byte
    // 0x4D gives indexes 19 and 16, so "TQ=="; the two bytes "Ma" give "TWE=".
    const uint32_t second = rest == 2 ? in[i + 1] : 0;
    *out++ = alphabet[first >> 2];
    *out++ = alphabet[((first & 0x03) << 4) | (second >> 4)];
    *out++ = rest == 2 ? alphabet[(second & 0x0F) << 2] : '=';
    *out++ = '=';
  }
  *out = '\0';
  return static_cast<int32_t>(characters);
}

}  // namespace

int32_t base64_encode(const void* data, size_t length, char* output, size_t output_size) {
  return encode(kStandard, data, length, output, output_size);
}

int32_t base64url_encode(const void* data, size_t length, char* output, size_t output_size) {
  return encode(kUrlSafe, data, length, output, output_size);
}
