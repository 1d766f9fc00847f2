// The property table's hash, its fixed name lists and the escaping of line breaks.

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "config/SecretProperties.h"
#include "engine/platform/prop_table.h"

namespace {

// Remainders for a CRC-32 with polynomial 0x04C11DB7, high bit first, built at compile time:
// entry[i] is byte i after eight shifts.
struct crc_table {
  uint32_t entry[256];
  constexpr crc_table() : entry() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i << 24;
      for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) != 0 ? (c << 1) ^ 0x04C11DB7u : c << 1;
      entry[i] = c;
    }
  }
};

constexpr crc_table crc;

// copy_one in prop_table.cpp leaves these names out of a copied table.
constexpr const char* copy_excluded[] = {
    "com.tessarin.interactivetransfer.engine.file_crypt_config",
    "com.tessarin.interactivetransfer.engine.servers",
};
static_assert(config::kEnginePropertyPrefix == PROP_ENGINE_PREFIX, "one engine prefix");
constexpr const char* multiline[] = {
    "com.tessarin.interactivetransfer.engine.ca_certificate",
    "com.tessarin.interactivetransfer.engine.url_list",
    "com.tessarin.interactivetransfer.engine.files",
};

// Ignores case and compares at most 128 characters; a null name is in no list.
template <size_t N>
bool listed(const char* const (&names)[N], const char* name) {
  if (name == nullptr) return false;
  for (const char* n : names) {
    if (strncasecmp(name, n, 128) == 0) return true;
  }
  return false;
}

}  // namespace

// Runs the CRC over the text, then over the bytes of its length from the lowest up, and inverts
// the result. Length 300 adds 0x2C and 0x01; length 0 adds nothing, so an empty text gives
// 0xFFFFFFFF.
uint32_t prop_hash_name(const char* text, int32_t length) {
  uint32_t c = 0;
  for (int32_t i = 0; i < length; ++i) {
    c = (c << 8) ^ crc.entry[(c >> 24) ^ static_cast<uint8_t>(text[i])];
  }
  for (auto n = static_cast<uint32_t>(length); n != 0; n >>= 8) {
    c = (c << 8) ^ crc.entry[((c >> 24) ^ n) & 0xFF];
  }
  return ~c;
}

bool prop_is_copy_excluded(const char* name) { return listed(copy_excluded, name); }
bool prop_is_secret(const char* name) { return name != nullptr && config::isSecretName(name); }
bool prop_is_multiline(const char* name) { return listed(multiline, name); }

const char* prop_log_value(const char* name, const char* value) {
  return prop_is_secret(name) ? PROP_MASKED_VALUE : value;
}

// Returns the number of breaks replaced; the caller then frees *out. Without breaks it returns 0
// and *out stays null, so the caller can use its own text.
int32_t str_escape_newlines(const char* text, int64_t max_length, char** out) {
  if (out == nullptr) return -1;
  *out = nullptr;
  if (text == nullptr || max_length <= 0) return 0;
  const size_t n = strnlen(text, static_cast<size_t>(max_length));
  int32_t breaks = 0;
  for (size_t i = 0; i < n; ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    ++breaks;
    if (i + 1 < n && text[i + 1] == '\n') ++i;
  }
  if (breaks == 0) return 0;
  // A break of one or two characters becomes three, so two extra per break suffice. For a, CR, LF,
  // b: n is 4, breaks is 1, 7 bytes are reserved and 6 used.
  char* escaped = static_cast<char*>(malloc(n + 2 * static_cast<size_t>(breaks) + 1));
  if (escaped == nullptr) return -1;
  size_t o = 0;
  // Must pair break characters exactly as the counting loop does, or the text could outgrow its
  // buffer.
  for (size_t i = 0; i < n; ++i) {
    if (text[i] != '\r' && text[i] != '\n') {
      escaped[o++] = text[i];
      continue;
    }
    escaped[o++] = '\\';
    escaped[o++] = '\\';
    escaped[o++] = 'n';
    if (i + 1 < n && text[i + 1] == '\n') ++i;
  }
  escaped[o] = '\0';
  *out = escaped;
  return breaks;
}
