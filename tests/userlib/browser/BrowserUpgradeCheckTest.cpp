// Which opening requests the browser server admits: origins against the allowed list, hosts against
// the loopback names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "userlib/browser/BrowserUpgradeCheck.h"

namespace {

TEST(BrowserUpgradeCheck, AdmitsOnlyTheAllowedOrigins) {
  std::vector<std::string> refused;
  // Malformed entries land here while the remaining ones stay in force.
  const BrowserUpgradeCheck check({"https://portal.example.com", "https://*.example.com", "http://127.0.0.1:8080",
                                   "HTTPS://Upper.Example.org:443", "https://[::1]:9000", "ftp//nothing",
                                   "https://*.", "https://a.example.com/path", "https://*.[::1]", " https://x.y"},
                                  &refused);
  // Refused entries come back as written and in list order, including the one whose only fault is
  // a leading space.
  EXPECT_EQ(refused, (std::vector<std::string>{"ftp//nothing", "https://*.", "https://a.example.com/path",
                                                "https://*.[::1]", " https://x.y"}));
  struct Case {
    const char* origin;
    bool allowed;
  };
  const Case cases[] = {
      {"https://portal.example.com", true},
      {"HTTPS://PORTAL.EXAMPLE.COM", true},
      {"https://portal.example.com:443", true},  // the default port
      {"https://app.example.com", true},         // a subdomain
      {"https://a.b.example.com", true},
      {"https://example.com", false},  // the domain itself is not among its subdomains
      {"https://badexample.com", false},
      {"https://example.com.evil.net", false},
      {"http://portal.example.com", false},  // another scheme
      {"https://portal.example.com:8443", false},
      {"http://127.0.0.1:8080", true},
      {"http://127.0.0.1", false},
      {"http://127.0.0.1:80", false},
      {"https://upper.example.org", true},
      {"https://[::1]:9000", true},
      {"https://[0:0:0:0:0:0:0:1]:9000", false},  // compared as text, as the browser writes it
      {"null", false},
      {"", false},
      {"https://portal.example.com/", false},
      {"https://user@portal.example.com", false},
      {"https://portal.example.com ", false},
      {"https://portal.example.com:", false},
      {"https://portal..example.com", false},
      {"https://.example.com", false},
      {"https://*.example.com", false},  // a pattern is no origin
  };
  for (const Case& c : cases) EXPECT_EQ(check.originAllowed(c.origin), c.allowed) << c.origin;
  // The length 28 covers the 26 characters of an allowed origin, the NUL and the "x". Without it
  // the string would end at the NUL and equal the allowed origin.
  EXPECT_FALSE(check.originAllowed(std::string("https://portal.example.com\0x", 28)));
  EXPECT_FALSE(check.originAllowed("https://portal.example.com\r\nX: y"));
  // An empty list admits no origin, not every origin.
  EXPECT_FALSE(BrowserUpgradeCheck({}).originAllowed("https://portal.example.com"));
}

TEST(BrowserUpgradeCheck, AdmitsOnlyLoopbackHosts) {
  struct Case {
    // A std::string, since one row holds a NUL: its length 15 is 9 characters of address, the NUL
    // and ".evil".
    std::string host;
    bool local;
  };
  // All of 127.x.x.x counts as loopback, but only in full dotted form, so "127.1" fails. A port
  // may be absent, yet after a colon it must be a number in range: an empty one, "80a" and 99999
  // (above 65535) are refused. Unlike the origins above, the long spelling of [::1] is accepted.
  const Case cases[] = {
      {"localhost", true},
      {"LocalHost:10443", true},
      {"127.0.0.1", true},
      {"127.0.0.1:8443", true},
      {"127.255.3.4:1", true},
      {"[::1]:8443", true},
      {"[::1]", true},
      {"[0:0:0:0:0:0:0:1]", true},
      {"evil.example.com", false},  // a name that resolves to 127.0.0.1 is still another site
      {"localhost.evil.example.com", false},
      {"localhost.", false},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"[::2]", false},
      {"[::ffff:127.0.0.1]", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:99999", false},
      {"127.0.0.1:80a", false},
      {"127.1", false},
      {"", false},
      {"localhost ", false},
      {std::string("127.0.0.1\0.evil", 15), false},
      {"[::1", false},
      {"[::1]x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(BrowserUpgradeCheck::hostIsLocal(c.host), c.local) << c.host;
}

}  // namespace
