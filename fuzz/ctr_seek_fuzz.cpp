// AES-256-CTR: seeking in the keystream against sequential processing.
//
// Property: after processing `before` bytes and seeking `offset` bytes, the filter gives every later
// byte exactly what a filter that processed all bytes in order gives it, for any key, IV (the full
// 128-bit counter wraps), piece sizes and positions inside a block; a reset returns to the sought start.

#include <cstdint>
#include <vector>

#include "common/CryptoFilter.h"
#include "fuzz/FuzzSupport.h"

using namespace tessarin::crypto;

namespace {

bytes_t runAll(filter& f, const bytes_t& input, std::size_t from, std::size_t to) {
  bytes_t out(to - from + 32);
  int n = to > from ? f.process(out.data(), input.data() + from, static_cast<int>(to - from)) : 0;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const bytes_t key = input.ConsumeBytes<std::uint8_t>(32);
  bytes_t iv = input.ConsumeBytes<std::uint8_t>(16);
  if (key.size() != 32 || iv.size() != 16) return 0;
  // Counters near the wrap of the whole 128 bits are the interesting ones: make them likely.
  if (input.ConsumeBool())
    for (std::size_t i = 4; i < 16; ++i) iv[i] = 0xFF;
  const std::size_t length = input.ConsumeIntegralInRange<std::size_t>(0, 2048);
  const std::size_t before = input.ConsumeIntegralInRange<std::size_t>(0, length);
  const std::size_t offset = input.ConsumeIntegralInRange<std::size_t>(0, length - before);
  bytes_t text(length);
  for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<std::uint8_t>(i * 131 + 7);

  auto sequential = make_crypto_filter<aes_256_ctr_encryptor>(security_key(key), iv);
  const bytes_t reference = runAll(*sequential, text, 0, length);

  auto sought = make_crypto_filter<aes_256_ctr_encryptor>(security_key(key), iv);
  (void)runAll(*sought, text, 0, before);
  FUZZ_CHECK(sought->seek(offset) == offset);
  const std::size_t from = before + offset;
  // The rest in pieces of the provider's sizes.
  bytes_t rest;
  for (std::size_t at = from; at < length;) {
    const std::size_t n = std::min(length - at, input.ConsumeIntegralInRange<std::size_t>(1, 100));
    const bytes_t piece = runAll(*sought, text, at, at + n);
    rest.insert(rest.end(), piece.begin(), piece.end());
    at += n;
  }
  FUZZ_CHECK(rest == bytes_t(reference.begin() + static_cast<long>(from), reference.end()));

  sought->reset();
  FUZZ_CHECK(runAll(*sought, text, from, length) == bytes_t(reference.begin() + static_cast<long>(from), reference.end()));
  return 0;
}
