/*
 * Checks how Plx::Url::parse splits a URL's text into scheme, host, port and path, and how it
 * reports text it cannot split. Both tests walk a table and send each row through parsed(), which
 * lets an exception from the parser pass to its caller. Failed checks print the row's text, and
 * the loop goes on to the next row.
 */
#include <gtest/gtest.h>

#include <string>

#include "sdk/Url.h"

namespace {

Plx::Url parsed(const std::string& text, uint16_t startPort = 0) {
  Plx::Url url;
  url.text = text;
  url.port = startPort;
  Plx::Url::parse(url);
  return url;
}

// An explicit port wins even when it is 0, so ":0" does not become 443.
TEST(UrlParse, TableOfWellFormedUrls) {
  const struct {
    const char* text;
    uint16_t startPort;
    const char* scheme;
    const char* host;
    uint16_t port;
    const char* path;
  } cases[] = {
      {"https://api.example.test/v1/stats?a=1&b=2", 0, "https", "api.example.test", 443, "/v1/stats?a=1&b=2"},
      {"http://example.test/x", 0, "http", "example.test", 80, "/x"},
      {"HTTPS://Example.test", 0, "HTTPS", "Example.test", 443, "/"},
      {"ftp://files.test/a", 21, "ftp", "files.test", 21, "/a"},
      {"ftp://files.test", 0, "ftp", "files.test", 0, "/"},
      {"https://host.test:8443/a?b=1", 0, "https", "host.test", 8443, "/a?b=1"},
      {"https://host.test:0/", 0, "https", "host.test", 0, "/"},
      {"https://host.test:65535", 0, "https", "host.test", 65535, "/"},
      {"https://host.test: 443/", 0, "https", "host.test", 443, "/"},
      {"https://host.test:+443/", 0, "https", "host.test", 443, "/"},
      {"https://[::1]:443/p", 0, "https", "::1", 443, "/p"},
      {"http://[fe80::1%25eth0]/", 0, "http", "fe80::1%25eth0", 80, "/"},
      {"https://user@host.test/", 0, "https", "user@host.test", 443, "/"},
      {"https:///only/path", 0, "https", "", 443, "/only/path"},
  };
  for (const auto& c : cases) {
    const Plx::Url url = parsed(c.text, c.startPort);
    EXPECT_EQ(c.text, url.text);
    EXPECT_EQ(c.scheme, url.scheme) << c.text;
    EXPECT_EQ(c.host, url.host) << c.text;
    EXPECT_EQ(c.port, url.port) << c.text;
    EXPECT_EQ(c.path, url.path) << c.text;
  }
}

// The port text in a message runs from the colon to the next slash or the end. 65536 is the first
// value too large for uint16_t.
TEST(UrlParse, TableOfMalformedUrls) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"example.test/path", "'://' not found in input: example.test/path"},
      {"", "'://' not found in input: "},
      {"https:/example.test", "'://' not found in input: https:/example.test"},
      {"https://host.test:/a", "invalid port number: "},
      {"https://host.test:44a3/a", "invalid port number: 44a3"},
      {"https://host.test:443 /a", "invalid port number: 443 "},
      {"https://host.test:-1/", "invalid port number: -1"},
      {"https://host.test:70000/", "invalid port number: 70000"},
      {"https://host.test:65536", "invalid port number: 65536"},
      {"https://host.test:99999999999999999999/", "invalid port number: 99999999999999999999"},
      {"https://host.test:-", "invalid port number: -"},
      {"https://[::1/", "invalid IPv6 address: [::1"},
      {"https://[::1]x/", "invalid IPv6 address: [::1]x"},
  };
  for (const auto& c : cases) {
    try {
      parsed(c.text);
      ADD_FAILURE() << "no exception for " << c.text;
    } catch (const Plx::MalformedUrlException& e) {
      // The std::string makes this compare characters, not two pointers.
      EXPECT_EQ(std::string(c.message), e.what()) << c.text;
    }
  }
}

}  // namespace
