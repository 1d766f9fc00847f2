// The raced RSA key generation: whatever the number of attempts, one key of the designed kind (the
// size asked, exponent 65537, passing the cipher library's full key check), a new one every time,
// every losing attempt ended and freed (AddressSanitizer's leak check sees a loser that is kept), and
// nothing left in the caller's error queue for its next TLS call.

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "modules/RsaKeyRace.h"

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

std::string modulusHex(EVP_PKEY* key) {
  BIGNUM* modulus = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &modulus) != 1) return {};
  char* hex = BN_bn2hex(modulus);
  std::string text(hex);
  OPENSSL_free(hex);
  BN_free(modulus);
  return text;
}

unsigned long exponentOf(EVP_PKEY* key) {
  BIGNUM* exponent = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &exponent) != 1) return 0;
  const unsigned long value = BN_get_word(exponent);
  BN_free(exponent);
  return value;
}

void expectDesignedKey(EVP_PKEY* key, int bits) {
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key), bits);
  EXPECT_EQ(exponentOf(key), static_cast<unsigned long>(rsa_key::kPublicExponent));
  const std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr),
                                                                        &EVP_PKEY_CTX_free);
  ASSERT_TRUE(check);
  EXPECT_EQ(EVP_PKEY_check(check.get()), 1);
}

TEST(RsaKeyRace, EveryNumberOfAttemptsGivesOneNewKeyOfTheDesignedKindAndACleanErrorQueue) {
  std::set<std::string> moduli;
  // 0 counts as one; more attempts than processors still end.
  for (const unsigned attempts : {0u, 1u, 2u, 4u, 16u}) {
    SCOPED_TRACE(attempts);
    ERR_clear_error();
    const Key key(rsa_key::generate(2048, attempts), &EVP_PKEY_free);
    EXPECT_EQ(ERR_peek_error(), 0ul);  // a stopped attempt is no error of the caller's
    expectDesignedKey(key.get(), 2048);
    EXPECT_TRUE(moduli.insert(modulusHex(key.get())).second);
  }
}

TEST(RsaKeyRace, RacesOnSeveralThreadsAtOnceStayApart) {
  std::vector<Key> keys;
  for (int i = 0; i < 4; ++i) keys.emplace_back(nullptr, &EVP_PKEY_free);
  std::vector<std::thread> callers;
  for (Key& key : keys) callers.emplace_back([&key] { key.reset(rsa_key::generate(1024, 3)); });
  for (std::thread& caller : callers) caller.join();
  std::set<std::string> moduli;
  for (const Key& key : keys) {
    expectDesignedKey(key.get(), 1024);
    if (key) {
      EXPECT_TRUE(moduli.insert(modulusHex(key.get())).second);
    }
  }
}

TEST(RsaKeyRace, ASizeTheLibraryRefusesGivesNoKeyAndLeavesTheReason) {
  ERR_clear_error();
  EXPECT_EQ(rsa_key::generate(256, 3), nullptr);  // below the library's smallest size
  EXPECT_NE(ERR_peek_error(), 0ul);
  ERR_clear_error();
}

TEST(RsaKeyRace, TheDefaultIsOneToFourAttempts) {
  EXPECT_GE(rsa_key::defaultAttempts(), 1u);
  EXPECT_LE(rsa_key::defaultAttempts(), 4u);
}

}  // namespace
