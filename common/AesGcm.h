#pragma once
// AES-256-GCM in one call each way, for the small records this system seals at rest (configuration
// tokens, the local certificate and key files).
//
// The cipher is fetched from the cipher library once per process and kept; each thread keeps one cipher
// context of its own from call to call (freed when the thread ends; a call that fails drops it), so any
// number of threads may seal and open at once. Between calls the thread's context holds the last key's
// schedule, as the key itself stays in the caller's memory. Nothing here throws (out-of-memory
// apart) or logs: the result names the step that failed, so each caller words its own lines.
// Keys are 32 bytes, nonces 12 bytes (the GCM default), tags 16 bytes.

#include <cstddef>
#include <cstdint>

namespace tessarin {
namespace crypto {

constexpr std::size_t kGcmKeyLength = 32;
constexpr std::size_t kGcmNonceLength = 12;
constexpr std::size_t kGcmTagLength = 16;

enum class gcm_result {
  ok,
  setup_failed,   // context, cipher, key or nonce refused (or a length beyond the library's int)
  update_failed,  // the library refused the data or the additional data
  final_failed,   // sealing: the last step failed; opening: the tag does not match (wrong key, damage)
  tag_failed,     // the tag could not be taken out (sealing) or given in (opening)
};

// A byte range that is only read.
struct byte_view {
  const std::uint8_t* data;
  std::size_t size;
};

// Encrypts `plain` into `out` (room for plain.size bytes; it may be plain.data) with `aad` authenticated
// alongside, and writes the 16-byte tag.
gcm_result gcm_seal(const std::uint8_t* key, const std::uint8_t* nonce, byte_view aad, byte_view plain,
                    std::uint8_t* out, std::uint8_t* tag);

// Decrypts `sealed` (without its tag) into `out` (room for sealed.size bytes) and checks `tag` over it
// and `aad`. On any result but ok, `out` holds nothing the caller may use.
gcm_result gcm_open(const std::uint8_t* key, const std::uint8_t* nonce, byte_view aad, byte_view sealed,
                    const std::uint8_t* tag, std::uint8_t* out);

// Fills `size` bytes from the cipher library's random generator; false when it fails.
bool random_bytes(std::uint8_t* out, std::size_t size);

}  // namespace crypto
}  // namespace tessarin
