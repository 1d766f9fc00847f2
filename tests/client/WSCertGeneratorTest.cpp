// The local server's key and certificate: sealed owner-only files with the designed profile, the
// checks that send a pair back to be made anew (clock seam), a read-only folder, and the readers'
// pair check against a rewrite in progress.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "client/WSCertGenerator.h"
#include "common/AppEnvironment.h"
#include "common/WSCryptography.h"
#include "modules/LocalCertificateFiles.h"
#include "tests/support/LineCapture.h"
#include "tests/support/PemObjects.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Unprivileged.h"

using client::WSCertGenerator;

namespace {

namespace fs = std::filesystem;
using bytes_t = WSCryptography::bytes_t;

constexpr std::time_t kDay = 24 * 60 * 60;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

unsigned modeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::vector<std::pair<std::string, std::string>> nameEntries(X509_NAME* name) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
    entries.emplace_back(OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry))),
                         std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                                     static_cast<std::size_t>(ASN1_STRING_length(data))));
  }
  return entries;
}

class WSCertGeneratorTest : public ::testing::Test {
 protected:
  void SetUp() override { logger::get_logger("WSCertGenerator")->set_level(logger::trace); }

  std::unique_ptr<WSCertGenerator> generator() {
    return std::make_unique<WSCertGenerator>(fileops::FilePath(base.path()), [this] { return clock; }, crypto);
  }
  std::string certFile() const { return base.file("openssl/cert.pem"); }
  std::string keyFile() const { return base.file("openssl/key.pem"); }
  std::string decrypted(const std::string& path) const {
    const bytes_t plain = crypto->decryptFile(fileops::FilePath(path));
    return std::string(plain.begin(), plain.end());
  }
  void seal(const std::string& path, const std::string& text) const {
    const bytes_t sealed = crypto->encrypt(bytes_t(text.begin(), text.end()), fs::path(path).filename().string());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(sealed.data()),
                                               static_cast<std::streamsize>(sealed.size()));
  }
  LocalCertificateFiles readers(LocalCertificateFiles::Pause pause = {}) const {
    return LocalCertificateFiles(AppEnvironment::create(fileops::FilePath(base.path())), crypto, std::move(pause));
  }

  TempFolder base;
  std::time_t clock = std::time(nullptr);
  std::shared_ptr<const WSCryptography> crypto =
      std::make_shared<const WSCryptography>(bytes_t(32, 0x5a), bytes_t(32, 0xa5));
  LineCapture lines;
};

TEST_F(WSCertGeneratorTest, WritesASealedOwnerOnlyPairWithTheDesignedProfile) {
  generator()->createCertificates();
  EXPECT_TRUE(lines.hasLineContaining("SSL_WS: Success writing private key to file: " + keyFile()));
  EXPECT_TRUE(lines.hasLineContaining("SSL_WS: Success writing certificate to file: " + certFile()));
  EXPECT_EQ(modeOf(base.file("openssl")), 0700u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(base.file("openssl"))) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"cert.pem", "key.pem"}));  // no temporary file left

  for (const auto& [path, header] : {std::pair<std::string, std::string>{certFile(), "-----BEGIN CERTIFICATE-----\n"},
                                     {keyFile(), "-----BEGIN PRIVATE KEY-----\n"}}) {
    SCOPED_TRACE(path);
    const std::string onDisk = readAll(path);
    const std::string pem = decrypted(path);
    EXPECT_EQ(pem.rfind(header, 0), 0u);
    EXPECT_EQ(onDisk.size(), pem.size() + WSCryptography::kHeaderLength + 16);
    EXPECT_EQ(onDisk.find("-----BEGIN"), std::string::npos);
    EXPECT_EQ(modeOf(path), 0600u);
  }

  const test_pem::CertPtr cert = test_pem::readCertificate(decrypted(certFile()));
  const test_pem::KeyPtr key = test_pem::readKey(decrypted(keyFile()));
  ASSERT_TRUE(cert && key);
  EXPECT_EQ(X509_get_version(cert.get()), 2);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())), 1);
  int days = 0, seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())), 1);
  EXPECT_EQ(days, 365);
  EXPECT_EQ(seconds, 0);
  EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(cert.get()), &clock), -1);  // not before: the moment of making
  std::time_t justBefore = clock - 1;
  EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(cert.get()), &justBefore), 1);
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
  BIGNUM* exponent = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &exponent), 1);
  EXPECT_EQ(BN_get_word(exponent), 65537u);
  BN_free(exponent);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.get()), 1);
  EXPECT_EQ(nameEntries(X509_get_subject_name(cert.get())),
            (std::vector<std::pair<std::string, std::string>>{{"C", "US"},
                                                              {"ST", WSCertGenerator::kSubjectState},
                                                              {"L", WSCertGenerator::kSubjectLocality},
                                                              {"O", "Tessarin Inc."},
                                                              {"CN", "TessarinApp"}}));
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
  EXPECT_EQ(X509_get_ext_count(cert.get()), 0);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);
  EXPECT_EQ(X509_verify(cert.get(), key.get()), 1);

  EXPECT_TRUE(generator()->checkCertificates());
  EXPECT_TRUE(LocalCertificateFiles::matches(decrypted(certFile()), decrypted(keyFile())));
}

TEST_F(WSCertGeneratorTest, TwoPairsInARowShareSerialAndNamesButNotTheKey) {
  generator()->createCertificates();
  const std::string firstKey = decrypted(keyFile());
  const test_pem::CertPtr first = test_pem::readCertificate(decrypted(certFile()));
  const std::string firstSealedHeader = readAll(keyFile()).substr(0, WSCryptography::kHeaderLength);
  generator()->createCertificates();
  const test_pem::CertPtr second = test_pem::readCertificate(decrypted(certFile()));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(second.get())), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(first.get()), X509_get_subject_name(second.get())), 0);
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(first.get()), X509_get_issuer_name(second.get())), 0);
  EXPECT_NE(decrypted(keyFile()), firstKey);
  EXPECT_NE(readAll(keyFile()).substr(0, WSCryptography::kHeaderLength), firstSealedHeader);  // a new nonce
  EXPECT_TRUE(generator()->checkCertificates());
}

TEST_F(WSCertGeneratorTest, ChecksRejectEveryUnusablePairWithItsLine) {
  const test_pem::KeyPtr ecKey(EVP_EC_gen("P-256"));
  ASSERT_TRUE(ecKey);
  struct Case {
    const char* name;
    std::function<void()> spoil;  // run on a fresh, valid pair
    const char* line;             // "" : no line of the generator at all
  };
  const Case cases[] = {
      {"both files missing",
       [&] {
         fs::remove(keyFile());
         fs::remove(certFile());
       },
       ""},
      {"key file missing", [&] { fs::remove(keyFile()); }, ""},
      {"certificate file missing", [&] { fs::remove(certFile()); }, ""},
      {"expired: made 366 days ago", [&] {
         clock -= 366 * kDay;
         generator()->createCertificates();
         clock += 366 * kDay;
       },
       "SSL_WS: Cert expiry validation failed with result: -1"},
      {"clock set back before the start", [&] { clock -= kDay; },
       "SSL_WS: Cert content validation failed with result: 0"},
      {"certificate stored in the clear", [&] { std::ofstream(certFile()) << decrypted(certFile()); },
       "SSL_WS: Could not open cert file for validation"},
      {"certificate that is not PEM", [&] { seal(certFile(), "not a certificate"); },
       "SSL_WS: Could not read cert file for expiration validation"},
      {"key that is not PEM", [&] { seal(keyFile(), "hello"); }, "SSL_WS: Could not validate the private key"},
      {"key that is not RSA", [&] { seal(keyFile(), test_pem::keyPem(ecKey.get())); },
       "SSL_WS: Could not validate the private key"},
      {"key of another pair", [&] {
         const std::string certificate = readAll(certFile());
         generator()->createCertificates();
         std::ofstream(certFile(), std::ios::binary) << certificate;
       },
       "SSL_WS: The private key is not the certificate's key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::time_t start = clock;
    generator()->createCertificates();
    ASSERT_TRUE(generator()->checkCertificates());
    c.spoil();
    lines.clear();
    EXPECT_FALSE(generator()->checkCertificates());
    if (*c.line == '\0') {
      EXPECT_TRUE(lines.lines().empty()) << lines.lines().front();
    } else {
      EXPECT_TRUE(lines.hasLineEndingWith(c.line));
    }
    clock = start;
  }
}

TEST_F(WSCertGeneratorTest, AReadOnlyFolderGivesTheTwoCreateFileErrorsAndKeepsTheOldFiles) {
  generator()->createCertificates();
  const std::string oldKey = readAll(keyFile());
  ASSERT_EQ(::chmod(base.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(base.file("openssl").c_str(), 0555), 0);
  const int result = runUnprivileged([&]() -> int {
    LineCapture child;
    generator()->createCertificates();
    if (!child.hasLineContaining("SSL_WS: Could not create private key file: " + keyFile())) return 10;
    if (!child.hasLineContaining("SSL_WS: Could not create cert file: " + certFile())) return 11;
    if (child.hasLineContaining("Success")) return 12;
    return 0;
  });
  ::chmod(base.file("openssl").c_str(), 0700);
  if (result == kCannotDropPrivileges) GTEST_SKIP() << "cannot run as an unprivileged user here";
  EXPECT_EQ(result, 0);
  EXPECT_EQ(readAll(keyFile()), oldKey);
}

TEST_F(WSCertGeneratorTest, ReadersTakeTheMatchingPairAfterARewriteAndNeverDelete) {
  generator()->createCertificates();
  const std::string newCertificate = readAll(certFile());
  const std::string newKey = readAll(keyFile());
  generator()->createCertificates();
  const std::string oldCertificate = readAll(certFile());

  // Caught between the rewrite's two renames: the new key beside the old certificate.
  std::ofstream(keyFile(), std::ios::binary) << newKey;
  int pauses = 0;
  LocalCertificatePair pair = readers([&](std::chrono::milliseconds) {
                                ++pauses;
                                std::ofstream(certFile(), std::ios::binary) << newCertificate;
                              }).read();
  EXPECT_EQ(pauses, 1);
  EXPECT_TRUE(LocalCertificateFiles::matches(pair.certificatePem, pair.keyPem));
  EXPECT_EQ(pair.certificatePem, decrypted(certFile()));

  // A pair that stays mixed is read three times in all and handed back as it is; nothing is deleted.
  std::ofstream(certFile(), std::ios::binary) << oldCertificate;
  pauses = 0;
  pair = readers([&](std::chrono::milliseconds) { ++pauses; }).read();
  EXPECT_EQ(pauses, LocalCertificateFiles::kAttempts - 1);
  EXPECT_FALSE(LocalCertificateFiles::matches(pair.certificatePem, pair.keyPem));
  EXPECT_FALSE(pair.keyPem.empty());

  std::ofstream(keyFile(), std::ios::binary) << "garbage";
  pauses = 0;
  pair = readers([&](std::chrono::milliseconds) { ++pauses; }).read();
  EXPECT_TRUE(pair.keyPem.empty());
  EXPECT_EQ(pauses, 0);
  EXPECT_TRUE(fs::exists(keyFile()));
  EXPECT_TRUE(fs::exists(certFile()));
}

}  // namespace
