#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/SecurityKey.h"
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
    ASSERT_EQ(sealed.size(), 16 + n + 16);  // header, ciphertext, tag
    EXPECT_EQ(bytes_t(sealed.begin(), sealed.begin() + 4), (bytes_t{'T', 'L', 'F', 2}));
    EXPECT_EQ(crypto.decrypt(sealed, "cert.pem"), plain);
  }
  EXPECT_TRUE(capture.lines().empty());
}

// Both forms pinned by vectors computed outside this code base (key 11.., nonce key 22..), so files
// written by earlier versions and by this one stay readable.
TEST(WSCryptography, ReadsPinnedFilesOfBothVersions) {
  const WSCryptography crypto = testCryptography();
  const bytes_t plain = bytesOf("certificate text");
  // Version 1: no header, the nonce derived from the file name.
  EXPECT_EQ(crypto.decrypt(tessarin::crypto::decode_hex(
                               "994ecadc042ffae2faf44f8ed22b43f50fc1e08f269a3e9a80b4b1bea1e6bb05"),
                           "cert.pem"),
            plain);
  // Version 2: "TLF", 2, the nonce 33.. in the header.
  EXPECT_EQ(crypto.decrypt(tessarin::crypto::decode_hex("544c4602333333333333333333333333e7e62032a3f41c4fd3cc8e4dd34e9b5c"
                                                        "316b0316d639ebbcc0bf8c3348867913"),
                           "cert.pem"),
            plain);
}

// A file written again under the same name (a renewed certificate) gets a nonce of its own: the two
// writes never share a keystream, so knowing one plaintext tells nothing about the other.
TEST(WSCryptography, EveryWriteHasItsOwnNonce) {
  const WSCryptography crypto = testCryptography();
  const bytes_t oldKey = bytesOf("-----BEGIN PRIVATE KEY-----\nMIGH...the old one, now public...\n");
  const bytes_t newKey = bytesOf("-----BEGIN PRIVATE KEY-----\nMIGH...the secret new one........\n");
  ASSERT_EQ(oldKey.size(), newKey.size());
  const bytes_t first = crypto.encrypt(oldKey, "key.pem");
  const bytes_t second = crypto.encrypt(newKey, "key.pem");
  EXPECT_NE(bytes_t(first.begin() + 4, first.begin() + 16), bytes_t(second.begin() + 4, second.begin() + 16));
  bytes_t recovered(newKey.size());
  for (std::size_t i = 0; i < newKey.size(); ++i) recovered[i] = second[16 + i] ^ first[16 + i] ^ oldKey[i];
  EXPECT_NE(recovered, newKey);
  EXPECT_EQ(crypto.decrypt(first, "key.pem"), oldKey);
  EXPECT_EQ(crypto.decrypt(second, "key.pem"), newKey);

  LineCapture capture;
  EXPECT_TRUE(crypto.decrypt(second, "cert.pem").empty());  // swapped files are refused
  EXPECT_TRUE(capture.hasLineEndingWith("Invalid encrypted data"));
  EXPECT_TRUE(WSCryptography(bytes_t(32, 0x12), bytes_t(32, 0x22)).decrypt(second, "key.pem").empty());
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
  // Cut anywhere, the data is refused (the header alone, the header and part of the tag, ...).
  for (std::size_t n : {16u, 20u, 31u, 40u}) {
    LineCapture capture;
    EXPECT_TRUE(crypto.decrypt(bytes_t(sealed.begin(), sealed.begin() + static_cast<long>(n)), "key.pem").empty());
    EXPECT_TRUE(capture.hasLineEndingWith("Invalid encrypted data")) << n;
  }
}

// Each thread keeps its cipher context from call to call: sealing and opening in turn, under two keys,
// with refused data in between, every call must give what a fresh context gives.
TEST(WSCryptography, ThreadsAlternatingKeysDirectionsAndFailures) {
  const WSCryptography first = testCryptography();
  const WSCryptography second(bytes_t(32, 0x33), bytes_t(32, 0x44));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const bytes_t plain = bytesOf("record " + std::to_string(t) + "/" + std::to_string(i));
        const WSCryptography& crypto = i % 2 ? first : second;
        const WSCryptography& other = i % 2 ? second : first;
        const bytes_t sealed = crypto.encrypt(plain, "cert.pem");
        if (other.decrypt(sealed, "cert.pem") != bytes_t()) ++wrong;        // another key: refused
        if (crypto.decrypt(sealed, "key.pem") != bytes_t()) ++wrong;        // another name: refused
        if (crypto.decrypt(sealed, "cert.pem") != plain) ++wrong;           // then opens as ever
        if (other.decrypt(other.encrypt(plain, "a"), "a") != plain) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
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
  // A folder opens for reading but has no size.
  std::filesystem::create_directory(temp.file("folder.pem"));
  capture.clear();
  EXPECT_TRUE(crypto.decryptFile(fileops::FilePath(temp.file("folder.pem"))).empty());
  EXPECT_TRUE(capture.hasLineEndingWith("[WSCryptography-WARN] Unable to open file for read"));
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
