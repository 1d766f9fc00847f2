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
//
// Digest does the same for bytes that arrive piece by piece (a download, as it is written), so that
// they need not be read again: it gives their SHA-256 and checks a signature over them.

#include <cstddef>
#include <functional>
#include <memory>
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

// The SHA-256 of the bytes handed to update, and the signature check over them.
class Digest {
 public:
  Digest();
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  // Adds the next bytes; ignored once the digest has been read.
  void update(const void* data, std::size_t size);
  // The SHA-256 of the bytes so far as 64 lowercase hexadecimal digits; ends the digest.
  std::string hex();
  // True only when `signatureBase64` verifies over the bytes with `publicKeyPem`; ends the digest.
  bool verifies(const std::string& signatureBase64, const std::string& publicKeyPem);

 private:
  bool finish();
  struct State;
  std::unique_ptr<State> state_;
};

// True only when `signatureBase64` verifies over the bytes of the file at `path` with `publicKeyPem`.
bool verifyFile(const std::string& path, const std::string& signatureBase64, const std::string& publicKeyPem);

// The key compiled into this build (the build setting TESSARIN_UPDATE_SIGNING_KEY_FILE); empty when
// the build names none.
std::string compiledInKey();

// The key that update installers are checked with: the setting "update-signing-key", else the key
// compiled in; empty when neither names one (then nothing verifies).
std::string signingKey(const IJsonConfig& config);

}  // namespace UpdateSignature
