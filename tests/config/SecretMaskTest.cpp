#include <gtest/gtest.h>

#include "config/SecretMask.h"

TEST(SecretMask, MasksEveryTokenValueAndKeepsTheRest) {
  struct Case {
    std::string text, expected;
  };
  const std::string nul(1, '\0');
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
      // found by fuzzing: a NUL byte used to stop the scan for ever; it is part of a scalar like any byte
      {"{\"token\":a" + nul + "b,\"k\":" + nul + "}", "{\"token\":******,\"k\":" + nul + "}"},
      {nul, nul},
      // found by fuzzing against a JSON reader: a member name written with escapes is the same name
      {R"({"tok\u0065n":"s","\u0074okens":{"a":"b"},"t\"oken":"c"})", R"({"tok\u0065n":"******","\u0074okens":{"a":"******"},"t\"oken":"c"})"},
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
