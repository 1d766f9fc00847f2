#include <gtest/gtest.h>

#include "config/SecretMask.h"

TEST(SecretMask, MasksEveryTokenValueAndKeepsTheRest) {
  struct Case {
    std::string text, expected;
  };
  const std::string nul(1, '\0');
  const Case cases[] = {
      // styled root as the store logs it: one line, blanks in place of the line breaks
      {"{\n   \"api-port\" : 10001,\n   \"tokens\" : {\n      \"12-7\" : \"c2VjcmV0\",\n      \"13\" : \"eHl6\"\n   },\n"
       "   \"token\" : \"b2xk\",\n   \"unique-id\" : \"7\"\n}\n",
       "{    \"api-port\" : 10001,    \"tokens\" : {       \"12-7\" : \"******\",       \"13\" : \"******\"    }, "
       "   \"token\" : \"******\",    \"unique-id\" : \"7\" }"},
      // nested values, numbers and escaped quotes inside a secret
      {R"({"tokens":{"a":{"b":["x\"y",5,null]}},"log-level":"info"})",
       R"({"tokens":{"a":{"b":["******",******,null]}},"log-level":"info"})"},
      // a member named like a secret inside an ordinary value of another key is still masked
      {R"({"x":{"token":"s"},"y":"token"})", R"({"x":{"token":"******"},"y":"token"})"},
      // broken files: cut in the middle of a token, trailing garbage; a comment is masked as a text of
      // its own
      {R"({"tokens": {"id": "abcdef)", R"({"tokens": {"id": "******")"},
      {"{ // \"token\": \"c\"\n \"token\" /* x */ : \"s\" ,, ] \"k\": \"v\"",
       "{ // \"token\": \"******\"  \"token\" /* x */ : \"******\" ,, ] \"k\": \"v\""},
      {"[1]", "[1]"},
      {"", ""},
      // found by fuzzing: a NUL byte used to stop the scan for ever; it is part of a scalar like any byte
      // (and, like every control character, shown escaped)
      {"{\"token\":a" + nul + "b,\"k\":" + nul + "}", "{\"token\":******,\"k\":\\u0000}"},
      {nul, "\\u0000"},
      // found by fuzzing against a JSON reader: a member name written with escapes is the same name
      {R"({"tok\u0065n":"s","\u0074okens":{"a":"b"},"t\"oken":"c"})", R"({"tok\u0065n":"******","\u0074okens":{"a":"******"},"t\"oken":"c"})"},
      // a raw line break inside a kept string cannot start a line of its own
      {"{\"k\":\"a\nb\",\"token\":\"s\r\"}", "{\"k\":\"a\\u000ab\",\"token\":\"******\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(config::maskSecretValues(c.text), c.expected) << c.text;
}

// Broken JSON used to leave secrets in the clear: the scan took a string for a member name only where
// well-formed JSON has one. The value after a secret name is masked wherever the name stands.
TEST(SecretMask, BrokenTextHidesTheValueAfterEverySecretName) {
  struct Case {
    const char* name;
    std::string text, expected;
  };
  const Case cases[] = {
      {"a missing comma", R"({"a":"b" "token":"pw"})", R"({"a":"b" "token":"******"})"},
      {"a member in an array", R"(["token":"pw"])", R"(["token":"******"])"},
      {"a stray closing brace", R"({"a":{"b":1}}},"token":"pw"})", R"({"a":{"b":1}}},"token":"******"})"},
      {"members without braces", R"("token":"pw", "k":"v")", R"("token":"******", "k":"v")"},
      {"a name without its colon", R"({"token" "pw"})", R"({"token" "******"})"},
      {"a value after a comma", R"({"token":,"pw"})", R"({"token":,"******"})"},
      {"a value after a closing brace", R"({"x":{"token":}"pw"})", R"({"x":{"token":}"******"})"},
      {"a second colon", R"({"token":"a":"pw"})", R"({"token":"******":"******"})"},
      {"a word for a name", R"({token: pw, k: v})", R"({token: ******, k: v})"},
      {"a value cut off", R"({"token":"p)", R"({"token":"******")"},
      {"a word cut off", R"({"token":p)", R"({"token":******)"},
      {"a comment cut off", R"({/* "token":"pw)", R"({/* "token":"******")"},
      {"an object cut off", R"({"token":{"a":"p)", R"({"token":{"a":"******")"},
      {"a number", R"({"token" : 12 34 , "k":5})", R"({"token" : ****** ****** , "k":5})"},
  };
  for (const Case& c : cases) EXPECT_EQ(config::maskSecretValues(c.text), c.expected) << c.name;
}

TEST(SecretMask, JsonTextsInsideStringsAreMaskedAlsoWhenCutOff) {
  const auto mask = [](const std::string& text) { return config::maskSecretValuesDeep(text, config::isSecretKey); };
  EXPECT_EQ(mask(R"({"p":"{\"token\":\"pw\"}"})"), R"({"p":"{\"token\":\"******\"}"})");
  // cut inside the inner value, inside an escape, right after a backslash
  EXPECT_EQ(mask(R"({"p":"{\"token\":\"pw)"), R"({"p":"{\"token\":\"******\")");
  EXPECT_EQ(mask(R"({"p":"{\"token\":\"p\u00)"), R"({"p":"{\"token\":\"******\")");
  EXPECT_EQ(mask(R"({"p":"{\"token\":\"p\)"), R"({"p":"{\"token\":\"******\")");
  // two levels, and members without braces inside the string
  EXPECT_EQ(mask(R"({"p":"{\"q\":\"{\\\"token\\\":\\\"pw\\\"}\"}"})"),
            R"({"p":"{\"q\":\"{\\\"token\\\":\\\"******\\\"}\"}"})");
  EXPECT_EQ(mask(R"(["\"token\":\"pw\""])"), R"(["\"token\":\"******\""])");
  // found by fuzzing: a string followed by a colon (a member name by its place) carries one too
  EXPECT_EQ(mask(R"({"p":"{\"token\":\"pw\"}":1})"), R"({"p":"{\"token\":\"******\"}":1})");
  // a string without a JSON text inside keeps its bytes, escapes included
  EXPECT_EQ(mask(R"({"p":"a\u0041\n"})"), R"({"p":"a\u0041\n"})");
  // the plain form does not look into strings
  EXPECT_EQ(config::maskSecretValues(R"({"p":"{\"token\":\"pw\"}"})"), R"({"p":"{\"token\":\"pw\"}"})");
}

TEST(SecretMask, NulBytesEndNoScanAndCountAsScalarText) {
  const std::string plain("{\"a\":\0x,\"token\":\"s\"}", 20);
  EXPECT_EQ(config::maskSecretValues(plain), "{\"a\":\\u0000x,\"token\":\"******\"}");
  const std::string secret("{\"token\":\0\0}", 12);
  EXPECT_EQ(config::maskSecretValues(secret), "{\"token\":******}");
}

// Found by fuzzing: a value whose comment before it lost a byte of its closer ("*/" became "* ") stood
// inside the next comment, which the mask kept as a separator.
TEST(SecretMask, ForALogLineTheCommentsBetweenASecretNameAndItsValueAreMasked) {
  const auto isSecret = [](const std::string& name) { return name == "apiKey"; };
  struct Case {
    std::string text, expected;
  };
  const Case cases[] = {
      {",,\"apiKey\" /* c */ :\n/* x * pw/* x */", ",,\"apiKey\" /********/ :\\u000a/********/"},
      // (what follows the broken comment cannot be placed: it is masked to the end)
      {"\"apiKey\": /* x * pw /* y */ , \"k\": 1", "\"apiKey\": /********/ ******"},
      {"apiKey = // pw\n v", "apiKey = //******\\u000a ******"},
      {"apiKey /**/ : pw", "apiKey /**/ : ******"},
  };
  for (const Case& c : cases) EXPECT_EQ(config::maskForLogLine(c.text, isSecret), c.expected) << c.text;
}
