#pragma once
// UpdateSignature: checks that a file was signed by the holder of the update signing key: an ECDSA
// signature on the P-256 curve over the SHA-256 of the file's bytes, the signature in DER form and
// Base64 text, the key a PEM public key. The file is read in blocks, so memory stays small whatever
// its size. Nothing here throws; any fault (no key, a key that does not parse or is not P-256, a
// signature that does not decode, a file that cannot be read, a mismatch) answers false.
//
// The signature text is canonical Base64 ("=" only as padding at the end, unused bits zero); blanks
// and line breaks anywhere in it are passed over, so a signature wrapped over lines (as Base64 tools
// write it) reads the same. Any other character, or text left over after the padding, refuses it.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

class IJsonConfig;

namespace UpdateSignature {

// The longest DER form of a P-256 ECDSA signature, and of its Base64 text.
constexpr std::size_t kMaxSignatureBytes = 72;
constexpr std::size_t kMaxSignatureText = 96;

// The signature's bytes; empty when the text is not canonical Base64 of at most kMaxSignatureBytes
// bytes (blanks and line breaks apart).
std::vector<unsigned char> decodeSignature(const std::string& text);

// The bytes of a file: hands each block, in order, to the sink (which answers false to stop) and
// answers true only when every byte was read and handed over.
using ByteSource = std::function<bool(const std::function<bool(const unsigned char*, std::size_t)>& sink)>;

// The bytes of the regular file at `path`, read in blocks.
ByteSource fileBytes(const std::string& path);

// True only when `signatureBase64` verifies over `bytes` with `publicKeyPem`.
bool verify(const ByteSource& bytes, const std::string& signatureBase64, const std::string& publicKeyPem);

// True only when `signatureBase64` verifies over the bytes of the file at `path` with `publicKeyPem`.
bool verifyFile(const std::string& path, const std::string& signatureBase64, const std::string& publicKeyPem);

// The key compiled into this build (the build setting TESSARIN_UPDATE_SIGNING_KEY_FILE); empty when
// the build names none.
std::string compiledInKey();

// The key that update installers are checked with: the setting "update-signing-key", else the key
// compiled in; empty when neither names one (then nothing verifies).
std::string signingKey(const IJsonConfig& config);

}  // namespace UpdateSignature
