// The browser server's TLS identity: its own sealed pair in a folder of the test (made on first use,
// kept, renewed when less than 30 days remain) and provisioned PEM files named by the settings.
#include <gtest/gtest.h>

#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <string>

#include "common/WSCryptography.h"
#include "modules/LocalCertificateFiles.h"
#include "tests/support/LineCapture.h"
#include "tests/support/PemObjects.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestCertificate.h"
#include "userlib/browser/WSBrowserIdentity.h"

namespace {

using bytes_t = WSCryptography::bytes_t;
// In seconds, the unit of the `time_t` clock that the renewal test moves forward.
constexpr long kDay = 24 * 3600;

// Keeps the permission, setuid, setgid and sticky bits and drops the file type. A path that cannot
// be read gives 0, so a missing file fails the comparisons with 0600 and 0700.
unsigned modeOf(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
}

// Returns the raw bytes as stored, without decrypting. A file that cannot be opened gives an empty
// string, so the mode check before it is what shows that the file exists.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The subject alternative names as "DNS:..." and "IP:..." texts, in order.
std::vector<std::string> altNames(X509* certificate) {
  std::vector<std::string> names;
  // OpenSSL allocates this list for the caller, hence the free below. It is null when the
  // certificate has no such extension; the loop then does not run and the result is empty.
  auto* general = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; general != nullptr && i < sk_GENERAL_NAME_num(general); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(general, i);
    if (name->type == GEN_DNS) {
      names.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName))));
    } else if (name->type == GEN_IPADD) {
      // Only the length is kept: 4 bytes for an IPv4 address, 16 for IPv6. The address itself is
      // checked apart, with X509_check_ip_asc.
      names.push_back("IP:" + std::to_string(ASN1_STRING_length(name->d.iPAddress)) + " bytes");
    }
  }
  GENERAL_NAMES_free(general);
  return names;
}

// Gives each test an empty folder, a clock it can move and one key set. Objects from identity()
// share all three, so two of them stand for two servers of one installation, and the test can open
// what they stored.
class WSBrowserIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override { logger::get_logger("WSBrowserIdentity")->set_level(logger::trace); }

  // The clock is captured through `this`, so moving `clock` also changes the time seen by
  // identities made earlier. They must not outlive the fixture.
  WSBrowserIdentity identity() { return WSBrowserIdentity(folder.path(), [this] { return clock; }, crypto); }
  std::string file(const std::string& name) const { return folder.path() + "/browser/" + name; }

  TempFolder folder;
  std::time_t clock = std::time(nullptr);
  std::shared_ptr<const WSCryptography> crypto = std::make_shared<const WSCryptography>(bytes_t(32, 0x33), bytes_t(32, 0x44));
  LineCapture lines;
};

// Empty file names select the identity's own pair. The test follows it from the returned PEM to
// the sealed files and the certificate's fields, then asks again to see that nothing is remade.
TEST_F(WSBrowserIdentityTest, MakesASealedLocalhostPairOnFirstUseAndKeepsIt) {
  WSBrowserIdentity made = identity();
  const WSBrowserIdentity::Pem pem = made.current("", "");
  ASSERT_TRUE(LocalCertificateFiles::matches(pem.chainPem, pem.keyPem));
  EXPECT_EQ(modeOf(folder.path() + "/browser"), 0700u);
  for (const char* name : {"cert.pem", "key.pem"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(modeOf(file(name)), 0600u);
    EXPECT_EQ(readAll(file(name)).find("-----BEGIN"), std::string::npos);  // sealed
  }
  // Decrypting with the fixture's own keys must give back exactly the chain handed out, which ties
  // the file on disk to the returned value.
  const bytes_t stored = crypto->decryptFile(fileops::FilePath(file("cert.pem")));
  EXPECT_EQ(std::string(stored.begin(), stored.end()), pem.chainPem);

  const test_pem::CertPtr certificate = test_pem::readCertificate(pem.chainPem);
  ASSERT_TRUE(certificate);
  EXPECT_EQ(altNames(certificate.get()), (std::vector<std::string>{"DNS:localhost", "IP:4 bytes", "IP:16 bytes"}));
  // Equality, not a bit test: any further extended usage beside server authentication would fail
  // here.
  EXPECT_EQ(X509_get_extended_key_usage(certificate.get()), static_cast<std::uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_check_ca(certificate.get()), 0);
  EXPECT_EQ(X509_check_host(certificate.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(certificate.get(), "127.0.0.1", 0), 1);
  int days = 0, seconds = 0;
  // ASN1_TIME_diff splits the span into whole days and leftover seconds; only the days are
  // compared.
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate.get()), X509_get0_notAfter(certificate.get())), 1);
  EXPECT_EQ(days, 365);
  EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(certificate.get())), EVP_PKEY_RSA);

  // Kept: another handshake, and another server of this installation, take the same pair.
  const std::string sealedKey = readAll(file("key.pem"));
  EXPECT_EQ(made.current("", "").chainPem, pem.chainPem);
  // A new object holds nothing in memory, so an equal key must have come from the folder.
  EXPECT_EQ(identity().current("", "").keyPem, pem.keyPem);
  EXPECT_EQ(readAll(file("key.pem")), sealedKey);
}

// Walks one pair through its 365 days: 365 - 334 = 31 days left keeps it, two days more leave 29
// and replace it. One object serves the whole test, so the renewal happens inside a running
// server.
TEST_F(WSBrowserIdentityTest, MakesANewPairWhenLessThanThirtyDaysRemain) {
  WSBrowserIdentity made = identity();
  const WSBrowserIdentity::Pem first = made.current("", "");
  const test_pem::CertPtr firstCertificate = test_pem::readCertificate(first.chainPem);
  ASSERT_TRUE(firstCertificate);

  clock += 334 * kDay;  // 31 days left
  EXPECT_EQ(made.current("", "").keyPem, first.keyPem);
  clock += 2 * kDay;  // 29 days left
  const WSBrowserIdentity::Pem renewed = made.current("", "");
  EXPECT_NE(renewed.keyPem, first.keyPem);
  ASSERT_TRUE(LocalCertificateFiles::matches(renewed.chainPem, renewed.keyPem));
  const test_pem::CertPtr renewedCertificate = test_pem::readCertificate(renewed.chainPem);
  ASSERT_TRUE(renewedCertificate);
  // ASN1_INTEGER_cmp gives 0 for equal numbers, so the renewed certificate must carry a serial
  // number of its own.
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(firstCertificate.get()), X509_get0_serialNumber(renewedCertificate.get())), 0);
  EXPECT_TRUE(lines.hasLineContaining("SSL_WS: Cert expiry validation failed with result: -1"));

  // A pair spoiled on disk is made anew at the next check.
  std::ofstream(file("key.pem"), std::ios::binary) << "garbage";
  // Moves the clock just far enough for the stored pair to be looked at again. The temporary
  // stream above has already closed, so the spoiled key is on disk by then.
  clock += WSBrowserIdentity::kRecheckSeconds;
  const WSBrowserIdentity::Pem repaired = made.current("", "");
  EXPECT_TRUE(LocalCertificateFiles::matches(repaired.chainPem, repaired.keyPem));
  EXPECT_NE(repaired.keyPem, renewed.keyPem);
}

// Two pairs for the same host name pass through the same two paths. The clock stands still between
// the calls, so the second pair can only be seen if the files are read anew, not after a recheck
// interval.
TEST_F(WSBrowserIdentityTest, ProvisionedFilesAreReadAtEveryHandshake) {
  const TestCertificate one = makeTestCertificate("localhost");
  const TestCertificate two = makeTestCertificate("localhost");
  const std::string certificateFile = folder.write("provisioned-cert.pem", one.certificatePem);
  const std::string keyFile = folder.write("provisioned-key.pem", one.keyPem);
  WSBrowserIdentity provisioned = identity();
  WSBrowserIdentity::Pem pem = provisioned.current(certificateFile, keyFile);
  EXPECT_EQ(pem.chainPem, one.certificatePem);
  EXPECT_EQ(pem.keyPem, one.keyPem);
  folder.write("provisioned-cert.pem", two.certificatePem);
  folder.write("provisioned-key.pem", two.keyPem);
  EXPECT_EQ(provisioned.current(certificateFile, keyFile).keyPem, two.keyPem);
  EXPECT_FALSE(fileops::FilePath(folder.path() + "/browser").exists());  // no pair of its own made

  struct Case {
    const char* name;
    std::string certificate;
    std::string key;
    std::string line;
  };
  // Setting one name without the other is refused instead of falling back to the identity's own
  // pair; an unreadable file is reported with its path and the system's error text.
  const Case cases[] = {
      {"only the certificate", certificateFile, "", "needs both \"wsbrowser-cert-file\" and \"wsbrowser-key-file\"; only one is set"},
      {"only the key", "", keyFile, "needs both \"wsbrowser-cert-file\" and \"wsbrowser-key-file\"; only one is set"},
      {"a missing key file", certificateFile, folder.file("none.pem"),
       "cannot read the browser server's TLS file " + folder.file("none.pem") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a line logged for the previous case could satisfy the check; the first two
    // cases expect the same text.
    lines.clear();
    pem = provisioned.current(c.certificate, c.key);
    // Both halves must be empty, even where the certificate file could be read: a failure never
    // yields half an identity.
    EXPECT_TRUE(pem.chainPem.empty() && pem.keyPem.empty());
    EXPECT_TRUE(lines.hasLineEndingWith(c.line)) << c.line;
  }
}

}  // namespace
