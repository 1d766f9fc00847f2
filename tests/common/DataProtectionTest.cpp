/*
 * Covers the sealing of short secrets as one line of Base64 text under keys from an installation's
 * key file. protect() and unprotect() are run as a pair under one key file, and then with altered
 * text, another key file and a pinned text. The key file is created on first use, so objects built
 * from the same path can read each other's output.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/Base64Codec.h"
#include "common/DataProtection.h"
#include "common/InstallationKeys.h"
#include "tests/support/TempFolder.h"

using tessarin::crypto::InstallationKeys;

namespace {

// A key file with fixed values: the local-data key is the bytes 00 01 ... 1f.
std::string fixedKeyFile(const TempFolder& folder) {
  // The digits are built from the upper and lower half of each number, so 31 gives "1f". The first
  // 32 digits then serve as the 16-byte iv.
  std::string hex32, hex16;
  for (int i = 0; i < 32; ++i) {
    static const char digits[] = "0123456789abcdef";
    hex32 += digits[i >> 4];
    hex32 += digits[i & 15];
  }
  hex16 = hex32.substr(0, 32);
  return folder.write("fixed.keys", "token-key=" + hex32 + "\ntoken-iv=" + hex16 + "\nlocal-data-key=" + hex32 +
                                        "\nlocal-data-nonce-key=" + hex32 + "\n");
}

class DataProtectionTest : public ::testing::Test {
 protected:
  TempFolder folder_;
  // Declared after the folder, because members are built in this order and the key file is created
  // inside it.
  const DataProtection protection_{InstallationKeys::loadOrCreate(folder_.file("installation.keys"))};
};

TEST_F(DataProtectionTest, RoundTripWithAFreshNonceEachTime) {
  // The explicit length of 3 keeps the leading zero byte, where a plain literal would end at once.
  for (const std::string& secret :
       {std::string("t"), std::string("eyJhbGciOiJIUzI1NiJ9.payload.sig"), std::string("\0\xff\n", 3), std::string(3000, 'k')}) {
    const std::string sealed = protection_.protect(secret);
    // A single letter such as "t" can occur in Base64 by chance, so only longer secrets are
    // searched for.
    if (secret.size() > 8) {
      EXPECT_EQ(sealed.find(secret), std::string::npos);
    }
    EXPECT_EQ(sealed.find_first_of("\r\n"), std::string::npos);
    // Base64 of the version byte, nonce, ciphertext and tag.
    EXPECT_EQ(Base64Codec().decodeToString(sealed).size(), 1 + 12 + secret.size() + 16);
    EXPECT_NE(protection_.protect(secret), sealed);
    std::string clear = "stale";
    ASSERT_TRUE(protection_.unprotect(sealed, clear));
    EXPECT_EQ(clear, secret);
  }
}

TEST_F(DataProtectionTest, EmptyTextStaysEmpty) {
  EXPECT_EQ(protection_.protect(""), "");
  std::string clear = "stale";
  EXPECT_TRUE(protection_.unprotect("", clear));
  EXPECT_EQ(clear, "");
}

TEST_F(DataProtectionTest, RefusesWhatItDidNotSealUnderThisKeyFile) {
  const std::string sealed = protection_.protect("manifest-token-1234");
  const std::string bytes = Base64Codec().decodeToString(sealed);
  std::vector<std::string> refused;
  // One bit is flipped in each part: the version byte at 0, the nonce (1 to 12) at 5, the
  // ciphertext (from 13) at 20 and the tag at the last byte.
  for (std::size_t i : {std::size_t(0), std::size_t(5), std::size_t(20), bytes.size() - 1}) {
    std::string changed = bytes;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    refused.push_back(Base64Codec().encode(changed));
  }
  refused.push_back(Base64Codec().encode(bytes.substr(0, bytes.size() - 1)));  // cut short
  refused.push_back(Base64Codec().encode(bytes.substr(0, 28)));                // no ciphertext left
  refused.push_back(sealed.substr(0, sealed.size() - 1));                      // not Base64 any more
  refused.push_back("manifest-token-1234");                                    // a token in clear
  refused.push_back(DataProtection(InstallationKeys::loadOrCreate(folder_.file("other.keys"))).protect("manifest-token-1234"));
  for (const std::string& text : refused) {
    std::string clear = "stale";
    EXPECT_FALSE(protection_.unprotect(text, clear)) << text;
    // A refusal also empties the output, so a caller who ignores the result is not left with the
    // old text.
    EXPECT_EQ(clear, "");
  }
}

// Pinned by a text computed outside this code base (HMAC-SHA256 key derivation, AES-256-GCM with the
// nonce 00 01 ... 0b), so that protected tokens stay readable whatever this implementation becomes.
TEST(DataProtection, ReadsAPinnedText) {
  TempFolder folder;
  const DataProtection protection(InstallationKeys::loadOrCreate(fixedKeyFile(folder)));
  std::string clear;
  ASSERT_TRUE(protection.unprotect("AQABAgMEBQYHCAkKCw+SWqTErYdIbZKBt3vy4RYktUNTHOpmqj/523VFHy/M5S1z", clear));
  EXPECT_EQ(clear, "manifest-token-1234");
}

TEST(DataProtection, TheDefaultUsesTheInstallationsKeyFile) {
  TempFolder folder;
  ::setenv("TESSARIN_KEY_FILE", folder.file("installation.keys").c_str(), 1);
  // The variable has to be set before this object is built. The second object below names the same
  // file directly, so it can read the text only if the default took its keys from there.
  const std::string sealed = DataProtection().protect("secret");
  std::string clear;
  EXPECT_TRUE(DataProtection(InstallationKeys::loadOrCreate(folder.file("installation.keys"))).unprotect(sealed, clear));
  EXPECT_EQ(clear, "secret");
  ::unsetenv("TESSARIN_KEY_FILE");
}

}  // namespace
