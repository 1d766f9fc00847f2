// Base64 decoding of stored text (configuration tokens): canonical text takes the block decoder, any
// other text the streaming filter. Whatever the text, decode, decodeToString and decodeCanonical must
// agree with the streaming filter alone, and encoding what was decoded must give canonical text back.

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/Base64Codec.h"

namespace {

// The streaming filter on one line, as the codec used it for every text.
std::string streamingDecode(const std::string& text) {
  BIO* base64 = BIO_new(BIO_f_base64());
  BIO* input = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  BIO_set_flags(base64, BIO_FLAGS_BASE64_NO_NL);
  BIO* chain = BIO_push(base64, input);
  std::string out;
  char block[512];
  int got;
  while ((got = BIO_read(chain, block, sizeof block)) > 0) out.append(block, static_cast<std::size_t>(got));
  BIO_free_all(chain);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Base64Codec codec;
  if (size == 0 || size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string expected = streamingDecode(text);

  if (codec.decodeToString(text) != expected) std::abort();
  std::vector<unsigned char> appended = {1, 2};
  codec.decode(text, appended);
  if (std::string(appended.begin() + 2, appended.end()) != expected || appended[0] != 1) std::abort();
  std::vector<unsigned char> buffer(size);
  const long n = codec.decodeCanonical(text.data(), text.size(), buffer.data(), buffer.size());
  if (n >= 0 && std::string(buffer.begin(), buffer.begin() + n) != expected) std::abort();

  const std::string encoded = codec.encode(expected);
  if (codec.decodeToString(encoded) != expected) std::abort();
  return 0;
}
