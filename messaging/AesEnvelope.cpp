/*
 * Encrypts text into a small JSON envelope and decrypts it again. seal runs the cipher into a
 * scratch buffer and splices the Base64 of IV and ciphertext between fixed text pieces. open first
 * tries scan_plain, which yields views into the envelope, and falls back to read_json, which
 * yields copies; both then share the same decoding and decryption. No state is kept between calls
 * apart from one constant Base64 codec.
 */
#include "messaging/AesEnvelope.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "common/AesIv.h"
#include "common/Base64Codec.h"
#include "common/CryptoFilter.h"

namespace messaging {
namespace aes_envelope {

namespace {

using tessarin::crypto::bytes_t;

// Base64 contains no character that JSON must escape, so the encoded texts can be placed between
// these pieces as they are.
constexpr std::string_view kOpen = "{\"iv\" : \"";
constexpr std::string_view kMiddle = "\", \"cipherText\": \"";
constexpr std::string_view kClose = "\" }";
constexpr const char* kNotJson = "cannot parse message content for decryption: **msg redacted**";
// Room the cipher calls need beyond the input: the final block and a little more.
constexpr std::size_t kCipherSlack = 64;

// The local static is built once, on first use, even when several threads arrive together.
const Base64Codec& codec() {
  static const Base64Codec instance;
  return instance;
}

// The key as the cipher takes it: exactly 32 bytes, else the designed length error.
tessarin::crypto::aes_security_key<32> checkedKey(const bytes_t& key) {
  return tessarin::crypto::aes_security_key<32>(key);
}

// The cipher calls take int lengths. Leaving the slack out of the limit keeps length plus slack
// within int as well.
void checkCipherLength(std::size_t length) {
  if (length > static_cast<std::size_t>(INT_MAX) - kCipherSlack)
    throw std::length_error("message content too long for AES-256-CBC");
}

// Decodes Base64 text; the canonical form straight into `out`, anything else through the streaming
// decoder (which stops at the first character it cannot take).
void decodeInto(std::string_view text, std::string& out, std::size_t slack) {
  // Four characters give at most three bytes, so this is an upper bound that is cut to the real
  // count below. A 24-character IV text first gets 18 bytes, then shrinks to 16.
  out.resize(text.size() / 4 * 3 + slack);
  const long direct = codec().decodeCanonical(text.data(), text.size(), reinterpret_cast<unsigned char*>(&out[0]),
                                              out.size());
  // A negative result means the text is not canonical and the streaming decoder has to read it.
  if (direct >= 0) {
    out.resize(static_cast<std::size_t>(direct) + slack);
    return;
  }
  std::vector<unsigned char> bytes;
  codec().decode(text.data(), text.size(), bytes);
  // Replaces whatever the direct attempt left in the buffer; the slack is then added behind the
  // real bytes, as on the direct path.
  out.assign(bytes.begin(), bytes.end());
  out.resize(bytes.size() + slack);
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void skipBlanks(std::string_view text, std::size_t& at) {
  while (at < text.size() && isBlank(text[at])) ++at;
}

// A string without a backslash at `at`; its text in `value`.
bool plainString(std::string_view text, std::size_t& at, std::string_view& value) {
  if (at >= text.size() || text[at] != '"') return false;
  const std::size_t start = at + 1;
  const void* quote = std::memchr(text.data() + start, '"', text.size() - start);
  if (!quote) return false;
  const auto end = static_cast<std::size_t>(static_cast<const char*>(quote) - text.data());
  // With a backslash before it, the quote found may itself be escaped and not end the string, so
  // the text is left to the JSON library.
  if (std::memchr(text.data() + start, '\\', end - start)) return false;
  value = text.substr(start, end - start);
  at = end + 1;
  return true;
}

}  // namespace

std::string seal(const bytes_t& key, std::string_view plaintext) {
  tessarin::crypto::aes_iv iv;
  iv.randomize();
  return seal(key, iv.bytes(), plaintext);
}

std::string seal(const bytes_t& key, const bytes_t& ivBytes, std::string_view plaintext) {
  // Building the IV and the key object checks both lengths before any encryption starts.
  const tessarin::crypto::aes_iv iv(ivBytes);
  const auto cipherKey = checkedKey(key);
  checkCipherLength(plaintext.size());
  const auto filter = tessarin::crypto::make_crypto_filter<tessarin::crypto::aes_256_cbc_encryptor>(cipherKey, ivBytes);

  // Uninitialised on purpose: every byte used is written by the cipher.
  const std::unique_ptr<std::uint8_t[]> cipher(new std::uint8_t[plaintext.size() + kCipherSlack]);
  // process returns the bytes written so far and finish appends the padded last block behind them.
  // 20 bytes of plaintext become 32 bytes of ciphertext.
  int length = filter->process(cipher.get(), reinterpret_cast<const std::uint8_t*>(plaintext.data()),
                               static_cast<int>(plaintext.size()));
  length += filter->finish(cipher.get() + length);

  std::string envelope;
  // 24 is the Base64 length of the 16 IV bytes. For 32 bytes of ciphertext the other term is (32 +
  // 2) / 3 * 4 = 44.
  envelope.reserve(kOpen.size() + 24 + kMiddle.size() + (static_cast<std::size_t>(length) + 2) / 3 * 4 + kClose.size());
  envelope += kOpen;
  codec().appendEncoded(iv.data(), tessarin::crypto::aes_iv::size, envelope);
  envelope += kMiddle;
  codec().appendEncoded(cipher.get(), static_cast<std::size_t>(length), envelope);
  envelope += kClose;
  return envelope;
}

bool scan_plain(std::string_view text, members& found) {
  members result;
  std::size_t at = 0;
  skipBlanks(text, at);
  if (at >= text.size() || text[at] != '{') return false;
  ++at;
  skipBlanks(text, at);
  // An empty object is accepted only here. After a comma the loop demands another name, so
  // {"a":"b",} is turned down and goes to read_json.
  if (at < text.size() && text[at] == '}') {
    found = result;
    return true;
  }
  for (;;) {
    std::string_view name, value;
    if (!plainString(text, at, name)) return false;
    skipBlanks(text, at);
    if (at >= text.size() || text[at] != ':') return false;
    ++at;
    skipBlanks(text, at);
    if (!plainString(text, at, value)) return false;
    if (name == "iv") result.iv = value;
    if (name == "cipherText") result.cipherText = value;
    skipBlanks(text, at);
    if (at >= text.size()) return false;
    if (text[at] == '}') break;
    if (text[at] != ',') return false;
    ++at;
    skipBlanks(text, at);
  }
  // Written only on success, so a failed scan leaves the caller's members untouched.
  found = result;
  return true;
}

void read_json(std::string_view text, std::string& iv, std::string& cipherText) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  bool parsed = false;
  try {
    parsed = reader->parse(text.data(), text.data() + text.size(), &root, &errors);
  } catch (const Json::Exception&) {
    parsed = false;  // nested deeper than the reader allows
  }
  if (!parsed) throw std::runtime_error(kNotJson);
  auto member = [&root](const char* name) {
    // The object test comes first because find is meant for objects; an array such as [1] thus
    // gives two empty texts.
    const Json::Value* value = root.isObject() ? root.find(name, name + std::char_traits<char>::length(name)) : nullptr;
    return value && value->isString() ? value->asString() : std::string();
  };
  iv = member("iv");
  cipherText = member("cipherText");
}

std::string open(const bytes_t& key, std::string_view envelope) {
  members found;
  // These own the texts that found points into after the fallback, so they must live as long as
  // found is used.
  std::string ivStore, cipherStore;
  if (!scan_plain(envelope, found)) {
    read_json(envelope, ivStore, cipherStore);
    found.iv = ivStore;
    found.cipherText = cipherStore;
  }

  std::string ivBytes;
  // No slack here, since the size of the decoded text has to be exactly the IV length.
  decodeInto(found.iv, ivBytes, 0);
  const auto cipherKey = checkedKey(key);
  const tessarin::crypto::aes_iv iv(bytes_t(ivBytes.begin(), ivBytes.end()));
  // Checked on the Base64 text, which is never shorter than its decoded bytes, so the cast to int
  // below cannot overflow.
  checkCipherLength(found.cipherText.size());

  // The ciphertext is decoded into the buffer that the plaintext then replaces in place.
  std::string plain;
  decodeInto(found.cipherText, plain, kCipherSlack);
  // Taking the slack off again gives the decoded count. 44 characters ending in one "=" decode to
  // 32 bytes, plain holds 96, and the cipher gets 32.
  const int cipherLength = static_cast<int>(plain.size() - kCipherSlack);
  const auto filter = tessarin::crypto::make_crypto_filter<tessarin::crypto::aes_256_cbc_decryptor>(cipherKey, iv.bytes());
  auto* bytes = reinterpret_cast<std::uint8_t*>(&plain[0]);
  int length = filter->process(bytes, bytes, cipherLength);
  length += filter->finish(bytes + length);
  // Cuts off the padding and the slack, leaving only the plaintext.
  plain.resize(static_cast<std::size_t>(length));
  return plain;
}

}  // namespace aes_envelope
}  // namespace messaging
