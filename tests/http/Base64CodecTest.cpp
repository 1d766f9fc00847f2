/*
 * Checks Base64 encoding and decoding against fixed pairs, long inputs, every byte value and
 * malformed text. Decoding is reached in three ways: into a new string, appended to a vector, and
 * into a caller's buffer that takes canonical text only. The last table runs the same texts
 * through all three and compares the results. Malformed text is not reported as an error by the
 * first two; only the buffer form answers -1.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/Base64Codec.h"

TEST(Base64Codec, StandardForms) {
  const Base64Codec codec;
  struct Case {
    std::string plain, encoded;
  };
  // The lengths cover each padding: one byte left over gives "==", two give "=", none gives no
  // padding. The bytes fb ff fe split into the 6-bit values 62, 63, 63, 62 and so reach both "+"
  // and "/".
  for (const Case& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                        Case{"foob", "Zm9vYg=="}, Case{"foobar", "Zm9vYmFy"},
                        Case{std::string("\xfb\xff\xfe", 3), "+//+"}}) {
    EXPECT_EQ(codec.encode(c.plain), c.encoded) << c.plain;
    EXPECT_EQ(codec.decodeToString(c.encoded), c.plain) << c.encoded;
  }
}

TEST(Base64Codec, LongInputStaysOnOneLine) {
  const Base64Codec codec;
  const std::string hundred(100, 'x');
  const std::string encoded = codec.encode(hundred);
  // 100 bytes make 34 groups of three, the last one padded, and 34 * 4 = 136; line breaks would
  // add to that.
  EXPECT_EQ(encoded.size(), 136u);
  EXPECT_EQ(encoded.find('\n'), std::string::npos);
  EXPECT_EQ(codec.decodeToString(encoded), hundred);

  std::string big(100000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7919 % 251);
  const std::string bigEncoded = codec.encode(big);
  // Rounds up to whole groups: 100002 / 3 * 4 = 133336.
  EXPECT_EQ(bigEncoded.size(), (big.size() + 2) / 3 * 4);
  EXPECT_EQ(bigEncoded.find('\n'), std::string::npos);
  EXPECT_EQ(codec.decodeToString(bigEncoded), big);
}

TEST(Base64Codec, EveryByteValueSurvivesAndDecodeAppends) {
  const Base64Codec codec;
  std::vector<unsigned char> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
  // The byte already there shows that decode appends: 1 + 256 = 257, with 42 still in front.
  std::vector<unsigned char> out = {42};
  codec.decode(codec.encodeBytes(all, 256), out);
  ASSERT_EQ(out.size(), 257u);
  EXPECT_EQ(out[0], 42);
  EXPECT_TRUE(std::equal(all.begin(), all.end(), out.begin() + 1));

  // The length is given explicitly because the text starts with a zero byte, which would otherwise
  // end it.
  EXPECT_EQ(codec.encodeBytes(all, 3), codec.encode(std::string("\0\1\2", 3)));
  EXPECT_EQ(codec.encodeBytes(all, 1000), codec.encodeBytes(all, 256));  // count beyond the bytes: clamped
  EXPECT_EQ(codec.encodeBytes(all, -1), "");
}

TEST(Base64Codec, InvalidTextGivesAShortResultWithoutError) {
  const Base64Codec codec;
  for (const char* text : {"!!!!", "Zm9v!!!!", "Z", "Zm9vYmFy\n", "====", "\xff\xfe"}) {
    const std::string decoded = codec.decodeToString(text);
    // Only a bound, as the longest valid run here, "Zm9vYmFy", holds six bytes.
    EXPECT_LE(decoded.size(), 6u) << text;
  }
  EXPECT_EQ(codec.decodeToString("!!!!"), "");
}

// Canonical text is decoded in one block call, other text by the streaming filter: both must give what
// the streaming filter alone has always given, for text at the edge between the two (padding inside,
// surplus padding, blanks, stray characters, lengths not in groups of 4).
TEST(Base64Codec, BlockAndStreamingDecodersAgree) {
  const Base64Codec codec;
  struct Case {
    std::string text, decoded;
  };
  // Padding inside the text counts as zero bits, so "Zg=A" gives "f" and two zero bytes. In "Zh=="
  // the surplus low bits are dropped, leaving "f".
  for (const Case& c : {
           Case{"Zg==", "f"}, Case{"Zm8=", "fo"}, Case{"Zm9v", "foo"}, Case{"Zh==", "f"},
           Case{"Zg=A", std::string("f\0\0", 3)}, Case{"Z===", "d"}, Case{"Zm9v=m9v", "foo\x02oo"},
           Case{"Zm9vYg==Zm9v", std::string("foob\0\0foo", 9)}, Case{" Zm9v", ""}, Case{"Zm9v ", "foo"},
           Case{"Zm9v!AAA", ""}, Case{"Zm9vYmFy\n", "foobar"}, Case{"Zm9", ""}, Case{"AAAA\nAAAA", ""},
           Case{"Zm9vYmFy====", std::string("foobar\0", 7)}, Case{"Zm9vYmFy=", "foobar"},
       }) {
    EXPECT_EQ(codec.decodeToString(c.text), c.decoded) << c.text;
    std::vector<unsigned char> out = {7};
    codec.decode(c.text, out);
    EXPECT_EQ(std::string(out.begin() + 1, out.end()), c.decoded) << c.text;
    EXPECT_EQ(out[0], 7);
    // Into a caller's buffer: the same bytes for canonical text, -1 (and decode's answer) for the rest.
    const std::size_t body = c.text.find_last_not_of('=') + 1;  // 0 for text of "=" alone
    // The search yields the first "=" or npos, both at or beyond body, unless a stray character
    // comes earlier: in "Zg=A" body is 4 but the search stops at 2.
    const bool canonical = !c.text.empty() && c.text.size() % 4 == 0 && c.text.size() - body <= 2 &&
                           c.text.find_first_not_of(
                               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") >= body;
    unsigned char buffer[16];
    const long n = codec.decodeCanonical(c.text.data(), c.text.size(), buffer, sizeof buffer);
    EXPECT_EQ(n >= 0, canonical) << c.text;
    if (canonical) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(n)), c.decoded) << c.text;
      // The buffer must have room for whole groups, whatever the padding: "Zg==" decodes to one
      // byte, yet a capacity of 2 is refused.
      EXPECT_EQ(codec.decodeCanonical(c.text.data(), c.text.size(), buffer, c.text.size() / 4 * 3 - 1), -1);
    }
  }
}
