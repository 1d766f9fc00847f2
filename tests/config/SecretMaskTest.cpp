#include <gtest/gtest.h>

#include "config/SecretMask.h"

TEST(SecretMask, MasksEveryTokenValueAndKeepsTheRest) {
  struct Case {
    std::string text, expected;
  };
  const Case cases[] = {
      // styled root as the store logs it
      {"{\n   \"api-port\" : 10001,\n   \"tokens\" : {\n      \"12-7\" : \"c2VjcmV0\",\n      \"13\" : \"eHl6\"\n   },\n"
       "   \"token\" : \"b2xk\",\n   \"unique-id\" : \"7\"\n}\n",
       "{\n   \"api-port\" : 10001,\n   \"tokens\" : {\n      \"12-7\" : \"******\",\n      \"13\" : \"******\"\n   },\n"
       "   \"token\" : \"******\",\n   \"unique-id\" : \"7\"\n}\n"},
      // nested values, numbers and escaped quotes inside a secret
      {R"({"tokens":{"a":{"b":["x\"y",5,null]}},"log-level":"info"})",
       R"({"tokens":{"a":{"b":["******",******,null]}},"log-level":"info"})"},
      // a member named like a secret inside an ordinary value of another key is still masked
      {R"({"x":{"token":"s"},"y":"token"})", R"({"x":{"token":"******"},"y":"token"})"},
      // broken files: cut in the middle of a token, trailing garbage, comments
      {R"({"tokens": {"id": "abcdef)", R"({"tokens": {"id": "******")"},
      {"{ // \"token\": \"c\"\n \"token\" /* x */ : \"s\" ,, ] \"k\": \"v\"", "{ // \"token\": \"c\"\n \"token\" /* x */ : \"******\" ,, ] \"k\": \"v\""},
      {"[1]", "[1]"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(config::maskSecretValues(c.text), c.expected) << c.text;
}

TEST(SecretMask, NulBytesEndNoScanAndCountAsScalarText) {
  const std::string plain("{\"a\":\0x,\"token\":\"s\"}", 20);
  EXPECT_EQ(config::maskSecretValues(plain), std::string("{\"a\":\0x,\"token\":\"******\"}", 25));
  const std::string secret("{\"token\":\0\0}", 12);
  EXPECT_EQ(config::maskSecretValues(secret), "{\"token\":******}");
  EXPECT_EQ(config::maskSecretValues(std::string("\0", 1)), std::string("\0", 1));
}
