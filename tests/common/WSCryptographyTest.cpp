#include <gtest/gtest.h>

#include <cstdlib>

#include "common/WSCryptography.h"
#include "tests/support/LineCapture.h"
#include "tests/support/TempFolder.h"

namespace {

using bytes_t = WSCryptography::bytes_t;

bytes_t bytesOf(const std::string& text) { return bytes_t(text.begin(), text.end()); }

WSCryptography testCryptography() { return WSCryptography(bytes_t(32, 0x11), bytes_t(32, 0x22)); }

}  // namespace

TEST(WSCryptography, RoundTripAndForm) {
  LineCapture capture;
  const WSCryptography crypto = testCryptography();
  for (std::size_t n : {0u, 1u, 16u, 1000u}) {
    const bytes_t plain(n, 0x5a);
    const bytes_t sealed = crypto.encrypt(plain, "cert.pem");
    EXPECT_EQ(sealed.size(), n + 16);
    EXPECT_EQ(crypto.encrypt(plain, "cert.pem"), sealed);  // deterministic per file name
    EXPECT_EQ(crypto.decrypt(sealed, "cert.pem"), plain);
  }
  EXPECT_TRUE(capture.lines().empty());
}

// Each file has its own nonce: the two files of the local link never share a keystream, so knowing one
// plaintext (the certificate) tells nothing about the other (the private key).
TEST(WSCryptography, FilesDoNotShareAKeystream) {
  const WSCryptography crypto = testCryptography();
  const bytes_t certificate = bytesOf("-----BEGIN CERTIFICATE-----\nMIIB...known to everyone.......\n");
  const bytes_t key = bytesOf("-----BEGIN PRIVATE KEY-----\nMIGH...the secret..............\n");
  ASSERT_EQ(certificate.size(), key.size());
  const bytes_t sealedCertificate = crypto.encrypt(certificate, "cert.pem");
  const bytes_t sealedKey = crypto.encrypt(key, "key.pem");
  bytes_t recovered(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) recovered[i] = sealedKey[i] ^ sealedCertificate[i] ^ certificate[i];
  EXPECT_NE(recovered, key);

  LineCapture capture;
  EXPECT_TRUE(crypto.decrypt(sealedKey, "cert.pem").empty());  // swapped files are refused
  EXPECT_TRUE(capture.hasLineEndingWith("Invalid encrypted data"));
  EXPECT_TRUE(WSCryptography(bytes_t(32, 0x12), bytes_t(32, 0x22)).decrypt(sealedKey, "key.pem").empty());
}

TEST(WSCryptography, EveryFlippedByteAndShortInputIsRefused) {
  const WSCryptography crypto = testCryptography();
  const bytes_t sealed = crypto.encrypt(bytesOf("private key bytes, 32 of them..."), "key.pem");
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    LineCapture capture;
    bytes_t damaged = sealed;
    damaged[i] ^= 0x01;
    EXPECT_TRUE(crypto.decrypt(damaged, "key.pem").empty()) << i;
    EXPECT_TRUE(capture.hasLineEndingWith("[WSCryptography-ERROR] Invalid encrypted data")) << i;
  }
  for (std::size_t n = 0; n < 16; ++n) {
    LineCapture capture;
    EXPECT_TRUE(crypto.decrypt(bytes_t(sealed.begin(), sealed.begin() + static_cast<long>(n)), "key.pem").empty());
    EXPECT_TRUE(capture.hasLineEndingWith("Invalid encrypted data")) << n;
  }
  // The tag alone is the encrypted form of nothing.
  EXPECT_TRUE(crypto.decrypt(bytes_t(sealed.end() - 16, sealed.end()), "key.pem").empty());
}

TEST(WSCryptography, DecryptFileUsesItsName) {
  TempFolder temp;
  const WSCryptography crypto = testCryptography();
  const bytes_t plain = bytesOf("certificate text");
  const bytes_t sealed = crypto.encrypt(plain, "cert.pem");
  temp.write("cert.pem", std::string(sealed.begin(), sealed.end()));
  EXPECT_EQ(crypto.decryptFile(fileops::FilePath(temp.file("cert.pem"))), plain);

  LineCapture capture;
  logger::get_logger("WSCryptography")->set_level(logger::warning);
  temp.write("key.pem", std::string(sealed.begin(), sealed.end()));
  EXPECT_TRUE(crypto.decryptFile(fileops::FilePath(temp.file("key.pem"))).empty());
  EXPECT_TRUE(capture.hasLineEndingWith("Invalid encrypted data"));
  EXPECT_TRUE(crypto.decryptFile(fileops::FilePath(temp.file("missing.pem"))).empty());
  EXPECT_TRUE(capture.hasLineEndingWith("[WSCryptography-WARN] Unable to open file for read"));
  temp.write("empty.pem", "");
  EXPECT_TRUE(crypto.decryptFile(fileops::FilePath(temp.file("empty.pem"))).empty());
}

TEST(WSCryptography, InstallationKeyFile) {
  TempFolder temp;
  ::setenv("TESSARIN_KEY_FILE", temp.file("installation.keys").c_str(), 1);
  const bytes_t plain = bytesOf("key material");
  const bytes_t sealed = WSCryptography().encrypt(plain, "key.pem");
  EXPECT_EQ(WSCryptography().decrypt(sealed, "key.pem"), plain);
  EXPECT_NE(sealed, testCryptography().encrypt(plain, "key.pem"));

  LineCapture capture;
  ::setenv("TESSARIN_KEY_FILE", temp.write("broken.keys", "nonsense\n").c_str(), 1);
  EXPECT_TRUE(WSCryptography().encrypt(plain, "key.pem").empty());
  EXPECT_TRUE(capture.hasLineContaining("[WSCryptography-ERROR] Unable to get the local data key: Invalid installation key file"));
}
