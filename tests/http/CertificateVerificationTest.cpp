/*
 * Checks the SSLhelper functions that decide whether a certificate belongs to a host, count its
 * remaining days and word its errors. The string tests call hostNameMatches and patternMatches
 * directly, where 0 is a match and -1 is none. CheckHostName goes one level up: it makes a
 * certificate for each check, parses its PEM and hands the X509 to checkHostName, which shows
 * which of the certificate's names are compared. No test here opens a connection.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "http/CertificateVerification.h"
#include "tests/support/TestCertificate.h"

namespace {

using CertificatePtr = std::unique_ptr<X509, decltype(&X509_free)>;

// The bio reads straight from the PEM string, so that string has to stay alive until the read is
// done. The X509 keeps data of its own, which is why the bio can be freed before the return. PEM
// that cannot be parsed gives a null pointer.
CertificatePtr parse(const TestCertificate& certificate) {
  BIO* bio = BIO_new_mem_buf(certificate.certificatePem.data(), static_cast<int>(certificate.certificatePem.size()));
  CertificatePtr parsed(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr), X509_free);
  BIO_free(bio);
  return parsed;
}

// `expected` uses the helper's own results: 0 for a match, -1 for none.
struct MatchCase {
  const char* host;
  const char* pattern;
  int expected;
};

// A star may stand for no characters at all, so "fs" fits "f*s", but it never crosses a dot. In
// C++ source "a\\*" is the pattern a\*, whose star is a literal character: it fits "a*" and not
// "ab". The row with many stars has no match, and a matcher that retried every split for each star
// would need an enormous number of steps to find that out.
const MatchCase matchCases[] = {
    {"a.example.com", "*.example.com", 0},
    {"example.com", "*.example.com", -1},     // a wildcard covers exactly one label
    {"b.a.example.com", "*.example.com", -1},
    {"FILES.Example.COM", "files.example.com", 0},  // letter case never matters
    {"files.example.com", "FILES.EXAMPLE.com", 0},
    {"Files.example.com", "f*s.example.com", 0},
    {"files.example.com", "f*s.example.com", 0},
    {"fs.example.com", "f*s.example.com", 0},
    {"filed.example.com", "f*s.example.com", -1},
    {"host", "host", 0},
    {"host", "HO?T", 0},
    {"host", "h*", 0},
    {"host", "host.example.com", -1},  // only one of them has a dot
    {"b1.example.com", "b[0-9].example.com", 0},
    {"bx.example.com", "b[0-9].example.com", -1},
    {"bx.example.com", "b[^0-9].example.com", 0},
    {"bX.example.com", "b[a-z].example.com", 0},
    {"b-.example.com", "b[-x].example.com", -1},  // a dash that follows no member stands for nothing
    {"bx.example.com", "b[-x].example.com", 0},
    {"b.example.com", "b[x.example.com", -1},     // a set without "]"
    {"a*.example.com", "a\\*.example.com", 0},
    {"ab.example.com", "a\\*.example.com", -1},
    {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab.x.com", "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*c.x.com", -1},
    {"a.example.com", "*.example.org", -1},
};

class HostNameMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(HostNameMatch, Table) {
  const MatchCase& c = GetParam();
  EXPECT_EQ(SSLhelper::hostNameMatches(c.host, c.pattern), c.expected) << c.host << " against " << c.pattern;
}

INSTANTIATE_TEST_SUITE_P(Cases, HostNameMatch, ::testing::ValuesIn(matchCases),
                         [](const ::testing::TestParamInfo<MatchCase>& info) {
                           // Test names may hold only letters, digits and underscores, so the
                           // row's index is used instead of the host or pattern; the first row is
                           // "case0".
                           return "case" + std::to_string(info.index);
                         });

TEST(PatternMatches, StarRules) {
  EXPECT_EQ(SSLhelper::patternMatches("", "*"), 0);
  // found by fuzzing against a reference glob: "*" matches the empty text also where the text has ended
  EXPECT_EQ(SSLhelper::patternMatches("", "**"), 0);
  EXPECT_EQ(SSLhelper::patternMatches("a", "a**"), 0);
  EXPECT_EQ(SSLhelper::patternMatches("ab", "a*b*"), 0);
  // The star can take the empty text, but "?" still needs one character.
  EXPECT_EQ(SSLhelper::patternMatches("", "*?"), -1);
  EXPECT_EQ(SSLhelper::patternMatches("", "?"), -1);
  EXPECT_EQ(SSLhelper::patternMatches("abc", "a*c"), 0);
  EXPECT_EQ(SSLhelper::patternMatches("ac", "a*c"), 0);
  EXPECT_EQ(SSLhelper::patternMatches("a", "a*c"), -1);  // the "c" after "*" needs text left
  // The first "bc" leaves "bc" unread, so the star has to grow from nothing to "bc" before the
  // pattern's end meets the text's end.
  EXPECT_EQ(SSLhelper::patternMatches("abcbc", "a*bc"), 0);
  // The pattern ends in a single backslash with no character after it to escape, which matches
  // nothing.
  EXPECT_EQ(SSLhelper::patternMatches("ab", "ab\\"), -1);
}

TEST(HostNameMatch, ZeroByteNeverMatches) {
  // The explicit length keeps the zero byte in the string: 1 for the star, 1 for the zero and 12
  // for ".example.com" make 14.
  EXPECT_EQ(SSLhelper::hostNameMatches("a.example.com", std::string("*\0.example.com", 14)), -1);
  // Read as a C string this pattern would end after "a.example.com" and equal the host, so the
  // full length of 19 has to be looked at.
  EXPECT_EQ(SSLhelper::hostNameMatches("a.example.com", std::string("a.example.com\0.evil", 19)), -1);
}

class CheckHostName : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each one has a CA of its own, which must
  // exist before check() uses it as the issuer.
  TestCertificate ca_ = makeTestCertificate("Test CA", nullptr, "", true);
  int check(const std::string& commonName, const std::string& altNames, const char* host) {
    const TestCertificate certificate = makeTestCertificate(commonName, &ca_, altNames);
    // The temporary from parse() lives until the end of the full expression, so the raw pointer
    // stays valid during the call.
    return SSLhelper::checkHostName(parse(certificate).get(), host);
  }
};

TEST_F(CheckHostName, WildcardDnsNameAndOtherCommonName) {
  // The common name belongs to another domain, so this match can only come from the DNS entry.
  EXPECT_EQ(check("other.example.org", "DNS:*.example.com", "a.example.com"), 0);
  EXPECT_EQ(check("other.example.org", "DNS:*.example.com", "example.com"), -1);
  EXPECT_EQ(check("other.example.org", "DNS:*.example.com", "b.a.example.com"), -1);
}

TEST_F(CheckHostName, CommonNameOnlyWithoutDnsNames) {
  EXPECT_EQ(check("files.example.com", "", "FILES.example.com"), 0);
  EXPECT_EQ(check("files.example.com", "", "files.EXAMPLE.COM"), 0);
  EXPECT_EQ(check("files.example.com", "", "other.example.com"), -1);
  // A certificate with DNS names is not matched through its common name.
  EXPECT_EQ(check("files.example.com", "DNS:www.example.com", "files.example.com"), -1);
  EXPECT_EQ(check("files.example.com", "DNS:www.example.com", "www.example.com"), 0);
  // Only IP-address entries: no DNS name, so the common name is compared (and names another host).
  EXPECT_EQ(check("server.example.com", "IP:127.0.0.1", "127.0.0.1"), -1);
  // The match comes from the common name's text. The check above has the same IP entry and host
  // and still fails, so the entry itself is not compared.
  EXPECT_EQ(check("127.0.0.1", "IP:127.0.0.1", "127.0.0.1"), 0);
}

TEST_F(CheckHostName, FinalDotAndLengthLimits) {
  // One final dot is ignored, here on the host and in the next check on the certificate's name.
  EXPECT_EQ(check("x", "DNS:files.example.com", "files.example.com."), 0);
  EXPECT_EQ(check("x", "DNS:files.example.com.", "files.example.com"), 0);
  const std::string longHost = std::string(500, 'a') + ".example.com";  // 512 bytes
  // The 500 letters form a single label, which the wildcard would cover, so it is the length that
  // makes this fail.
  EXPECT_EQ(check("x", "DNS:*.example.com", longHost.c_str()), -1);
  EXPECT_EQ(check("x", "DNS:*.example.com", ""), -1);
  // A null certificate or a null host counts as no match.
  EXPECT_EQ(SSLhelper::checkHostName(nullptr, "a"), -1);
  EXPECT_EQ(SSLhelper::checkHostName(parse(ca_).get(), nullptr), -1);
}

TEST(CertificateDaysLeft, ValidExpiredAndUnreadable) {
  const long days = SSLhelper::certificateDaysLeft(makeTestCertificate("x", nullptr, "", false, 30).certificatePem);
  // Some time passes between making the certificate and reading it, so a count in whole days may
  // already have dropped from 30 to 29.
  EXPECT_GE(days, 29);
  EXPECT_LE(days, 30);
  EXPECT_LT(SSLhelper::certificateDaysLeft(makeTestCertificate("x", nullptr, "", false, -3).certificatePem), 0);
  try {
    // Text without a certificate ends in an exception, not in a day count that a caller could take
    // for a real one.
    SSLhelper::certificateDaysLeft("");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "PEM_read_bio_X509 failed (could not parse the cert)");
  }
}

TEST(ErrorTexts, VerifyAndQueueTexts) {
  EXPECT_EQ(SSLhelper::verifyErrorText("Failed to validate host certificate", X509_V_ERR_CERT_HAS_EXPIRED),
            "Failed to validate host certificate: certificate has expired (10)");

  // OpenSSL keeps one error queue per thread. Entries left by earlier calls would otherwise end up
  // in the text checked below.
  ERR_clear_error();
  ERR_raise(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
  ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
  // The code 1 appears twice in the result, as the hexadecimal 00000001 and as "(1)". The two
  // queued errors follow after " | ", each ending in a line feed.
  const std::string text = SSLhelper::sslErrorText("Failed to connect", 1);
  EXPECT_EQ(text.rfind("Failed to connect: error:00000001:", 0), 0u) << text;
  EXPECT_NE(text.find("(1) | "), std::string::npos) << text;
  EXPECT_NE(text.find(" - error:"), std::string::npos) << text;
  EXPECT_NE(text.find("cert already in hash table\n"), std::string::npos) << text;
  EXPECT_NE(text.find("no start line\n"), std::string::npos) << text;
  EXPECT_EQ(ERR_peek_error(), 0u);  // the queue was taken off
}

TEST(SetupVerification, RefusesMissingContext) { EXPECT_FALSE(SSLhelper::setupVerification(nullptr, "h")); }

}  // namespace
