// Decryption of stored secrets from arbitrary bytes: configuration tokens (JsonConfigObfuscator), the
// local TLS certificate and key files (WSCryptography) and protected data such as a manifest's token
// (DataProtection), with keys of this target's own.
//
// Properties: decrypting any bytes never crashes; a token that does not pass its check is refused with
// std::runtime_error (the store reads it as missing) and never with any other exception; local data is
// refused by an empty result, never by an exception; what encrypt made decrypts back to
// the original; the local-data form refuses (gives nothing for) bytes it did not make, a changed byte
// of a real ciphertext, and a ciphertext stored under another file name. Protected data: unprotect of
// any text never throws and refuses (false, nothing in clear) any text but the empty one that protect
// did not make; what protect made unprotects back to the original, and with a byte changed it is
// refused.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/Base64Codec.h"
#include "common/DataProtection.h"
#include "common/InstallationKeys.h"
#include "common/JsonConfigObfuscator.h"
#include "common/WSCryptography.h"
#include "fuzz/FuzzSupport.h"

namespace {

std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(seed + 37 * i);
  return bytes;
}

tessarin::crypto::InstallationKeys protectionKeys() {
  tessarin::crypto::InstallationKeys keys;
  keys.localDataKey = filled(32, 5);
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const JsonConfigObfuscator tokens(filled(32, 1), filled(16, 2));
  static const WSCryptography local(filled(32, 3), filled(32, 4));
  static const DataProtection protection(protectionKeys());
  FuzzedDataProvider input(data, size);
  const std::string clear = input.ConsumeRandomLengthString(200);
  const std::string name = input.ConsumeBool() ? "cert.pem" : "key.pem";
  const std::string bytes = input.ConsumeRemainingBytesAsString();

  try {
    (void)tokens.decrypt(bytes);
  } catch (const std::runtime_error&) {
    // Refused: not a token of this installation.
  }
  const std::string stored = tokens.encrypt(clear);
  FUZZ_CHECK(tokens.decrypt(stored) == clear);

  const WSCryptography::bytes_t arbitrary(bytes.begin(), bytes.end());
  FUZZ_CHECK(local.decrypt(arbitrary, name).empty());
  const WSCryptography::bytes_t plain(clear.begin(), clear.end());
  const WSCryptography::bytes_t sealed = local.encrypt(plain, name);
  FUZZ_CHECK(local.decrypt(sealed, name) == plain);
  FUZZ_CHECK(plain.empty() || local.decrypt(sealed, name == "cert.pem" ? "key.pem" : "cert.pem").empty());
  if (!sealed.empty() && !bytes.empty()) {
    WSCryptography::bytes_t changed = sealed;
    changed[static_cast<std::uint8_t>(bytes[0]) % changed.size()] ^= static_cast<std::uint8_t>(bytes.size() | 1);
    FUZZ_CHECK(local.decrypt(changed, name).empty());
  }

  std::string opened = "stale";
  if (protection.unprotect(bytes, opened)) {
    // Only the empty text, or a text that protect made (which random input never is).
    FUZZ_CHECK(bytes.empty() && opened.empty());
  } else {
    FUZZ_CHECK(opened.empty());
  }
  const std::string sealedText = protection.protect(clear);
  FUZZ_CHECK(protection.unprotect(sealedText, opened) && opened == clear);
  if (!sealedText.empty() && !bytes.empty()) {
    std::string changed = Base64Codec().decodeToString(sealedText);
    changed[static_cast<std::uint8_t>(bytes[0]) % changed.size()] ^= static_cast<char>(bytes.size() | 1);
    FUZZ_CHECK(!protection.unprotect(Base64Codec().encode(changed), opened) && opened.empty());
  }
  return 0;
}
