#include "common/Base64Codec.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/evp.h>

#include "logging/Logger.h"

namespace {

struct BioChain {
  BIO* bio;
  ~BioChain() { BIO_free_all(bio); }
};

// Appends the content of a memory buffer.
template <typename Container> void appendMemory(BIO* memory, Container& out) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(memory, &data);
  if (length > 0) out.insert(out.end(), data, data + length);
}

// Whole groups of 3 bytes per block call: 3 * 2^28 bytes give 2^30 characters, within the library's int.
constexpr std::size_t kEncodeChunk = std::size_t(3) << 28;

// The padding of a text in the canonical form: a length in groups of 4, "=" only as the last one or two
// characters. 0 to 2 for such a text, -1 for any other.
int canonicalPadding(const char* text, std::size_t n) {
  if (n == 0 || n % 4 != 0 || n > static_cast<std::size_t>(INT_MAX)) return -1;
  if (std::memchr(text, '=', n - 2) != nullptr) return -1;
  if (text[n - 2] == '=') return text[n - 1] == '=' ? 2 : -1;
  return text[n - 1] == '=' ? 1 : 0;
}

// Decodes a text that canonicalPadding accepts in one block call, appending to `out`. The block call
// refuses every character but the 64 of the alphabet and "=" (which canonicalPadding allows only at the
// end), so where it succeeds the bytes are what the streaming decoder gives; false (and `out` as it was)
// where it refuses.
template <typename Container> bool appendCanonical(const char* text, std::size_t size, Container& out) {
  const int padding = canonicalPadding(text, size);
  if (padding < 0) return false;
  const std::size_t before = out.size();
  out.resize(before + size / 4 * 3);
  const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[before]),
                                      reinterpret_cast<const unsigned char*>(text), static_cast<int>(size));
  if (decoded < padding) {
    out.resize(before);
    return false;
  }
  out.resize(before + static_cast<std::size_t>(decoded - padding));
  return true;
}

}  // namespace

Base64Codec::Base64Codec() : log_(logger::get_logger("base64")) {}

std::string Base64Codec::encode(const std::string& text) const {
  if (text.empty()) return std::string();
  return encodeRaw(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

std::string Base64Codec::encodeBytes(const std::vector<unsigned char>& bytes, std::int32_t count) const {
  const std::size_t length = std::min<std::size_t>(bytes.size(), count < 0 ? 0 : static_cast<std::size_t>(count));
  return encodeRaw(bytes.data(), length);
}

std::string Base64Codec::encodeRaw(const unsigned char* data, std::size_t length) const {
  std::string result;
  appendEncoded(data, length, result);
  return result;
}

void Base64Codec::appendEncoded(const unsigned char* data, std::size_t length, std::string& result) const {
  // The block encoder writes the standard alphabet with "=" padding and no line breaks: the same text as
  // the streaming filter without line breaks, straight into the result.
  const std::size_t before = result.size();
  result.resize(before + (length + 2) / 3 * 4);
  char* out = &result[before];
  for (std::size_t done = 0; done < length;) {
    const std::size_t piece = std::min(length - done, kEncodeChunk);
    out += EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), data + done, static_cast<int>(piece));
    done += piece;
  }
}

void Base64Codec::decode(const std::string& text, std::vector<unsigned char>& out) const {
  decode(text.data(), text.size(), out);
}

void Base64Codec::decode(const char* text, std::size_t size, std::vector<unsigned char>& out) const {
  if (size == 0 || appendCanonical(text, size, out)) return;
  // Anything else (line breaks, stray characters, padding inside) goes through the streaming decoder,
  // which stops at the first character it cannot take.
  BIO* base64 = BIO_new(BIO_f_base64());
  BIO* input = BIO_new_mem_buf(text, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
  BIO* output = BIO_new(BIO_s_mem());
  if (!base64 || !input || !output) {
    BIO_free(base64);
    BIO_free(input);
    BIO_free(output);
    return;
  }
  BIO_set_flags(base64, BIO_FLAGS_BASE64_NO_NL);
  BioChain inputChain{BIO_push(base64, input)};
  BioChain outputChain{output};
  char block[512];
  int got;
  while ((got = BIO_read(inputChain.bio, block, sizeof block)) > 0) BIO_write(output, block, got);
  if (BIO_flush(output) != 1 && log_->is_enabled(logger::warning))
    log_->warning("decode: BIO_flush returned a failure code");
  appendMemory(output, out);
}

long Base64Codec::decodeCanonical(const char* text, std::size_t size, unsigned char* out, std::size_t capacity) const {
  const int padding = canonicalPadding(text, size);
  if (padding < 0 || size / 4 * 3 > capacity) return -1;
  const int decoded = EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(text), static_cast<int>(size));
  return decoded < padding ? -1 : decoded - padding;
}

std::string Base64Codec::decodeToString(const std::string& text) const {
  std::string result;
  if (appendCanonical(text.data(), text.size(), result)) return result;
  std::vector<unsigned char> bytes;
  decode(text, bytes);
  return std::string(bytes.begin(), bytes.end());
}
