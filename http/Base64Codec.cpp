/*
 * Converts between bytes and single-line base64 text by passing them through OpenSSL BIO chains.
 * Both public encoders end in encodeRaw, which writes through a base64 filter into a memory
 * buffer. decode reads through the same filter in the other direction, and decodeToString wraps
 * it. When a BIO cannot be created, the encoders return an empty string and decode leaves its
 * output vector as it was.
 */
#include "http/Base64Codec.h"

#include <algorithm>
#include <climits>

#include <openssl/bio.h>
#include <openssl/evp.h>

#include "logging/Logger.h"

namespace {

// Owns a whole chain: BIO_free_all also frees the BIOs linked behind bio, so a pushed pair needs
// one owner only.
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

}  // namespace

Base64Codec::Base64Codec() : log_(logger::get_logger("base64")) {}

std::string Base64Codec::encode(const std::string& text) const {
  if (text.empty()) return std::string();
  return encodeRaw(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

std::string Base64Codec::encodeBytes(const std::vector<unsigned char>& bytes, std::int32_t count) const {
  // A negative count encodes nothing, and a count beyond the vector is cut to its size: 10 for a
  // vector of 4 bytes encodes 4.
  const std::size_t length = std::min<std::size_t>(bytes.size(), count < 0 ? 0 : static_cast<std::size_t>(count));
  return encodeRaw(bytes.data(), length);
}

std::string Base64Codec::encodeRaw(const unsigned char* data, std::size_t length) const {
  BIO* base64 = BIO_new(BIO_f_base64());
  BIO* memory = BIO_new(BIO_s_mem());
  if (!base64 || !memory) {
    BIO_free(base64);
    BIO_free(memory);
    return std::string();
  }
  BIO_set_flags(base64, BIO_FLAGS_BASE64_NO_NL);
  BioChain chain{BIO_push(base64, memory)};
  for (std::size_t done = 0; done < length;) {
    const int piece = static_cast<int>(std::min<std::size_t>(length - done, INT_MAX / 2));
    const int written = BIO_write(chain.bio, data + done, piece);
    if (written <= 0) break;
    done += static_cast<std::size_t>(written);
  }
  // The filter turns 3 bytes into 4 characters and holds back an incomplete group until it is
  // flushed. Of 4 bytes, the last one comes out, padded with "==", only here, so the buffer must
  // be read after the flush.
  if (BIO_flush(chain.bio) != 1 && log_->is_enabled(logger::warning))
    log_->warning("encode: BIO_flush returned a failure code");
  std::string result;
  appendMemory(memory, result);
  return result;
}

void Base64Codec::decode(const std::string& text, std::vector<unsigned char>& out) const {
  if (text.empty()) return;
  BIO* base64 = BIO_new(BIO_f_base64());
  // This BIO reads the text in place without copying it, so the string must stay unchanged until
  // the loop below has finished.
  BIO* input = BIO_new_mem_buf(text.data(), static_cast<int>(std::min<std::size_t>(text.size(), INT_MAX)));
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

std::string Base64Codec::decodeToString(const std::string& text) const {
  std::vector<unsigned char> bytes;
  decode(text, bytes);
  return std::string(bytes.begin(), bytes.end());
}
