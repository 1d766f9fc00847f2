/*
 * Checks AES-256 filters in CTR and CBC mode together with their key, iv and hex helpers. Input
 * goes through process() and then finish(), whose output is placed behind what process() wrote;
 * reset() or set_key_iv() starts the stream again. Published vectors anchor the ciphertext, and
 * round trips over lengths around the 16-byte block cover the rest. The last test compares seeking
 * in CTR mode with the output of one sequential run.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/CryptoFilter.h"

using namespace tessarin::crypto;

namespace {

bytes_t hex(const std::string& text) { return decode_hex(text); }

// 64 hex digits, so 32 bytes: the key that both known-answer tests below use.
const std::string kKeyHex = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";

// Runs the whole input through a filter in one process call and a finish.
bytes_t run(filter& f, const bytes_t& input) {
  // The 64 extra bytes leave room for the padding block that CBC adds in finish(). The buffer is
  // cut afterwards to the number of bytes both calls reported.
  bytes_t out(input.size() + 64);
  int n = f.process(out.data(), input.data(), static_cast<int>(input.size()));
  n += f.finish(out.data() + n);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The key is wrapped without a check of its size, so a wrong length gets as far as
// make_crypto_filter and is refused there with the message about the key size.
template <typename Evp> std::shared_ptr<filter> make(const bytes_t& key, const bytes_t& iv) {
  return make_crypto_filter<Evp>(security_key(key), iv);
}

// Checks the type and the exact message. An exception of a type that doesn't match isn't caught
// here and fails the test by itself.
template <typename Exception, typename F> void expectThrow(F&& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no exception, expected: " << message;
  } catch (const Exception& e) {
    EXPECT_EQ(e.what(), message);
  }
}

// Gives repeatable bytes modulo 256: 7, 38, 69 and so on. Since 31 is odd, the values repeat only
// after 256 bytes, so blocks within that span differ from each other.
bytes_t pattern(std::size_t n) {
  bytes_t data(n);
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return data;
}

}  // namespace

TEST(AesKeyAndIv, LengthAndSizeErrors) {
  const std::string smaller = "Invalid length. The length is smaller than the minimum value.";
  const std::string exceeds = "Invalid length. The length is exceeds the maximum value.";
  const std::string keySize = "Invalid key size.  The size should be 32 Bytes (256 bits).";
  const std::string ivSize = "Invalid iv size.  The size should be 16 Bytes (128 bits).";

  expectThrow<std::length_error>([] { aes_iv(bytes_t(17)); }, exceeds);
  expectThrow<std::length_error>([] { aes_iv(bytes_t(15)); }, smaller);
  expectThrow<std::length_error>([] { aes_security_key<32>(bytes_t(31)); }, smaller);
  expectThrow<std::length_error>([] { aes_security_key<32>(bytes_t(33)); }, exceeds);
  EXPECT_NO_THROW(aes_security_key<32>(std::string("00ff")));  // hex input is not length-checked

  // On creation, a key that is too short and one that is too long give the same message. The calls
  // of set_key_iv() below tell the two apart instead.
  expectThrow<std::length_error>([] { make<aes_256_ctr_encryptor>(bytes_t(31), bytes_t(16)); }, keySize);
  expectThrow<std::length_error>([] { make<aes_256_cbc_decryptor>(bytes_t(33), bytes_t(16)); }, keySize);
  expectThrow<std::length_error>([] { make<aes_256_ctr_decryptor>(bytes_t(32), bytes_t(15)); }, ivSize);

  auto f = make<aes_256_ctr_encryptor>(bytes_t(32), bytes_t(16));
  expectThrow<std::length_error>([&] { f->set_key_iv(bytes_t(32), bytes_t(15)); }, smaller);
  expectThrow<std::length_error>([&] { f->set_key_iv(bytes_t(31), bytes_t(16)); }, smaller);
  expectThrow<std::length_error>([&] { f->set_key_iv(bytes_t(32), bytes_t(17)); }, exceeds);
  // The arguments are the length, the minimum and the maximum. Both limits are allowed: 3 is below
  // 4 and throws, while 8 equals the maximum and passes.
  expectThrow<std::length_error>([] { check_length_range(3, 4, 8); }, smaller);
  EXPECT_NO_THROW(check_length_range(8, 4, 8));
}

TEST(AesKeyAndIv, HexText) {
  EXPECT_EQ(decode_hex("0A1b"), (bytes_t{10, 27}));
  EXPECT_EQ(decode_hex(""), bytes_t{});
  EXPECT_EQ(security_key(std::string("")).bytes(), bytes_t{});
  // An odd number of digits is a length_error and a wrong digit an invalid_argument. The key and
  // iv constructors turn both into invalid_argument, with a prefix that names what was being
  // created.
  expectThrow<std::length_error>([] { decode_hex("ABC"); }, "Invalid value specified.");
  expectThrow<std::invalid_argument>([] { decode_hex("0g"); }, "Received invalid hex digit");
  expectThrow<std::invalid_argument>([] { security_key(std::string("ABC")); },
                                     "Error creating encryption key: Invalid value specified.");
  expectThrow<std::invalid_argument>([] { security_key(std::string("0g")); },
                                     "Error creating encryption key: Received invalid hex digit");
  expectThrow<std::invalid_argument>([] { aes_iv(std::string("zz")); },
                                     "Error creating encryption iv: Received invalid hex digit");
  EXPECT_EQ(aes_iv(std::string("00ff")).bytes(), (bytes_t{0, 255}));
}

// The two ways to advance differ in how far a carry goes. advance() changes only the last eight
// bytes, read as a big-endian number, while advance_block_counter() counts over all sixteen.
TEST(AesKeyAndIv, CounterViewAndRandom) {
  aes_iv iv(hex("0102030405060708ffffffffffffffff"));
  EXPECT_EQ(iv.counter(), 0xffffffffffffffffULL);
  // The counter is at its maximum and wraps to 0, and the first eight bytes keep their value.
  iv.advance(1);
  EXPECT_EQ(iv.bytes(), hex("01020304050607080000000000000000"));
  iv.advance(0x0102);
  EXPECT_EQ(iv.counter(), 0x0102u);

  aes_iv carry(hex("0102030405060708fffffffffffffffe"));
  // fffffffffffffffe + 3 leaves 1 in the last eight bytes and carries one into the byte before
  // them, so 08 becomes 09.
  carry.advance_block_counter(3);
  EXPECT_EQ(carry.bytes(), hex("01020304050607090000000000000001"));
  aes_iv wrap(hex("ffffffffffffffffffffffffffffffff"));
  wrap.advance_block_counter(1);
  EXPECT_EQ(wrap.bytes(), bytes_t(16, 0));

  aes_iv random;
  random.randomize();
  EXPECT_EQ(random.bytes().size(), 16u);
  aes_iv other(std::string("00112233445566778899aabbccddeeff0011"));  // 18 bytes: hex is not checked
  // Whatever the length before, randomize() leaves 16 bytes: here the 18 shrink, and above the
  // default-made iv has 16 too.
  other.randomize();
  EXPECT_EQ(other.bytes().size(), 16u);
  EXPECT_NE(random.bytes(), other.bytes());
}

TEST(CryptoFilter, CtrKnownAnswerAndRoundTrip) {
  // AES-256 CTR test vector of NIST SP 800-38A, F.5.5.
  const bytes_t iv = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  auto enc = make<aes_256_ctr_encryptor>(hex(kKeyHex), iv);
  EXPECT_EQ(run(*enc, hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51")),
            hex("601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"));

  // The lengths lie on both sides of the block edge. CTR needs no padding, so process() returns
  // every byte at once and finish() adds none.
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 1000u}) {
    const bytes_t plain = pattern(n);
    // The filter has already encrypted the vector above. Without the reset its keystream would go
    // on from there, and the fresh decryptor would not match.
    enc->reset();
    bytes_t out(n + 64);
    EXPECT_EQ(enc->process(out.data(), plain.data(), static_cast<int>(n)), static_cast<int>(n));
    EXPECT_EQ(enc->finish(out.data() + n), 0);
    out.resize(n);
    auto dec = make<aes_256_ctr_decryptor>(hex(kKeyHex), iv);
    EXPECT_EQ(run(*dec, out), plain) << n;
  }
}

TEST(CryptoFilter, CbcPaddingRoundTripAndErrors) {
  // AES-256 CBC test vector of NIST SP 800-38A, F.2.5 (first block), followed by a full padding block.
  const bytes_t iv = hex("000102030405060708090a0b0c0d0e0f");
  auto enc = make<aes_256_cbc_encryptor>(hex(kKeyHex), iv);
  const bytes_t cipher = run(*enc, hex("6bc1bee22e409f96e93d7e117393172a"));
  // The input fills one block exactly, so the padding takes a whole block of its own: 16 + 16 = 32
  // bytes.
  ASSERT_EQ(cipher.size(), 32u);
  EXPECT_EQ(bytes_t(cipher.begin(), cipher.begin() + 16), hex("f58c4c04d6e5f1ba779eabfb5f7bfbd6"));

  for (std::size_t n : {0u, 1u, 15u, 16u, 33u}) {
    const bytes_t plain = pattern(n);
    enc->reset();
    const bytes_t encrypted = run(*enc, plain);
    // Padding adds 1 to 16 bytes: a length of 15 gives 16, 16 gives 32 and 33 gives 48.
    EXPECT_EQ(encrypted.size(), (n / 16 + 1) * 16);
    auto dec = make<aes_256_cbc_decryptor>(hex(kKeyHex), iv);
    EXPECT_EQ(run(*dec, encrypted), plain) << n;
  }

  auto dec = make<aes_256_cbc_decryptor>(hex(kKeyHex), iv);
  try {
    // 20 bytes are one block and four bytes more. The incomplete block is noticed only in
    // finish(), hence the message about finalizing.
    run(*dec, pattern(20));
    ADD_FAILURE() << "a 20-byte CBC ciphertext was accepted";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("Failed to finalize cipher:", 0), 0u) << text;
    EXPECT_GT(text.size(), std::string("Failed to finalize cipher:").size());
    // The prefix is 26 characters long, so this is the first character of the reason: it follows
    // the colon without a blank.
    EXPECT_NE(text[26], ' ');
  }
  EXPECT_THROW(dec->seek(16), std::logic_error);
}

TEST(CryptoFilter, SetKeyIvAndResetRestartTheStream) {
  const bytes_t iv = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  // Starts with another key and iv, so the match with the reference at the end proves that
  // set_key_iv() replaced both and left nothing of the earlier stream.
  auto f = make<aes_256_ctr_encryptor>(bytes_t(32, 1), bytes_t(16, 2));
  const bytes_t plain = pattern(40);
  const bytes_t first = run(*f, plain);
  f->reset();
  EXPECT_EQ(run(*f, plain), first);
  f->set_key_iv(hex(kKeyHex), iv);
  auto reference = make<aes_256_ctr_encryptor>(hex(kKeyHex), iv);
  EXPECT_EQ(run(*f, plain), run(*reference, plain));
}

// Seeking any distance from any position gives exactly the keystream of sequential processing, also
// where the counter carries out of its last eight bytes or wraps around all sixteen.
TEST(CryptoFilter, CtrSeekMatchesSequentialKeystream) {
  // before is the number of bytes processed first, and offset the distance to seek from there.
  struct Case {
    const char* iv;
    std::size_t before, offset;
  };
  // The pairs land inside blocks and on their edges: 5 + 11 = 16 is a block start, and 32 + 17 =
  // 49 is one byte into the fourth block. With the iv ending in f0, 250 + 7 = 257 lies in block
  // 16, and f0 + 16 is just where the carry leaves the last eight bytes.
  const Case cases[] = {
      {"000102030405060708090a0b0c0d0e0f", 0, 100},  {"000102030405060708090a0b0c0d0e0f", 0, 96},
      {"000102030405060708090a0b0c0d0e0f", 5, 0},    {"000102030405060708090a0b0c0d0e0f", 5, 11},
      {"000102030405060708090a0b0c0d0e0f", 13, 1000}, {"000102030405060708090a0b0c0d0e0f", 32, 17},
      {"0102030405060708fffffffffffffffd", 3, 40},   {"0102030405060708fffffffffffffff0", 250, 7},
      {"ffffffffffffffffffffffffffffffff", 7, 20},   {"00000000000000000000000000000000", 0, 0},
  };
  const bytes_t key = hex(kKeyHex);
  const bytes_t cipherText = pattern(1400);
  for (const Case& c : cases) {
    const bytes_t iv = hex(c.iv);
    auto sequential = make<aes_256_ctr_decryptor>(key, iv);
    const bytes_t reference = run(*sequential, cipherText);

    auto f = make<aes_256_ctr_decryptor>(key, iv);
    bytes_t out(c.before + 64);
    // The output is thrown away; the call only moves the filter to the position the seek starts
    // from.
    f->process(out.data(), cipherText.data(), static_cast<int>(c.before));
    // The return value is the distance asked for, not the new position in the stream.
    EXPECT_EQ(f->seek(c.offset), c.offset);
    const std::size_t from = c.before + c.offset;
    // A seek skips keystream, so the same number of ciphertext bytes has to be skipped: the input
    // goes on at before + offset.
    const bytes_t rest(cipherText.begin() + static_cast<long>(from), cipherText.end());
    const bytes_t expected(reference.begin() + static_cast<long>(from), reference.end());
    EXPECT_EQ(run(*f, rest), expected) << c.iv << " after " << c.before << " seek " << c.offset;

    // Reset returns to where the seek moved the stream.
    f->reset();
    EXPECT_EQ(run(*f, rest), expected) << "reset after seek, " << c.iv;
  }

  // Seeks add up: two seeks by 100 on a fresh filter resume at byte 200.
  auto twice = make<aes_256_ctr_decryptor>(key, hex("000102030405060708090a0b0c0d0e0f"));
  auto sequential = make<aes_256_ctr_decryptor>(key, hex("000102030405060708090a0b0c0d0e0f"));
  const bytes_t reference = run(*sequential, cipherText);
  twice->seek(100);
  twice->seek(100);
  EXPECT_EQ(run(*twice, bytes_t(cipherText.begin() + 200, cipherText.end())),
            bytes_t(reference.begin() + 200, reference.end()));
}
