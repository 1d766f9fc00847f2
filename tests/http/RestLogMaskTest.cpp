/*
 * Runs maskUrl over a table of URLs and compares each result with the exact masked text, so a
 * secret left readable and a harmless part altered both fail the test.
 */
#include <gtest/gtest.h>

#include <string>

#include "http/RestLogMask.h"

// A URL's secrets are masked in each place a URL carries them.
TEST(RestLogMask, UrlsShowNoSecretInAnyPart) {
  // In a query the mask stops at the next '&', but in a path it also takes what follows the
  // secret, here "/b?c=1". Names are matched decoded, even twice: "%2574oken" gives "%74oken",
  // then "token". "sessionKey" counts as a key, "keys" does not.
  const struct {
    const char* shape;
    std::string url, masked;
  } cases[] = {
      {"a query", "https://h/p?a=1&api_key=s1&b=2", "https://h/p?a=1&api_key=******&b=2"},
      {"a user's password", "https://bob:s1@h/p", "https://bob:******@h/p"},
      {"a fragment", "https://h/cb#access_token=s1&state=x", "https://h/cb#access_token=******&state=x"},
      {"a path's parameter", "https://h/a;token=s1/b?c=1", "https://h/a;token=******"},
      {"a parameter after ';'", "https://h/p?a=1;token=s1", "https://h/p?a=1;token=******"},
      {"a bracketed name", "https://h/p?token[]=s1&api[key]=s2", "https://h/p?token[]=******&api[key]=******"},
      {"a percent-encoded name", "https://h/p?%74oken=s1&api%5Fkey=s2", "https://h/p?%74oken=******&api%5Fkey=******"},
      {"a name encoded twice", "https://h/p?%2574oken=s1", "https://h/p?%2574oken=******"},
      {"a key as a word", "https://h/p?sessionKey=s1&keys=k", "https://h/p?sessionKey=******&keys=k"},
      {"nothing secret", "https://h/p?a=1&b=2#top", "https://h/p?a=1&b=2#top"},
  };
  for (const auto& c : cases) EXPECT_EQ(rest::maskUrl(c.url), c.masked) << c.shape;
}
