// Number parsers, hexadecimal text, the tokenizer, prefix look-up, URL splitting, root paths and
// numeric address texts.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/platform/err_code.h"
#include "engine/platform/net_pton.h"
#include "engine/platform/path_root.h"
#include "engine/platform/str_lookup.h"
#include "engine/platform/str_number.h"
#include "engine/platform/str_token.h"

// The accepted range is symmetric: -2147483647 parses, while -2147483648 is refused although an
// int32_t could hold it. Leading zeros are fine, but a plus sign, a blank on either side or a
// second minus makes the whole text fail.
TEST(StrNumber, Int32) {
  struct Case {
    const char* text;
    int32_t result, value;
  } cases[] = {
      {"0", 0, 0},          {"2147483647", 0, 2147483647}, {"-2147483647", 0, -2147483647},
      {"0000000001", 0, 1}, {"-17", 0, -17},               {"2147483648", -1, 0},
      {"-2147483648", -1, 0}, {"12345678901", -1, 0},      {"12a", -1, 0},
      {"+5", -1, 0},        {" 5", -1, 0},                 {"5 ", -1, 0},
      {"", -1, 0},          {"-", -1, 0},                  {"--1", -1, 0},
  };
  for (const Case& c : cases) {
    // 99 is a marker no row expects as a value, so finding it again after a failure proves that
    // the parser leaves the output alone unless it returns 0.
    int32_t v = 99;
    EXPECT_EQ(str_to_int32(c.text, &v), c.result) << c.text;
    EXPECT_EQ(v, c.result == 0 ? c.value : 99) << c.text;
  }
  int32_t v = 0;
  EXPECT_EQ(str_to_int32(nullptr, &v), -1);
}

TEST(StrNumber, Int64Uint32Uint64) {
  struct Case {
    const char* text;
    // One text runs through all three parsers to show where their ranges part: 4294967296 is one
    // past the uint32 limit, so only the 64-bit parsers take it, and "-1" passes only the signed
    // one.
    int32_t i64, u32, u64;  // results of the three parsers
  } cases[] = {
      {"9223372036854775807", 0, -1, 0},
      {"-9223372036854775807", 0, -1, -1},
      {"9223372036854775808", -1, -1, 0},
      {"-9223372036854775808", -1, -1, -1},
      {"4294967295", 0, 0, 0},
      {"4294967296", 0, -1, 0},
      {"18446744073709551615", -1, -1, 0},
      {"18446744073709551616", -1, -1, -1},
      {"99999999999999999999", -1, -1, -1},
      {"-1", 0, -1, -1},
      {"", -1, -1, -1},
      {"1x", -1, -1, -1},
  };
  for (const Case& c : cases) {
    // The outputs stay uninitialised because the loop compares return codes only; the extreme
    // values themselves are checked after it.
    int64_t a;
    uint32_t b;
    uint64_t d;
    EXPECT_EQ(str_to_int64(c.text, &a), c.i64) << c.text;
    EXPECT_EQ(str_to_uint32(c.text, &b), c.u32) << c.text;
    EXPECT_EQ(str_to_uint64(c.text, &d), c.u64) << c.text;
  }
  // Reading back the largest value shows that the last digit does not wrap; one more,
  // 18446744073709551616, is refused in the table.
  uint64_t max = 0;
  ASSERT_EQ(str_to_uint64("18446744073709551615", &max), 0);
  EXPECT_EQ(max, UINT64_MAX);
  int64_t min = 0;
  ASSERT_EQ(str_to_int64("-9223372036854775807", &min), 0);
  EXPECT_EQ(min, -INT64_MAX);
}

// The exponent is a separate argument that scales by a power of ten: "1.5" with 3 gives 1500 and
// "12" with -2 gives 0.12. An exponent inside the text, as in "1e5", is an error. A digit may be
// missing on one side of the point, but not on both.
TEST(StrNumber, DoubleWithExponent) {
  struct Case {
    const char* text;
    int32_t exponent, result;
    double value;
  } cases[] = {
      {"100000", 0, 0, 100000.0}, {"1.5", 3, 0, 1500.0}, {"-2.25", 0, 0, -2.25}, {"12", -2, 0, 0.12},
      {".5", 0, 0, 0.5},          {"5.", 0, 0, 5.0},     {"1.2.3", 0, -1, 0},    {"1e5", 0, -1, 0},
      {"", 0, -1, 0},             {"-", 0, -1, 0},       {".", 0, -1, 0},        {"+1", 0, -1, 0},
      {" 1", 0, -1, 0},
  };
  for (const Case& c : cases) {
    double v = -7;
    EXPECT_EQ(str_to_double_exp(c.text, c.exponent, &v), c.result) << c.text;
    if (c.result == 0) {
      // Scaling may round in the last bits, so this comparison allows a few units in the last
      // place, while the untouched marker below must match exactly.
      EXPECT_DOUBLE_EQ(v, c.value) << c.text;
    } else {
      EXPECT_EQ(v, -7) << c.text;
    }
  }
  // The limit is on text length, not magnitude: a number of 240 digits is still far below the
  // largest double, yet it fails where 239 digits pass.
  const std::string long_ok(239, '1'), too_long(240, '1');
  double v;
  EXPECT_EQ(str_to_double_exp(long_ok.c_str(), 0, &v), 0);
  EXPECT_EQ(str_to_double_exp(too_long.c_str(), 0, &v), -1);
}

TEST(StrNumber, Hex) {
  const uint8_t bytes[] = {0x00, 0xAB, 0x7F, 0xFF};
  // Four bytes need 4 * 2 digits plus the NUL, so 9 is the smallest size that works and 8 is
  // refused. The return value counts the digits without the NUL, which is why zero bytes give 0
  // and still need one char.
  char buffer[9];
  EXPECT_EQ(str_to_hex(bytes, 4, buffer, 9), 8);
  EXPECT_STREQ(buffer, "00ab7fff");
  EXPECT_EQ(str_to_hex(bytes, 4, buffer, 8), -1);
  EXPECT_EQ(str_to_hex(bytes, 0, buffer, 1), 0);
  EXPECT_STREQ(buffer, "");
}

namespace {

// Pairs a token's text with the kind reported for it; the equality operator lets whole vectors be
// compared in one expectation.
struct Token {
  std::string text;
  int32_t kind;
  bool operator==(const Token& o) const { return text == o.text && kind == o.kind; }
};

// Lets gtest print a mismatch readably; hexadecimal suits the kind because it is made of flag
// bits.
std::ostream& operator<<(std::ostream& out, const Token& t) { return out << "{" << t.text << "," << std::hex << t.kind << "}"; }

// Collects tokens until the tokenizer returns null. The position carries the progress from call to
// call, and the text is copied by length because a token points at characters that run on into the
// rest of the input.
std::vector<Token> tokens(const char* text, int32_t flags) {
  std::vector<Token> out;
  int32_t position = 0, length = 0, kind = 0;
  while (const char* t = str_next_token(text, &position, flags, &length, &kind)) {
    out.push_back({std::string(t, static_cast<size_t>(length)), kind});
    // Ends the loop after the 51st token, so a tokenizer that stops advancing gives a failed
    // comparison rather than an endless test.
    if (out.size() > 50) break;
  }
  return out;
}

}  // namespace

// The kind tells what ended or enclosed a token: 1 a blank, 2 a comma, 4 to 0x80 a quote or
// bracket pair, 0x100 the end of the text. An unclosed pair adds 0x400, so "(a (b)" yields 0x10 +
// 0x400 = 0x410. A closed quote keeps its own kind even at the end of the text.
TEST(StrToken, NextToken) {
  constexpr int32_t ALL = 0xFF;
  struct Case {
    const char* text;
    int32_t flags;
    // Tokens come back raw, with outer quotes and doubled inner quotes still in place. Two commas
    // in a row yield an empty token, whereas runs of blanks yield none.
    std::vector<Token> expected;
  } cases[] = {
      {"  one two\tthree", STR_TOK_BLANKS, {{"one", 1}, {"two", 1}, {"three", 0x100}}},
      {"a,b,,c", STR_TOK_COMMA, {{"a", 2}, {"b", 2}, {"", 2}, {"c", 0x100}}},
      {"a b,c", STR_TOK_BLANKS | STR_TOK_COMMA, {{"a", 1}, {"b", 2}, {"c", 0x100}}},
      {"\"say \"\"hi\"\"\" next", ALL, {{"\"say \"\"hi\"\"\"", 4}, {"next", 0x100}}},
      {"'it''s' x", ALL, {{"'it''s'", 8}, {"x", 0x100}}},
      {"(a (b) c) [d] {e} <f>", ALL, {{"(a (b) c)", 0x10}, {"[d]", 0x20}, {"{e}", 0x40}, {"<f>", 0x80}}},
      {"\"open", ALL, {{"\"open", 0x404}}},
      {"(a (b)", ALL, {{"(a (b)", 0x410}}},
      {"\"a\",\"b\"", STR_TOK_COMMA | STR_TOK_DQUOTE, {{"\"a\"", 4}, {"\"b\"", 4}}},
      {"\"not quoted\"", STR_TOK_BLANKS, {{"\"not", 1}, {"quoted\"", 0x100}}},
      {"   ", STR_TOK_BLANKS, {}},
      {"", ALL, {}},
      {"whole text", 0, {{"whole text", 0x100}}},
  };
  for (const Case& c : cases) EXPECT_EQ(tokens(c.text, c.flags), c.expected) << c.text;
}

// Here the outer quotes or brackets are removed and doubled quotes become single, while nested
// brackets stay: "[a [b]]" becomes "a [b]".
TEST(StrToken, CopyAndGetToken) {
  struct Case {
    const char* text;
    int32_t size, result;
    const char* copied;
  } cases[] = {
      {"plain rest", 64, STR_TOKEN_PLAIN, "plain"},
      {"\"say \"\"hi\"\"\"", 64, STR_TOKEN_DOUBLE_QUOTED, "say \"hi\""},
      {"'it''s'", 64, STR_TOKEN_SINGLE_QUOTED, "it's"},
      {"[a [b]]", 64, STR_TOKEN_BRACKETED, "a [b]"},
      {"\"unterminated", 64, STR_TOKEN_DOUBLE_QUOTED, "unterminated"},
      {"abcdef", 4, STR_TOKEN_PLAIN, "abc"},  // cut to size - 1 and a NUL
      {"   ", 64, STR_TOKEN_NONE, ""},
      {"abc", 1, -1, nullptr},
  };
  for (const Case& c : cases) {
    char out[64] = "untouched";
    // The size goes in as the buffer's capacity and comes out as the copied length, so each case
    // works on its own copy: 4 goes in for "abcdef" and 3 comes out with "abc".
    int32_t size = c.size, position = 0;
    EXPECT_EQ(str_get_token(c.text, &position, 0xFF, out, &size), c.result) << c.text;
    if (c.copied != nullptr) {
      // When there is no token the buffer must keep its initial text, so that row's own copied
      // string is not compared.
      EXPECT_STREQ(out, c.result == STR_TOKEN_NONE ? "untouched" : c.copied) << c.text;
      if (c.result != STR_TOKEN_NONE) {
        EXPECT_EQ(size, static_cast<int32_t>(strlen(c.copied))) << c.text;
      }
    }
  }
  char out[8];
  int32_t size = 4;
  // A result of 0 reports a cut copy and 1 a complete one; six characters and the NUL fit into 8
  // but not into 4.
  EXPECT_EQ(str_copy_token("abcdef", 6, 0x100, out, &size), 0);
  size = 8;
  EXPECT_EQ(str_copy_token("abcdef", 6, 0x100, out, &size), 1);
  EXPECT_EQ(str_copy_token("abc", -1, 0, out, &size), -1);
  size = 0;
  EXPECT_EQ(str_copy_token("abc", 3, 0, out, &size), -1);
}

TEST(StrLookup, Prefix) {
  // Each number is the fewest letters that select the entry, so "sto" finds "stop" but "sta" is
  // too short for both "status" and "start". The empty word ends the table, which is why "never"
  // behind it is not found. Case matters.
  const str_prefix_entry table[] = {{"status", 4}, {"stop", 3}, {"start", 5}, {"", 0}, {"never", 1}};
  struct Case {
    const char* word;
    int32_t expected;
  } cases[] = {
      {"stat", 0}, {"status", 0}, {"sto", 1}, {"stop", 1}, {"start", 2}, {"sta", -1},
      {"statusx", -1}, {"st", -1}, {"never", -1}, {"STOP", -1}, {"", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(str_lookup_prefix(c.word, table), c.expected) << c.word;
}

// Scheme and host come back in lower case, and a missing port becomes 49221. Text before an @ is
// the target and the host after it the relay. Malformed URLs give -1; a well-formed URL with an
// unknown scheme gives -2.
TEST(StrLookup, UrlParse) {
  struct Case {
    const char* url;
    int32_t result;
    const char *scheme, *target, *relay;
    int32_t port;
  } cases[] = {
      {"cvtcp://Server.Example", 0, "cvtcp", "server.example", "", 49221},
      {"CVWAN://host:1234", 0, "cvwan", "host", "", 1234},
      {"http://target@relay:8080", 0, "http", "target", "relay", 8080},
      {"http://h:65535", 0, "http", "h", "", 65535},
      {"http://h:0", -1, nullptr, nullptr, nullptr, 0},
      {"http://h:65536", -1, nullptr, nullptr, nullptr, 0},
      {"http://h:", -1, nullptr, nullptr, nullptr, 0},
      {"http://h:80x", -1, nullptr, nullptr, nullptr, 0},
      {"http://target@", -1, nullptr, nullptr, nullptr, 0},
      {"abcdefghijklmnop://h", -1, nullptr, nullptr, nullptr, 0},  // a 16-character scheme
      {"ftp://h", -2, nullptr, nullptr, nullptr, 0},
      {"htt://h", -2, nullptr, nullptr, nullptr, 0},
      {"cvtcp:host", -2, nullptr, nullptr, nullptr, 0},
      {"cvtcp//host", -1, nullptr, nullptr, nullptr, 0},
      {"cvtcp://ho\r\nst", -1, nullptr, nullptr, nullptr, 0},
  };
  for (const Case& c : cases) {
    // The outputs start with markers so that an empty relay or a default port counts only if the
    // parser really wrote it.
    char scheme[16] = "-", target[128] = "-", relay[128] = "-";
    int32_t port = -5;
    EXPECT_EQ(url_parse(c.url, scheme, target, relay, &port), c.result) << c.url;
    if (c.result != 0) continue;
    EXPECT_STREQ(scheme, c.scheme) << c.url;
    EXPECT_STREQ(target, c.target) << c.url;
    EXPECT_STREQ(relay, c.relay) << c.url;
    EXPECT_EQ(port, c.port) << c.url;
  }
  const std::string host127(127, 'h'), host128(128, 'h');
  // 127 characters and a NUL fill a 128-byte array, so 128 is one too many for target and relay
  // alike. Null outputs are accepted when only the verdict matters.
  EXPECT_EQ(url_parse(("cvtcp://" + host127).c_str(), nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(url_parse(("cvtcp://" + host128).c_str(), nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(url_parse(("cvtcp://a@" + host128).c_str(), nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(url_parse(("cvtcp://" + std::string(376, 'h')).c_str(), nullptr, nullptr, nullptr, nullptr), -1);
}

// A drive needs its trailing backslash to be a root, while a share needs both server and share
// names and may omit the backslash. A final "." or ".." directly under a root still counts as the
// root.
TEST(PathRoot, RootsOfDrivesSharesAndThisPlatform) {
  struct Case {
    const char16_t* path;
    int32_t expected;
  } cases[] = {
      {u"\\\\?\\C:\\", 1},
      {u"\\\\?\\c:\\.", 1},
      {u"\\\\?\\C:\\..", 1},
      {u"\\\\?\\C:\\dir", 0},
      {u"\\\\?\\C:", 0},
      {u"\\\\?\\UNC\\server\\share", 1},
      {u"\\\\?\\unc\\server\\share\\", 1},
      {u"\\\\?\\UNC\\server\\share\\..", 1},
      {u"\\\\?\\UNC\\server\\share\\dir", 0},
      {u"\\\\?\\UNC\\server", 0},
      {u"\\\\?\\UNC\\server\\", 0},
      {u"\\\\?\\GlobalRoot\\device\\volume", 1},
      {u"\\\\?\\/", 1},
      {u"/", 1},
      {u"/home", 0},
      {u"", 0},
  };
  // The message shows the path's length because a narrow stream does not print char16_t text as
  // characters.
  for (const Case& c : cases) EXPECT_EQ(path_is_root(c.path), c.expected) << std::u16string(c.path).size();
  EXPECT_EQ(path_is_root("\\\\?\\D:\\"), 1);
  // The cast selects the narrow overload, as a bare nullptr fits either pointer type.
  EXPECT_EQ(path_is_root(static_cast<const char*>(nullptr)), 0);
}

TEST(NetPton, NumericAddressTexts) {
  struct Case {
    int32_t family;
    const char* text;
    int32_t expected;
  } cases[] = {
      {2, "127.0.0.1", 1},   {2, "255.255.255.255", 1}, {2, "010.1.1.1", 1}, {2, "256.1.1.1", 0},
      {2, "1.2.3", 0},       {2, "1.2.3.4.5", 0},       {2, "1..3.4", 0},    {2, "1.2.3.4 ", 0},
      {2, "", 0},            {23, "::", 1},             {23, "::1", 1},      {23, "FE80::1:2", 1},
      {23, "1:2:3:4:5:6:7:8", 1}, {23, "1:2:3:4:5:6:7", 0}, {23, "1:2:3:4:5:6:7:8:9", 0},
      {23, "1::2::3", 0},    {23, "12345::", 0},        {23, "::ffff:192.0.2.1", 1},
      {23, "1:2:3:4:5:6:1.2.3.4", 1}, {23, "1:2:3:4:5:6:7:1.2.3.4", 0}, {23, "1:", 0}, {23, ":1", 0},
      {23, "1::", 1},        {23, "g::", 0},
  };
  for (const Case& c : cases) {
    uint8_t mine[16], theirs[16];
    EXPECT_EQ(net_pton(c.family, c.text, mine), c.expected) << c.text;
    // Where the platform's parser agrees on the text, the bytes agree too.
    if (c.expected == 1 && inet_pton(c.family == 2 ? AF_INET : AF_INET6, c.text, theirs) == 1) {
      EXPECT_EQ(memcmp(mine, theirs, c.family == 2 ? 4 : 16), 0) << c.text;
    }
  }
  uint8_t bytes[16];
  // An unknown family gives -1 and records an error, unlike bad text, which gives 0.
  EXPECT_EQ(net_pton(10, "1.2.3.4", bytes), -1);
  EXPECT_EQ(err_get_last(1), err_make_code(102, 1));
}

TEST(NetPton, TextToSocketAddress) {
  // The IPv6 structure is large enough for both families, which a plain sockaddr is not.
  sockaddr_in6 storage;
  // The non-zero fill makes the later check for port 0 prove that the field was written.
  memset(&storage, 0xEE, sizeof storage);
  auto* address = reinterpret_cast<sockaddr*>(&storage);
  ASSERT_EQ(net_text_to_sockaddr("192.0.2.7", address, 2), 0);
  const auto* in = reinterpret_cast<const sockaddr_in*>(address);
  EXPECT_EQ(in->sin_family, AF_INET);
  EXPECT_EQ(in->sin_port, 0);
  // 192, 0, 2 and 7 are C0, 00, 02 and 07 in hexadecimal, read after conversion from network
  // order.
  EXPECT_EQ(ntohl(in->sin_addr.s_addr), 0xC0000207u);
  ASSERT_EQ(net_text_to_sockaddr("::1", address, 23), 0);
  EXPECT_EQ(storage.sin6_family, AF_INET6);
  EXPECT_EQ(storage.sin6_addr.s6_addr[15], 1);
  // Text of the other family is a plain failure here, -1 rather than the 0 of net_pton.
  EXPECT_EQ(net_text_to_sockaddr("::1", address, 2), -1);
  EXPECT_EQ(net_text_to_sockaddr("1.2.3.4", address, 17), -1);
  EXPECT_EQ(err_get_last(2), err_make_code(102, 2));
}
