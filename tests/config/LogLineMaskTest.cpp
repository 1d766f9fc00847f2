#include <gtest/gtest.h>

#include <string>

#include <json/value.h>

#include "config/LogLineMask.h"
#include "config/SecretProperties.h"

namespace {

std::string mask(const std::string& text) {
  return config::maskForLogLine(text, [](const std::string& name) { return config::isSecretName(name); });
}

struct Case {
  const char* shape;
  std::string text, expected;
};

// A strict document is written again from its parsed form: secrets replaced at any depth and inside
// JSON texts carried as strings, URLs of strings masked, members in the order of their names.
TEST(LogLineMask, AStrictDocumentIsShownFromItsParsedForm) {
  const Case cases[] = {
      {"the store's styled root", "{\n   \"api-port\" : 10001,\n   \"tokens\" : {\n      \"12-7\" : \"c2Vj\",\n"
       "      \"13\" : \"eHl6\"\n   },\n   \"token\" : \"b2xk\",\n   \"unique-id\" : \"7\"\n}\n",
       R"({"api-port":10001,"token":"******","tokens":{"12-7":"******","13":"******"},"unique-id":"7"})"},
      {"a secret object keeps its shape", R"({"tokens":{"a":{"b":["x\"y",5,true,null]}},"log-level":"info"})",
       R"({"log-level":"info","tokens":{"a":{"b":["******","******","******",null]}}})"},
      {"a bracket inside a string of a secret object", R"({"token":{"a":"x}y","b":"pw"},"c":1.50})",
       R"({"c":1.50,"token":{"a":"******","b":"******"}})"},
      {"a name written with escapes", R"({"tok\u0065n":"s","k":"a\nb\u0001"})", R"({"k":"a\nb\u0001","token":"******"})"},
      {"a key as a word", R"({"sessionKey":"s1","aesKey":"s2","keys":"kept"})",
       R"({"aesKey":"******","keys":"kept","sessionKey":"******"})"},
      {"a JSON text in a string", R"({"p":"{\"token\":\"pw\",\"n\":\"v\"}"})",
       R"({"p":"{\"n\":\"v\",\"token\":\"******\"}"})"},
      {"two levels", R"({"p":"{\"q\":\"{\\\"password\\\":\\\"pw\\\"}\"}"})",
       R"({"p":"{\"q\":\"{\\\"password\\\":\\\"******\\\"}\"}"})"},
      {"a broken JSON text in a string", R"({"p":"{\"token\":\"pw\"","n":"v"})",
       R"x({"n":"v","p":"(13 bytes not shown: not one JSON document; names: token)"})x"},
      {"members without braces in a string", R"(["\"token\":\"pw\""])",
       R"x(["(12 bytes not shown: not one JSON document; names: token)"])x"},
      {"a URL in a string", R"({"u":"https://bob:pw1@h.example/x?api_key=k1&a=b#access_token=t1","n":"see http://h/a;token=t2/b"})",
       R"({"n":"see http://h/a;token=******","u":"https://bob:******@h.example/x?api_key=******&a=b#access_token=******"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(mask(c.text), c.expected) << c.shape;
}

// A text meant as JSON that is no strict document is never shown: its length and names only.
TEST(LogLineMask, ATextThatIsNoStrictDocumentShowsItsLengthAndNamesOnly) {
  const std::string nul(1, '\0');
  const Case cases[] = {
      {"a missing comma", R"({"a":"b" "token":"pw"})", "(22 bytes not shown: not one JSON document; names: a)"},
      {"a member in an array", R"(["token":"pw"])", "(14 bytes not shown: not one JSON document)"},
      {"members without braces", R"("token":"pw", "k":"v")", "(21 bytes not shown: not one JSON document; names: token, k)"},
      {"a comment with ', word:' between a name and its value", R"({"token" /* , word: */ : "pw", "k": 1})",
       "(38 bytes not shown: not one JSON document; names: word, k)"},
      {"a comment elsewhere", R"({"token":"pw"} // c)", "(19 bytes not shown: not one JSON document; names: token)"},
      {"a trailing comma", R"({"token":"pw",})", "(15 bytes not shown: not one JSON document; names: token)"},
      {"a duplicate member", R"({"a":"pw","a":"x"})", "(18 bytes not shown: not one JSON document; names: a)"},
      {"a NUL byte", "{\"token\":\"pw\"" + nul + "}", "(15 bytes not shown: not one JSON document; names: token)"},
      {"a value cut off", R"({"token":"p)", "(11 bytes not shown: not one JSON document; names: token)"},
      {"a word for a name", "{token: pw,\n k: v}", "(18 bytes not shown: not one JSON document; names: token, k)"},
      {"a document that is a string", R"("token")", "(7 bytes not shown: not one JSON document)"},
      {"an escaped name", R"({"tok\u0065n":"pw")", "(18 bytes not shown: not one JSON document)"},
  };
  for (const Case& c : cases) EXPECT_EQ(mask(c.text), c.expected) << c.shape;
}

// A plain text (a transport's error, a status line) is shown, its URLs masked, on one line; one that
// names a secret other than as a parameter is not.
TEST(LogLineMask, APlainTextIsShownAsUrlsAreMasked) {
  const Case cases[] = {
      {"an error", "Couldn't connect to server", "Couldn't connect to server"},
      {"a URL's password", "GET https://u:pw@h.example/a failed", "GET https://u:******@h.example/a failed"},
      {"a form", "grant=x&client_secret=s3&%74oken=t", "grant=x&client_secret=******&%74oken=******"},
      {"line breaks", "a\nb\r", "a\\u000ab\\u000d"},
      {"a secret's name before its value", "invalid token abc", "(17 bytes not shown: not one JSON document)"},
      {"an encoded secret's name", "%70assword: abc", "(15 bytes not shown: not one JSON document)"},
      {"an empty text", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(mask(c.text), c.expected) << c.shape;
}

TEST(LogLineMask, AParsedValueIsShownSo) {
  Json::Value value(Json::objectValue);
  value["token"] = 12;
  value["p"] = "{\"password\":\"x\"}";
  EXPECT_EQ(config::maskValueForLogLine(value, [](const std::string& n) { return config::isSecretName(n); }),
            R"({"p":"{\"password\":\"******\"}","token":"******"})");
}

}  // namespace
