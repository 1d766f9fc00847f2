#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "common/JsonConfigObfuscator.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

using tessarin::crypto::bytes_t;
using tessarin::crypto::decode_hex;

namespace {

JsonConfigObfuscator nistObfuscator() {
  return JsonConfigObfuscator(decode_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"),
                              decode_hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"));
}

}  // namespace

// Both forms pinned by vectors computed outside this code base (AES-256 with the NIST SP 800-38A key
// and counter block), so a stored token stays readable whatever this implementation becomes.
TEST(JsonConfigObfuscator, ReadsPinnedVectorsOfBothForms) {
  const JsonConfigObfuscator obfuscator = nistObfuscator();
  EXPECT_EQ(obfuscator.decrypt("e7APhTh7O1I9+e5mu02xbTELB7BiUyoy"), "portal-access-token-1234");  // designed
  EXPECT_EQ(obfuscator.decrypt("v2:AAECAwQFBgcICQoLey0vxzIuS3pRH3kD8qQOFkaWbz6hRslFeDo2sTa4TCKsk+KAeHifSg=="),
            "portal-access-token-1234");  // checked, nonce 00 01 ... 0b
  EXPECT_FALSE(JsonConfigObfuscator::isCheckedForm("e7APhTh7O1I9+e5mu02xbTELB7BiUyoy"));
  EXPECT_TRUE(JsonConfigObfuscator::isCheckedForm("v2:AAEC"));
}

TEST(JsonConfigObfuscator, CheckedFormRoundTripWithAFreshNoncePerToken) {
  const JsonConfigObfuscator obfuscator = nistObfuscator();
  for (const std::string& token : {std::string("a"), std::string("eyJhbGciOiJIUzI1NiJ9.payload.sig"),
                                   std::string("\0\xff\n\r", 4), std::string(5000, 'T')}) {
    const std::string stored = obfuscator.encrypt(token);
    EXPECT_TRUE(JsonConfigObfuscator::isCheckedForm(stored));
    EXPECT_EQ(stored.find_first_of("\r\n"), std::string::npos);
    // "v2:" and the Base64 of nonce (12), ciphertext and tag (16).
    EXPECT_EQ(stored.size(), 3 + (token.size() + 28 + 2) / 3 * 4);
    EXPECT_NE(obfuscator.encrypt(token), stored);
    EXPECT_EQ(obfuscator.decrypt(stored), token);
  }
  // Tokens with equal beginnings share nothing: the old form gave equal leading ciphertext bytes.
  Base64Codec base64;
  const std::string first = base64.decodeToString(obfuscator.encrypt("same-prefix-AAAA").substr(3));
  const std::string second = base64.decodeToString(obfuscator.encrypt("same-prefix-BBBB").substr(3));
  ASSERT_EQ(first.size(), second.size());
  EXPECT_NE(first.substr(0, 12), second.substr(0, 12));         // nonces
  EXPECT_NE(first.substr(12, 12), second.substr(12, 12));       // ciphertext of "same-prefix-"
}

// A token that does not pass as one of this installation's tokens is refused with an error that holds
// nothing of the token, never turned into other bytes.
TEST(JsonConfigObfuscator, UnreadableTokensAreRefused) {
  const JsonConfigObfuscator obfuscator = nistObfuscator();
  const JsonConfigObfuscator other(bytes_t(32, 0x42), bytes_t(16, 0x24));
  const std::string token = "portal-access-token-1234";
  const std::string checked = obfuscator.encrypt(token);
  // One Base64 character changed in its high bits (the last ones before "=" also carry padding bits).
  std::string damaged = checked;
  const std::size_t at = checked.size() / 2;
  damaged[at] = damaged[at] == 'A' ? 'g' : 'A';
  const std::string designed = "e7APhTh7O1I9+e5mu02xbTELB7BiUyoy";
  const struct {
    const JsonConfigObfuscator& reader;
    std::string stored;
  } cases[] = {
      {other, checked},                        // another key file
      {other, designed},                       // designed form under another key: not a plausible token
      {obfuscator, damaged},                   // damaged
      {obfuscator, checked.substr(0, 30)},     // cut short
      {obfuscator, "v2:"},                     // nothing after the prefix
      {obfuscator, "!!!!"},                    // not Base64
      {obfuscator, "e7APhTh7O1I9+e5mu02xbTELB7BiUy!!"},  // not canonical Base64
      {obfuscator, "YB7DE3dXiaW3p/UEu/PSKA=="},  // designed form of binary bytes (the NIST block)
  };
  for (const auto& c : cases) {
    try {
      const std::string read = c.reader.decrypt(c.stored);
      ADD_FAILURE() << c.stored << " read as " << read.size() << " bytes";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("stored token fails its check", 0), 0u) << e.what();
      EXPECT_EQ(std::string(e.what()).find("portal"), std::string::npos);
    }
  }
}

TEST(JsonConfigObfuscator, EmptyTextAndWrongKeyLengths) {
  const JsonConfigObfuscator broken(bytes_t(31), bytes_t(16));
  EXPECT_EQ(broken.encrypt(""), "");  // the cipher is not touched
  EXPECT_EQ(broken.decrypt(""), "");
  try {
    broken.encrypt("x");
    ADD_FAILURE();
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "Invalid length. The length is smaller than the minimum value.");
  }
  EXPECT_THROW(broken.decrypt("v2:AAECAwQFBgcICQoLey0vxzIuS3pRH3kD8qQOFkaWbz6hRslFeDo2sTa4TCKsk+KAeHifSg=="),
               std::length_error);
  EXPECT_THROW(JsonConfigObfuscator(bytes_t(32), bytes_t(17)).decrypt("YWJj"), std::length_error);
}

TEST(JsonConfigObfuscator, PlausibleTokens) {
  EXPECT_TRUE(JsonConfigObfuscator::isPlausibleToken("eyJhbGciOiJIUzI1NiJ9.payload.sig~_-+/="));
  for (const std::string& text : {std::string(""), std::string("with blank"), std::string("tab\t"),
                                  std::string("nul\0", 4), std::string("\x7f"), std::string("\xc3\xa9")})
    EXPECT_FALSE(JsonConfigObfuscator::isPlausibleToken(text)) << text;
}

TEST(JsonConfigObfuscator, ProgramsSharingAKeyFileReadEachOthersTokens) {
  TempFolder temp;
  ::setenv("TESSARIN_KEY_FILE", temp.file("installation.keys").c_str(), 1);
  const std::string token = "portal-access-token-1234";
  // The first program creates the key file; a second one reads it.
  const std::string first = runInChildProcess([&] { return JsonConfigObfuscator().encrypt(token); });
  const std::string second = runInChildProcess([&] { return JsonConfigObfuscator().decrypt(first); });
  EXPECT_EQ(second, token);
  EXPECT_EQ(JsonConfigObfuscator().decrypt(first), token);
  EXPECT_THROW(nistObfuscator().decrypt(first), std::runtime_error);

  // Another key file (another HOME, a deleted file): the token fails its check.
  ::setenv("TESSARIN_KEY_FILE", temp.file("other.keys").c_str(), 1);
  EXPECT_EQ(runInChildProcess([&] {
              try {
                return JsonConfigObfuscator().decrypt(first);
              } catch (const std::runtime_error& e) {
                return std::string("refused");
              }
            }),
            "refused");

  ::setenv("TESSARIN_KEY_FILE", temp.write("broken.keys", "token-key=zz\n").c_str(), 1);
  EXPECT_THROW(JsonConfigObfuscator().encrypt(token), std::runtime_error);
}
