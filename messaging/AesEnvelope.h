#pragma once
// messaging::aes_envelope: the encrypted form of a message's content, as the web page and the user
// process exchange it once a session encrypts. The envelope is one JSON object text of two members,
// written in exactly this form (no line feed):
//
//   {"iv" : "<Base64 of the 16 IV bytes>", "cipherText": "<Base64 of the ciphertext>" }
//
// with AES-256-CBC, PKCS#7 padding, a fresh random IV for every envelope, standard Base64 with "="
// padding and no line breaks. There is no integrity check: the page's protocol has none.
//
// Reading accepts any JSON object with the string members "iv" and "cipherText", in any order and
// spacing, with comments, escapes and other members (a later duplicate wins, as the JSON library
// reads it). An absent member, or one that is not a string, reads as the empty text.
//
// Failures are exceptions, with texts that never show the content or the key:
// - text that is no JSON: std::runtime_error "cannot parse message content for decryption: **msg redacted**";
// - a key of other than 32 bytes, an IV of other than 16: std::length_error "Invalid length. The length
//   is smaller than the minimum value." or "Invalid length. The length is exceeds the maximum value.";
// - a ciphertext that does not decrypt (a wrong key, damaged or empty bytes): std::runtime_error
//   "Failed to finalize cipher:" and the cipher library's text (or "...initialize..." / "...update...");
// - content too long for the cipher library's int lengths: std::length_error.
// All functions are safe to call from any number of threads at once.

#include <string>
#include <string_view>

#include "common/SecurityKey.h"

namespace messaging {
namespace aes_envelope {

// The envelope of `plaintext` under a fresh random IV.
std::string seal(const tessarin::crypto::bytes_t& key, std::string_view plaintext);
// The same under a given IV (16 bytes): for a far side that must reproduce an envelope.
std::string seal(const tessarin::crypto::bytes_t& key, const tessarin::crypto::bytes_t& iv,
                 std::string_view plaintext);

// The plaintext of an envelope.
std::string open(const tessarin::crypto::bytes_t& key, std::string_view envelope);

// The two Base64 member texts of an envelope.
struct members {
  std::string_view iv;
  std::string_view cipherText;
};

// The quick reading of the common shape, without copying: an object (blanks around its tokens
// allowed) whose members are all strings without a backslash, anything after its closing brace
// ignored. True with the members found (absent ones empty); false for any other text, which
// read_json then reads. Where it answers true, read_json gives the same two texts.
bool scan_plain(std::string_view text, members& found);

// The general reading with the JSON library. Throws the "cannot parse" error for text that is no JSON;
// a JSON value that is no object has no members.
void read_json(std::string_view text, std::string& iv, std::string& cipherText);

}  // namespace aes_envelope
}  // namespace messaging
