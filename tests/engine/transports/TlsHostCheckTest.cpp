// The host check of the server certificate: DNS names first, the common name only for a certificate
// without DNS names, the dot retry, the length limits and their log lines.
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/transports/chssl.h"
#include "tests/engine/support/TlsTestPki.h"
#include "tests/support/PemObjects.h"

namespace {

// Drives chssl_check_host and chssl_match_name directly, on certificates made in memory and
// without a connection. A case builds a certificate from a common name and a list of alternative
// names, and check() wraps the server name in a verify context and returns the verdict: 0 for a
// match, -1 for a refusal. The log callback formats messages into a collector, so a test can
// assert which branch was taken as well as the verdict. A collector keeps its lines across calls,
// hence the clear() before a part that looks for new messages.
struct Lines {
  std::vector<std::string> lines;
  static int log(void* user, const char* format, ...) {
    char line[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    static_cast<Lines*>(user)->lines.emplace_back(line);
    return 0;
  }
  bool has(const std::string& text) const {
    for (const auto& line : lines)
      if (line == text) return true;
    return false;
  }
};

// Passes nullptr where the chain tests pass the signing certificate: names alone are judged here,
// so no chain is needed.
test_pem::CertPtr certificate(const std::string& common_name, const std::string& names) {
  return test_pem::readCertificate(makeTlsTestCertificate({common_name, names, false, false}, nullptr).certificatePem);
}

int32_t check(const std::string& server, X509* cert, Lines* lines = nullptr) {
  // Stands in when the caller brings no collector, so the callback's user pointer is valid in both
  // cases.
  Lines local;
  tecl_callbacks callbacks{};
  callbacks.log = {Lines::log, lines ? lines : &local};
  // The cells for the chain depth and the verified flag are null here; the host check has to work
  // without them.
  chssl_verify_ctx verify{nullptr, "control", server.c_str(), nullptr, 1, &callbacks};
  return chssl_check_host(&verify, cert);
}

TEST(TlsHostCheck, DnsNamesByPatternWithTheDomainIgnoringCaseAndTheDotRetried) {
  const auto star = certificate("ignored.example", "DNS:*.site.test");
  const struct {
    const char* server;
    int32_t expected;
  } cases[] = {
      {"files.site.test", 0},
      {"FILES.SITE.TEST.", 0},  // the domain ignores case; the final dot is retried without it
      {"a.b.site.test", -1},    // a star covers one label
      {"site.test", -1},
      {"files.site.test.evil", -1},
      {"ignored.example", -1},  // DNS names present: the common name is not consulted
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.server, star.get()), c.expected) << c.server;

  const auto plain = certificate("x", "DNS:files.site.test.,IP:127.0.0.1,DNS:f?les[0-9].other.test");
  EXPECT_EQ(check("files.site.test", plain.get()), 0) << "a dot is added when the server has none";
  // The ? takes the y and [0-9] needs exactly one digit, so fyles7 matches while fyles, one
  // character short, does not.
  EXPECT_EQ(check("fyles7.other.test", plain.get()), 0);
  EXPECT_EQ(check("fyles.other.test", plain.get()), -1);
  // The first labels are compared by the common TLS helpers' rules, which ignore letter case.
  EXPECT_EQ(check("Files.site.test", plain.get()), 0);
}

TEST(TlsHostCheck, TheCommonNameCountsOnlyWithoutDnsNames) {
  Lines lines;
  const auto common_only = certificate("files.site.test", "");
  EXPECT_EQ(check("files.site.test", common_only.get(), &lines), 0);
  EXPECT_TRUE(lines.has("SSL Server verify, Subject alternative name no match, checking common name."));

  const auto address_only = certificate("localhost", "IP:127.0.0.1");
  EXPECT_EQ(check("localhost", address_only.get()), 0) << "addresses are no DNS names";

  lines.lines.clear();
  const auto other_dns = certificate("localhost", "DNS:elsewhere.test");
  EXPECT_EQ(check("localhost", other_dns.get(), &lines), -1);
  EXPECT_TRUE(lines.has("SSL Server verify, Checking DNS name elsewhere.test."));
  EXPECT_TRUE(lines.has("SSL Server verify, Subject alternative name no match."));
}

TEST(TlsHostCheck, LengthLimitsAndMissingParts) {
  Lines lines;
  const std::string long_label(600, 'a');
  const auto long_dns = certificate("localhost", "DNS:" + long_label + ".test");
  // Server and certificate name are equal, so nothing but the length can cause this refusal.
  EXPECT_EQ(check(long_label + ".test", long_dns.get(), &lines), -1);
  EXPECT_TRUE(lines.has("SSL Server verify, Malformed certificate (DNS name is too long)."));

  lines.lines.clear();
  const auto common_only = certificate("localhost", "");
  // Neither run of l equals localhost, so -1 is due at both lengths; the line asserted below may
  // come from either call.
  EXPECT_EQ(check(std::string(511, 'l'), common_only.get(), &lines), -1);
  EXPECT_EQ(check(std::string(512, 'l'), common_only.get(), &lines), -1);
  EXPECT_TRUE(lines.has("SSL Server verify, Malformed certificate (common name is too long)."));

  lines.lines.clear();
  EXPECT_EQ(check("", common_only.get(), &lines), -1);
  EXPECT_TRUE(lines.has("SSL Server verify - Server hostname is empty."));
  EXPECT_EQ(check("localhost", nullptr, &lines), -1);
  EXPECT_TRUE(lines.has("SSL Server verify - No server certificate."));
  // Without a context there is no callback to log through, so the verdict is all that can be
  // asserted.
  EXPECT_EQ(chssl_check_host(nullptr, common_only.get()), -1);
}

TEST(TlsHostCheck, MatchNameRetriesWithTheFinalDotToggled) {
  EXPECT_EQ(chssl_match_name("files.site.test", "files.site.test"), 0);
  EXPECT_EQ(chssl_match_name("files.site.test.", "files.site.test"), 0);
  // The server comes first and the pattern second: the plain comparison fails on the dot, then the
  // server is tried as "files.site.test." and matches.
  EXPECT_EQ(chssl_match_name("files.site.test", "files.site.test."), 0);
  EXPECT_EQ(chssl_match_name("localhost", "localhost."), 0);
  EXPECT_EQ(chssl_match_name("localhost", "localhost.test"), -1);
  // A star may also stand for part of a label, here "host".
  EXPECT_EQ(chssl_match_name("localhost", "local*"), 0);
  EXPECT_EQ(chssl_match_name("", "x"), -1);
  EXPECT_EQ(chssl_match_name(nullptr, "x"), -1);
  EXPECT_EQ(chssl_match_name("x", nullptr), -1);
}

}  // namespace
