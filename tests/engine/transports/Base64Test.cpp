// Base64 encoders: RFC 4648 vectors, padding, the URL-safe alphabet, the exact output size and
// agreement with the cipher library's encoder on random data.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/transports/base64.h"

namespace {

using Encoder = int32_t (*)(const void*, size_t, char*, size_t);

// Runs both Base64 encoders through one function pointer type, so the standard and the URL-safe
// form face the same checks. This helper encodes into a buffer prefilled with 'X', checks the
// returned length and the NUL behind the text, and hands back the text. The vector, alphabet and
// random-data tests go through it. The output size test calls the encoders directly, because it
// needs buffers that are too small and null pointers.
std::string encoded(Encoder encoder, const std::string& data) {
  std::vector<char> out(data.size() / 3 * 4 + 8, 'X');
  const int32_t n = encoder(data.data(), data.size(), out.data(), out.size());
  EXPECT_GE(n, 0);
  // Without this return a negative count would be cast to a huge index. The placeholder holds
  // characters outside both alphabets, so it cannot match an expected text.
  if (n < 0) return "<refused>";
  EXPECT_EQ(out[static_cast<size_t>(n)], '\0');
  return std::string(out.data(), static_cast<size_t>(n));
}

TEST(Base64, Rfc4648VectorsInBothAlphabets) {
  const struct {
    const char* data;
    const char* text;
  } vectors[] = {{"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& v : vectors) {
    EXPECT_EQ(encoded(base64_encode, v.data), v.text) << v.data;
    // None of these texts holds '+' or '/': the URL-safe form is the same.
    EXPECT_EQ(encoded(base64url_encode, v.data), v.text) << v.data;
  }
}

TEST(Base64, TheAlphabetsDifferOnlyInTheLastTwoCharacters) {
  const std::string data("\xfb\xff\xbf\x3e", 4);  // sextets 62, 63, 62, 63, 62, 15 (+ padding)
  EXPECT_EQ(encoded(base64_encode, data), "+/+/Pg==");
  // The URL-safe form replaces '+' and '/' but keeps the '=' padding.
  EXPECT_EQ(encoded(base64url_encode, data), "-_-_Pg==");
}

TEST(Base64, OutputSizeMustHoldTheTextAndItsNul) {
  for (Encoder encoder : {base64_encode, base64url_encode}) {
    char out[16];
    // Empty input: only the NUL.
    out[0] = 'X';
    EXPECT_EQ(encoder("", 0, out, 1), 0);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(encoder("", 0, out, 0), -1);
    // Null data is accepted when the length is 0, yet refused further down with length 3.
    EXPECT_EQ(encoder(nullptr, 0, out, 1), 0);

    // One, two or three bytes all encode to four characters, so a size of 4 lacks room for the NUL
    // and 5 is an exact fit.
    for (size_t length = 1; length <= 3; ++length) {
      std::memset(out, 'X', sizeof out);
      EXPECT_EQ(encoder("abc", length, out, 4), -1) << "no room for the NUL";
      EXPECT_EQ(out[0], 'X') << "nothing written when refused";
      EXPECT_EQ(encoder("abc", length, out, 5), 4);
      EXPECT_EQ(std::string(out), length == 1 ? "YQ==" : length == 2 ? "YWI=" : "YWJj");
    }
    EXPECT_EQ(encoder(nullptr, 3, out, sizeof out), -1);
    EXPECT_EQ(encoder("abc", 3, nullptr, 16), -1);
  }
}

TEST(Base64, AgreesWithTheCipherLibraryOnRandomData) {
  // The fixed seed gives the same data on every run, so a failure at some length can be repeated.
  std::mt19937 random(20261219);
  for (size_t length = 0; length < 300; ++length) {
    std::string data(length, '\0');
    for (char& c : data) c = static_cast<char>(random());
    // EVP_EncodeBlock also writes a NUL that its return value does not count. For 299 bytes the
    // text takes 400 characters and the buffer has 404.
    std::vector<unsigned char> expected(length / 3 * 4 + 8);
    const int n = EVP_EncodeBlock(expected.data(), reinterpret_cast<const unsigned char*>(data.data()),
                                  static_cast<int>(length));
    const std::string standard(reinterpret_cast<const char*>(expected.data()), static_cast<size_t>(n));
    EXPECT_EQ(encoded(base64_encode, data), standard) << length;
    std::string url = standard;
    // The library's text uses the standard alphabet, so the expected URL-safe text comes from
    // swapping its two special characters.
    for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
    EXPECT_EQ(encoded(base64url_encode, data), url) << length;
  }
}

}  // namespace
