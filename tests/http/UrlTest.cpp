/*
 * Pins down how a URL is split into parts and written out again, using a table of whole URLs and
 * separate tests for setters, failures, encoding and trimming. One parameterized test runs for
 * each table row and compares the parts and text forms with the row's values. Two ways of encoding
 * matter throughout: the plain encoders encode every percent sign, while the URL's own output
 * leaves valid escapes alone, so text encoded beforehand is not encoded twice.
 */
#include <gtest/gtest.h>

#include "tests/support/ErrorOf.h"

#include <stdexcept>

#include "http/Trim.h"
#include "http/Url.h"

namespace {

// Rows fill these fields by position, so a new or moved field needs the same change in every row.
struct ParseCase {
  const char* input;
  const char* scheme;
  const char* host;
  std::uint16_t port;
  bool secure;
  const char* path;
  const char* authorityAndPath;
  const char* rawQuery;
  // Rebuilt item by item, so it can differ from the raw query in more than escapes: "k&x=a b"
  // becomes "k=&x=a%20b", with an equals sign added to the bare name.
  const char* encodedQuery;
  // Names the port even when it is the default, but leaves path and query unencoded.
  const char* plainText;
  const char* encodedText;
  // The encoded path, followed by "?" and the encoded query only when there is a query.
  const char* requestTarget;
};

// Test names come from a row's position, so adding rows at the end keeps the names of the others.
const ParseCase parseCases[] = {
    {"https://host/a", "https", "host", 443, true, "/a", "host/a", "", "", "https://host:443/a", "https://host:443/a", "/a"},
    {"http://host", "http", "host", 80, false, "/", "host/", "", "", "http://host:80/", "http://host:80/", "/"},
    {"HTTPS://host", "HTTPS", "host", 80, false, "/", "host/", "", "", "HTTPS://host:80/", "HTTPS://host:80/", "/"},
    {"  http://host:8080/x?a=1&b=2  ", "http", "host", 8080, false, "/x", "host:8080/x", "a=1&b=2", "a=1&b=2",
     "http://host:8080/x?a=1&b=2", "http://host:8080/x?a=1&b=2", "/x?a=1&b=2"},
    {"http://h/p?k&x=a b", "http", "h", 80, false, "/p", "h/p", "k&x=a b", "k=&x=a%20b", "http://h:80/p?k&x=a b",
     "http://h:80/p?k=&x=a%20b", "/p?k=&x=a%20b"},
    {"http://h/a b?q=x y", "http", "h", 80, false, "/a b", "h/a b", "q=x y", "q=x%20y", "http://h:80/a b?q=x y",
     "http://h:80/a%20b?q=x%20y", "/a%20b?q=x%20y"},
    {"http://h/p?a=1&a=2", "http", "h", 80, false, "/p", "h/p", "a=1&a=2", "a=1&a=2", "http://h:80/p?a=1&a=2",
     "http://h:80/p?a=1&a=2", "/p?a=1&a=2"},
    // An escape already in the text is sent as it stands; é is encoded byte by byte.
    {"http://h/%20\xC3\xA9?v=%20/", "http", "h", 80, false, "/%20\xC3\xA9", "h/%20\xC3\xA9", "v=%20/", "v=%20%2F",
     "http://h:80/%20\xC3\xA9?v=%20/", "http://h:80/%20%C3%A9?v=%20%2F", "/%20%C3%A9?v=%20%2F"},
    // Ids encoded as they entered the path and the query arrive encoded once; lower-case hex is an escape too.
    {"http://h/package/a%2Fb%3fc?downloadId=x%26y%3Dz", "http", "h", 80, false, "/package/a%2Fb%3fc",
     "h/package/a%2Fb%3fc", "downloadId=x%26y%3Dz", "downloadId=x%26y%3Dz",
     "http://h:80/package/a%2Fb%3fc?downloadId=x%26y%3Dz", "http://h:80/package/a%2Fb%3fc?downloadId=x%26y%3Dz",
     "/package/a%2Fb%3fc?downloadId=x%26y%3Dz"},
    // A "%" without two hexadecimal digits after it is encoded, also at the end and before an escape.
    {"http://h/%zz%4?k%=%%41&v=%", "http", "h", 80, false, "/%zz%4", "h/%zz%4", "k%=%%41&v=%", "k%25=%25%41&v=%25",
     "http://h:80/%zz%4?k%=%%41&v=%", "http://h:80/%25zz%254?k%25=%25%41&v=%25", "/%25zz%254?k%25=%25%41&v=%25"},
    // A query right after the port is kept.
    {"http://h:81?x=1", "http", "h", 81, false, "/", "h:81", "x=1", "x=1", "http://h:81/?x=1", "http://h:81/?x=1",
     "/?x=1"},
    // Empty items between "&" count, a trailing "&" adds nothing.
    {"http://h/?a&&b=2&", "http", "h", 80, false, "/", "h/", "a&&b=2&", "a=&=&b=2", "http://h:80/?a&&b=2&",
     "http://h:80/?a=&=&b=2", "/?a=&=&b=2"},
};

class UrlParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(UrlParse, PartsTextFormsAndRequestTarget) {
  const ParseCase& c = GetParam();
  rest::url u = rest::url::fromString(c.input);
  EXPECT_EQ(u.scheme(), c.scheme);
  EXPECT_EQ(u.host(), c.host);
  EXPECT_EQ(u.port(), c.port);
  EXPECT_EQ(u.isSecure(), c.secure);
  EXPECT_EQ(u.path(), c.path);
  EXPECT_EQ(u.authorityAndPath(), c.authorityAndPath);
  EXPECT_EQ(u.rawQuery(), c.rawQuery);
  EXPECT_EQ(u.encodedQuery(), c.encodedQuery);
  EXPECT_EQ(u.requestTarget(), c.requestTarget);
  EXPECT_EQ(u.text(), c.plainText);
  EXPECT_EQ(u.encodedText(), c.encodedText);
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ParseCase. Without it a failure would show the struct as raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << '"' << c.input << '"'; }

INSTANTIATE_TEST_SUITE_P(Table, UrlParse, ::testing::ValuesIn(parseCases),
                         [](const ::testing::TestParamInfo<ParseCase>& info) {
                           // Test names may not hold characters such as ":" or "/", so the row's
                           // index is used instead of its URL.
                           return "case" + std::to_string(info.index);
                         });

TEST(Url, QueryParametersAreOrderedAndLastValueWins) {
  rest::url u = rest::url::fromString("http://h/p?k&x=a b&a=1&a=2");
  // The map sorts by name, not by arrival. Of a=1 and a=2 the later stays, and k without "=" gets
  // an empty value.
  const std::map<std::string, std::string> expected{{"a", "2"}, {"k", ""}, {"x", "a b"}};
  EXPECT_EQ(u.queryParameters(), expected);
  EXPECT_EQ(u.queryParameter("missing"), "");
  // The lookup of a missing name has inserted it with an empty value, so a lookup can change the
  // map.
  EXPECT_EQ(u.queryParameters().count("missing"), 1u);
}

TEST(Url, Failures) {
  EXPECT_EQ(errorOf<std::invalid_argument>([] { rest::url::fromString("host/x"); }), "no protocol specified");
  EXPECT_EQ(errorOf<std::invalid_argument>([] { rest::url::fromString("http://h:x/"); }), "invalid stoi argument");
  // The number does not fit into an int, which is a different exception type from text that is no
  // number.
  EXPECT_EQ(errorOf<std::out_of_range>([] { rest::url::fromString("http://h:99999999999/"); }),
            "stoi argument out of range");
  // User information and IPv6 literals are outside the accepted shape.
  EXPECT_EQ(errorOf<std::invalid_argument>([] { rest::url::fromString("http://user:pw@h/"); }),
            "invalid stoi argument");
  // What follows the first colon is taken as the port: ":1]" here and "pw@h" above, and neither
  // starts with a number.
  EXPECT_EQ(errorOf<std::invalid_argument>([] { rest::url::fromString("http://[::1]/"); }), "invalid stoi argument");
  rest::url u;
  // An empty port is an error; it does not fall back to the default.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { u.setHost("h:"); }), "invalid stoi argument");
  EXPECT_EQ(errorOf<std::invalid_argument>([] { rest::url::decode("a%zz"); }), "invalid stoi argument");
}

TEST(Url, DefaultsAndSetters) {
  rest::url u;
  EXPECT_EQ(u.text(), "http://:80/");
  // Choosing https sets the secure flag and moves the port from 80 to 443.
  u.setScheme("https");
  EXPECT_TRUE(u.isSecure());
  EXPECT_EQ(u.port(), 443);
  // Going back to http undoes neither the flag nor the port.
  u.setScheme("http");
  EXPECT_TRUE(u.isSecure());
  EXPECT_EQ(u.port(), 443);

  u.setHost("example.org:8443");
  EXPECT_EQ(u.host(), "example.org");
  EXPECT_EQ(u.port(), 8443);
  u.setPath("x");
  EXPECT_EQ(u.path(), "/x");
  u.setPath("");
  EXPECT_EQ(u.path(), "/");
  u.setPath("/a b");

  u.addQueryParameter("k", "v/w");
  u.addQueryParameter("k", "other");
  // Adding keeps the first value in the map, whereas parsing keeps the last. The query text holds
  // both, in the order added.
  EXPECT_EQ(u.queryParameters().at("k"), "v/w");
  EXPECT_EQ(u.encodedQuery(), "k=v%2Fw&k=other");
  EXPECT_EQ(u.rawQuery(), "k=v/w&k=other");
  EXPECT_EQ(u.requestTarget(), "/a%20b?k=v%2Fw&k=other");
  // The secure flag prints the scheme as https.
  EXPECT_EQ(u.encodedText(), "https://example.org:8443/a%20b?k=v%2Fw&k=other");
  EXPECT_EQ(u.scheme(), "https");
}

TEST(Url, CopiesAreIndependent) {
  rest::url a = rest::url::fromString("http://h/p?x=1");
  rest::url b = a;
  b.setPath("/q");
  b.addQueryParameter("y", "2");
  // The original keeps its path and its single parameter, so the copy shares neither with it.
  EXPECT_EQ(a.text(), "http://h:80/p?x=1");
  EXPECT_EQ(b.text(), "http://h:80/q?x=1&y=2");
}

TEST(Url, EncodeAndDecode) {
  EXPECT_EQ(rest::url::encodePath("/a-b_c.d~e/"), "/a-b_c.d~e/");
  // The slash separates segments in a path and stays there, but is encoded in a query. The marks -
  // _ . ~ pass in both.
  EXPECT_EQ(rest::url::encodeQuery("/a-b_c.d~e/"), "%2Fa-b_c.d~e%2F");
  EXPECT_EQ(rest::url::encodeQuery("\xC3\xA9 +&="), "%C3%A9%20%2B%26%3D");
  // Outside the Basic Multilingual Plane and invalid UTF-8: each byte of the input.
  EXPECT_EQ(rest::url::encodeQuery("\xF0\x9F\x98\x80"), "%F0%9F%98%80");
  // The length is given because the text contains a zero byte, at which a plain literal would end.
  EXPECT_EQ(rest::url::encodeQuery(std::string("\xFF\0a", 3)), "%FF%00a");
  EXPECT_EQ(rest::url::encodeQuery(""), "");
  // A plus sign stays a plus and does not become a space. The expected literal is split because
  // "\xA9A" would be read as one longer escape.
  EXPECT_EQ(rest::url::decode("a%20b+%C3%A9%41"), "a b+\xC3\xA9" "A");
  EXPECT_EQ(rest::url::decode(rest::url::encodeQuery("x/y z\xC3\xA9")), "x/y z\xC3\xA9");
  // The plain encoders encode every "%"; the URL's own one keeps escapes and is idempotent.
  EXPECT_EQ(rest::url::encodeQuery("a%2Fb"), "a%252Fb");
  // "%2F" is a full escape and stays, the space becomes "%20", and the final "%2" lacks a digit,
  // so its percent sign becomes "%25".
  EXPECT_EQ(rest::url::encodeKeepingEscapes("a%2Fb c%2", rest::url::querySet), "a%2Fb%20c%252");
  // The second pass finds "%25" in "%252", a valid escape, and so changes nothing.
  EXPECT_EQ(rest::url::encodeKeepingEscapes("a%2Fb c%2", rest::url::querySet),
            rest::url::encodeKeepingEscapes(rest::url::encodeKeepingEscapes("a%2Fb c%2", rest::url::querySet),
                                            rest::url::querySet));
}

TEST(Trim, AllSixWhitespaceCharacters) {
  std::string text = " \t\n\v\f\rabc d \r\n";
  // Only the ends are trimmed; the space inside stays. Text of nothing but whitespace becomes
  // empty.
  EXPECT_EQ(rest::trim(text), "abc d");
  std::string blank = " \t ";
  EXPECT_EQ(rest::trim(blank), "");
}

}  // namespace
