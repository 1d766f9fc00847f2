// Base64, the local-file form (AES-256-GCM) and the token form ("v2:" + Base64 of AES-256-GCM), each
// against the cipher library doing the same per-message work in the same process:
//   Base64       EVP_EncodeBlock / EVP_DecodeBlock into a string or vector of the result's size
//   local file   a fresh random nonce, a new buffer of header | ciphertext | tag, the header and the file
//                name as additional data, one cipher context reused for every message
//   token        a fresh random nonce, GCM as above with "v2:" as additional data, EVP_EncodeBlock
//                into a "v2:"-prefixed string; and the way back
// The keys are read from a key file in a temporary folder (TESSARIN_KEY_FILE), as a program would.
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTESSARIN_BENCH=ON && cmake --build build-bench
//   build-bench/bench/bench_CryptoBench

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/Base64Peer.h"
#include "bench/PeerRatio.h"
#include "common/Base64Codec.h"
#include "common/InstallationKeys.h"
#include "common/JsonConfigObfuscator.h"
#include "common/WSCryptography.h"

namespace {

using bytes_t = std::vector<std::uint8_t>;

// The size reaches RAND_bytes as an int, so it must not exceed INT_MAX; a failed draw throws
// rather than returning the zero-filled buffer.
bytes_t randomBytes(std::size_t size) {
  bytes_t bytes(size);
  if (RAND_bytes(bytes.data(), static_cast<int>(size)) != 1) throw std::runtime_error("RAND_bytes");
  return bytes;
}

// Nothing here catches the exception, so a failed check ends the run before a ratio is printed for
// a wrong result.
void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// ---- peers ----------------------------------------------------------------------------------------

using bench::peerDecode;
using bench::peerEncode;

// One AES-256-GCM context, set up once and given a key and nonce per message.
class PeerGcm {
 public:
  // Fetching the cipher and binding it without a key happens once here, which keeps the lookup out
  // of the timed calls: seal and open pass a null cipher and set only key, nonce and direction.
  PeerGcm() : context_(EVP_CIPHER_CTX_new()), cipher_(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr)) {
    require(context_ && cipher_ && EVP_CipherInit_ex(context_, cipher_, nullptr, nullptr, nullptr, 1) == 1, "init");
  }
  ~PeerGcm() {
    EVP_CIPHER_CTX_free(context_);
    EVP_CIPHER_free(cipher_);
  }

  // Writes `size` bytes of ciphertext to `out` and a 16-byte tag to `tag`. GCM authenticates aad1
  // and aad2 as one continuous run, so the file form can pass its header and the file name without
  // first joining them in a buffer.
  void seal(const std::uint8_t* key, const std::uint8_t* nonce, const std::uint8_t* aad1, std::size_t aad1Size,
            const std::uint8_t* aad2, std::size_t aad2Size, const std::uint8_t* in, std::size_t size,
            std::uint8_t* out, std::uint8_t* tag) {
    int n = 0;
    require(EVP_CipherInit_ex(context_, nullptr, nullptr, key, nonce, 1) == 1, "init");
    // A null output pointer marks the input as additional data, which GCM takes only before the
    // message itself.
    require(EVP_EncryptUpdate(context_, nullptr, &n, aad1, static_cast<int>(aad1Size)) == 1, "aad");
    if (aad2Size) require(EVP_EncryptUpdate(context_, nullptr, &n, aad2, static_cast<int>(aad2Size)) == 1, "aad");
    require(EVP_EncryptUpdate(context_, out, &n, in, static_cast<int>(size)) == 1, "update");
    // GCM adds no padding, so this writes no bytes, but it completes the tag and therefore has to
    // come before the tag is read.
    require(EVP_EncryptFinal_ex(context_, out + n, &n) == 1, "final");
    require(EVP_CIPHER_CTX_ctrl(context_, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1, "tag");
  }

  // Returns false when the tag does not match; a failure in an earlier step throws. The plaintext
  // is already in `out` by then, so a caller must discard it on false, as the callers here do by
  // throwing through require.
  bool open(const std::uint8_t* key, const std::uint8_t* nonce, const std::uint8_t* aad1, std::size_t aad1Size,
            const std::uint8_t* aad2, std::size_t aad2Size, const std::uint8_t* in, std::size_t size,
            const std::uint8_t* tag, std::uint8_t* out) {
    int n = 0;
    require(EVP_CipherInit_ex(context_, nullptr, nullptr, key, nonce, 0) == 1, "init");
    require(EVP_DecryptUpdate(context_, nullptr, &n, aad1, static_cast<int>(aad1Size)) == 1, "aad");
    if (aad2Size) require(EVP_DecryptUpdate(context_, nullptr, &n, aad2, static_cast<int>(aad2Size)) == 1, "aad");
    require(EVP_DecryptUpdate(context_, out, &n, in, static_cast<int>(size)) == 1, "update");
    // The expected tag has to be set before the final call, which does the comparison. The cast is
    // there because the control call takes a non-const pointer; it only reads the tag.
    require(EVP_CIPHER_CTX_ctrl(context_, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<std::uint8_t*>(tag)) == 1, "tag");
    return EVP_DecryptFinal_ex(context_, out + n, &n) == 1;
  }

 private:
  EVP_CIPHER_CTX* context_;
  EVP_CIPHER* cipher_;
};

// The local-file form written the way WSCryptography writes it.
bytes_t peerSealFile(PeerGcm& gcm, const bytes_t& key, const bytes_t& data, const std::string& fileName) {
  // Layout: 4 fixed bytes, the 12-byte nonce, the ciphertext, the 16-byte tag. A message of 1400
  // bytes becomes 1432.
  bytes_t out(16 + data.size() + 16);
  out[0] = 'T';
  out[1] = 'L';
  out[2] = 'F';
  out[3] = 2;
  require(RAND_bytes(out.data() + 4, 12) == 1, "RAND_bytes");
  // All 16 header bytes are additional data, nonce included, so the header must be complete before
  // this call.
  gcm.seal(key.data(), out.data() + 4, out.data(), 16, reinterpret_cast<const std::uint8_t*>(fileName.data()),
           fileName.size(), data.data(), data.size(), out.data() + 16, out.data() + 16 + data.size());
  return out;
}

// Expects at least 32 bytes, the header and tag together, because the subtraction below is
// unsigned. The four fixed bytes are not compared one by one: they are authenticated with the
// header, so a changed one makes the tag check fail.
bytes_t peerOpenFile(PeerGcm& gcm, const bytes_t& key, const bytes_t& sealed, const std::string& fileName) {
  const std::size_t length = sealed.size() - 32;
  bytes_t out(length);
  require(gcm.open(key.data(), sealed.data() + 4, sealed.data(), 16,
                   reinterpret_cast<const std::uint8_t*>(fileName.data()), fileName.size(), sealed.data() + 16, length,
                   sealed.data() + 16 + length, out.data()),
          "open");
  return out;
}

// Being additional data, the prefix is bound to the token: a value sealed under another prefix
// does not open. The array has no terminating zero, so its size matches the 3 passed with it.
const std::uint8_t kPrefix[] = {'v', '2', ':'};

std::string peerSealToken(PeerGcm& gcm, const bytes_t& key, const std::string& token) {
  // Nonce, ciphertext and tag are laid out in one stack buffer, which leaves the returned string
  // as the only buffer allocated here.
  std::uint8_t sealed[12 + 256 + 16];
  // Must precede seal, which writes as many bytes as the token has into the 256 reserved for it.
  require(token.size() <= 256, "token size");
  require(RAND_bytes(sealed, 12) == 1, "RAND_bytes");
  gcm.seal(key.data(), sealed, kPrefix, 3, nullptr, 0, reinterpret_cast<const std::uint8_t*>(token.data()),
           token.size(), sealed + 12, sealed + 12 + token.size());
  const std::size_t size = 12 + token.size() + 16;
  // For a token of 64 characters, 12 + 64 + 16 = 92 bytes are sealed, giving 4 * 31 = 124
  // characters of Base64 and 127 with the prefix. EVP_EncodeBlock also writes a closing zero,
  // which falls on the string's own terminator.
  std::string out(3 + 4 * ((size + 2) / 3), '\0');
  std::memcpy(&out[0], "v2:", 3);
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[3]), sealed, static_cast<int>(size));
  return out;
}

std::string peerOpenToken(PeerGcm& gcm, const bytes_t& key, const std::string& stored) {
  // 512 characters of Base64 decode to 384 bytes. The longest token peerSealToken accepts needs
  // 380 characters, so it fits.
  std::uint8_t sealed[3 * 512 / 4];
  const std::size_t textSize = stored.size() - 3;
  require(textSize <= 512, "token size");
  const int n = EVP_DecodeBlock(sealed, reinterpret_cast<const unsigned char*>(stored.data() + 3),
                                static_cast<int>(textSize));
  require(n >= 0, "EVP_DecodeBlock");
  // EVP_DecodeBlock counts padding as decoded zero bytes, so these must come off before the tag
  // can be located. For the 64-character token, 124 characters decode to 93 bytes with one '=',
  // and 93 - 1 - 28 leaves 64.
  std::size_t pad = stored.back() == '=' ? (stored[stored.size() - 2] == '=' ? 2 : 1) : 0;
  const std::size_t length = static_cast<std::size_t>(n) - pad - 28;
  std::string token(length, '\0');
  require(gcm.open(key.data(), sealed, kPrefix, 3, nullptr, 0, sealed + 12, length, sealed + 12 + length,
                   reinterpret_cast<std::uint8_t*>(&token[0])),
          "open token");
  return token;
}

}  // namespace

int main(int argc, char** argv) {
  // A word on the command line runs only the groups it names: "base64", "file" or "token".
  const std::string only = argc > 1 ? argv[1] : "";
  // Without an argument each group runs; a word that names no group runs none of them.
  const auto wanted = [&](const char* group) { return only.empty() || only == group; };
  const auto folder = std::filesystem::temp_directory_path() / ("tessarin-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string keyFile = (folder / "installation.keys").string();
  ::setenv("TESSARIN_KEY_FILE", keyFile.c_str(), 1);
  // The environment variable has to be set before this call for the keys to come from the
  // temporary folder.
  const auto keys = tessarin::crypto::InstallationKeys::forInstallation();

  std::printf("ratio = our throughput / the peer's, median of 5 rounds\n");

  // Base64 of 1 MiB.
  if (wanted("base64")) {
    const Base64Codec codec;
    const bytes_t data = randomBytes(1 << 20);
    const std::string text = peerEncode(data.data(), data.size());
    // Both directions are checked against the library before timing, so the ratios compare equal
    // results. 1 MiB leaves one byte over after groups of three, so the text ends in "==" and the
    // padding path is covered too.
    require(codec.encodeBytes(data, static_cast<std::int32_t>(data.size())) == text, "encode differs");
    bytes_t decoded;
    codec.decode(text, decoded);
    require(decoded == data, "decode differs");
    bench::compare(
        "Base64 encode 1 MiB vs EVP_EncodeBlock",
        [&] { bench::keep(codec.encodeBytes(data, static_cast<std::int32_t>(data.size()))); },
        [&] { bench::keep(peerEncode(data.data(), data.size())); }, 50, static_cast<double>(data.size()));
    // The raw size is passed here as well, not the longer text size, so encode and decode rates
    // are in the same unit.
    bench::compare(
        "Base64 decode 1 MiB vs EVP_DecodeBlock",
        [&] {
          bytes_t out;
          codec.decode(text, out);
          bench::keep(out);
        },
        [&] { bench::keep(peerDecode(text)); }, 50, static_cast<double>(data.size()));
  }

  // The local-file form.
  if (wanted("file")) {
    const WSCryptography crypto;
    PeerGcm gcm;
    const std::string fileName = "cert.pem";
    // The short message shows the cost of per-message setup, the long one mainly the speed of the
    // cipher itself.
    for (std::size_t size : {std::size_t(1400), std::size_t(1) << 20}) {
      const bytes_t data = randomBytes(size);
      const bytes_t sealed = crypto.encrypt(data, fileName);
      // Each side opens what the other sealed, which shows that both use the same key, layout and
      // additional data.
      require(peerOpenFile(gcm, keys->localDataKey, sealed, fileName) == data, "peer cannot open ours");
      require(crypto.decrypt(peerSealFile(gcm, keys->localDataKey, data, fileName), fileName) == data,
              "we cannot open the peer's");
      // Keeps the volume per size comparable: 200 * 1 MiB is about 210 MB, 100000 * 1400 bytes is
      // 140 MB.
      const int repeat = size > 100000 ? 200 : 100000;
      const std::string label = size > 100000 ? "1 MiB" : "1400 B";
      bench::compare(
          "local file GCM encrypt " + label, [&] { bench::keep(crypto.encrypt(data, fileName)); },
          [&] { bench::keep(peerSealFile(gcm, keys->localDataKey, data, fileName)); }, repeat,
          static_cast<double>(size));
      bench::compare(
          "local file GCM decrypt " + label, [&] { bench::keep(crypto.decrypt(sealed, fileName)); },
          [&] { bench::keep(peerOpenFile(gcm, keys->localDataKey, sealed, fileName)); }, repeat,
          static_cast<double>(size));
    }
  }

  // The token form, for a token of 64 characters.
  if (wanted("token")) {
    const JsonConfigObfuscator obfuscator;
    PeerGcm gcm;
    const std::string token(64, 'k');
    const std::string stored = obfuscator.encrypt(token);
    // As for files, the exchange in both directions comes before timing, here under the token key.
    require(peerOpenToken(gcm, keys->tokenCheckedKey, stored) == token, "peer cannot open our token");
    require(obfuscator.decrypt(peerSealToken(gcm, keys->tokenCheckedKey, token)) == token,
            "we cannot open the peer's token");
    bench::compare(
        "token encrypt vs EVP GCM + EncodeBlock", [&] { bench::keep(obfuscator.encrypt(token)); },
        [&] { bench::keep(peerSealToken(gcm, keys->tokenCheckedKey, token)); }, 100000);
    bench::compare(
        "token decrypt vs EVP GCM + DecodeBlock", [&] { bench::keep(obfuscator.decrypt(stored)); },
        [&] { bench::keep(peerOpenToken(gcm, keys->tokenCheckedKey, stored)); }, 100000);
  }

  std::filesystem::remove_all(folder);
  return 0;
}
