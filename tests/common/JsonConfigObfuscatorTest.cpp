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

TEST(JsonConfigObfuscator, StoredFormAndRoundTrip) {
  const JsonConfigObfuscator obfuscator = nistObfuscator();
  // AES-256-CTR of the NIST SP 800-38A vector, then Base64.
  const bytes_t plain = decode_hex("6bc1bee22e409f96e93d7e117393172a");
  EXPECT_EQ(obfuscator.encrypt(std::string(plain.begin(), plain.end())), "YB7DE3dXiaW3p/UEu/PSKA==");

  EXPECT_EQ(obfuscator.encrypt("abc").size(), 4u);
  const std::string four = obfuscator.encrypt("abcd");
  EXPECT_EQ(four.size(), 8u);
  EXPECT_EQ(four.substr(6), "==");

  for (const std::string& token : {std::string("a"), std::string("eyJhbGciOiJIUzI1NiJ9.payload.sig"),
                                   std::string("\0\xff\n\r", 4), std::string(5000, 'T')}) {
    const std::string stored = obfuscator.encrypt(token);
    EXPECT_EQ(stored.find('\n'), std::string::npos);
    EXPECT_EQ(obfuscator.encrypt(token), stored);
    EXPECT_EQ(obfuscator.decrypt(stored), token);
  }
}

TEST(JsonConfigObfuscator, EmptyTextWrongKeysAndBadStoredText) {
  const JsonConfigObfuscator broken(bytes_t(31), bytes_t(16));
  EXPECT_EQ(broken.encrypt(""), "");  // the cipher is not touched
  EXPECT_EQ(broken.decrypt(""), "");
  try {
    broken.encrypt("x");
    ADD_FAILURE();
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "Invalid length. The length is smaller than the minimum value.");
  }
  EXPECT_THROW(JsonConfigObfuscator(bytes_t(32), bytes_t(17)).decrypt("YWJj"), std::length_error);

  const JsonConfigObfuscator obfuscator = nistObfuscator();
  EXPECT_EQ(obfuscator.decrypt("!!!!"), "");
  EXPECT_NO_THROW(obfuscator.decrypt("YB7D!!"));
}

TEST(JsonConfigObfuscator, ProgramsSharingAKeyFileStoreTheSameText) {
  TempFolder temp;
  ::setenv("TESSARIN_KEY_FILE", temp.file("installation.keys").c_str(), 1);
  const std::string token = "portal-access-token-1234";
  // The first program creates the key file; a second one reads it.
  const std::string first = runInChildProcess([&] { return JsonConfigObfuscator().encrypt(token); });
  const std::string second = runInChildProcess([&] { return JsonConfigObfuscator().encrypt(token); });
  EXPECT_EQ(first, second);
  EXPECT_EQ(JsonConfigObfuscator().decrypt(first), token);
  EXPECT_NE(first, nistObfuscator().encrypt(token));

  ::setenv("TESSARIN_KEY_FILE", temp.file("other.keys").c_str(), 1);
  EXPECT_NE(runInChildProcess([&] { return JsonConfigObfuscator().encrypt(token); }), first);

  ::setenv("TESSARIN_KEY_FILE", temp.write("broken.keys", "token-key=zz\n").c_str(), 1);
  EXPECT_THROW(JsonConfigObfuscator().encrypt(token), std::runtime_error);
}
