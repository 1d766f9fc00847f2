#include <gtest/gtest.h>

#include "config/SecretProperties.h"

// A name holding token, password, secret or key as a word part is secret, however its words are
// joined and in any case; the names listed beside the rule stay visible.
TEST(SecretName, TableOfNamesBothWays) {
  const struct {
    const char* name;
    bool secret;
  } cases[] = {
      // "key" as a word: camelCase, capitals, "-", "_", ".", blanks, brackets
      {"sessionKey", true}, {"encryptionKey", true}, {"aesKey", true}, {"privKey", true}, {"AESKey", true},
      {"aes256Key", true}, {"SESSION_KEY", true}, {"session-key", true}, {"x.key", true}, {"key.id", true},
      {"keyId", true}, {"KEY-1", true}, {"data[key]", true}, {"the key", true}, {"Key", true}, {"hmacKeyValue", true},
      // the other words, anywhere
      {"accessToken", true}, {"X-Auth-Token", true}, {"userPassword", true}, {"client_secret", true},
      {"SECRET", true}, {"pubtoken", true}, {"apikey", true}, {"iv", true},
      {"com.tessarin.interactivetransfer.engine.password", true},
      {"com.tessarin.interactivetransfer.engine.file_crypt_config", true},
      // no secret: "key" inside another word, plural or glued
      {"keys", false}, {"monkey", false}, {"hotkey", false}, {"keyboard", false}, {"symmetricKeys", false},
      {"turkey-count", false}, {"donkeyKong", false}, {"ivory", false}, {"destination_dir", false},
      // listed beside the rule: a public signing key, a public key, a key file's path, a text's lookup key
      {"update-signing-key", false}, {"UPDATE_SIGNING_KEY", false}, {"publicKey", false}, {"public_key", false},
      {"wsbrowser-key-file", false}, {"keyFile", false}, {"TESSARIN_KEY_FILE", false}, {"releaseNotesTextKey", false},
      // (a listed name with anything more is not the listed name)
      {"publicKeyAndPrivateKey", true}, {"update-signing-key2", false}, {"my-update-signing-key", true},
  };
  for (const auto& c : cases) EXPECT_EQ(config::isSecretName(c.name), c.secret) << c.name;
}
