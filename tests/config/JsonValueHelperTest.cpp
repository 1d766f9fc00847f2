/*
 * Checks how configuration values are read from JSON, written back to text, and validated. The
 * reader tests share a fixture: each parses a small document, calls a helper with a default, then
 * compares both the result and the exact log text, since a warning is part of the expected
 * behaviour. Captured lines pile up until they are cleared, so a test that has provoked one
 * message must clear before expecting another. The remaining tests use no fixture and cover static
 * conversions, mostly by writing a value and parsing it again, as well as port and log level
 * checks.
 */
#include <gtest/gtest.h>

#include <json/reader.h>

#include "config/JsonConfigValidator.h"
#include "config/JsonValueHelper.h"
#include "tests/support/LineCapture.h"

namespace {

// The check is EXPECT rather than ASSERT because the ASSERT macros can only be used in functions
// returning void. A failed parse therefore marks the test as failed but still returns root. The
// default builder settings accept a bare number, string or null as a whole document, which the
// test of non-objects relies on.
Json::Value parse(const std::string& text) {
  Json::Value root;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << text;
  return root;
}

// A document {"k": member}, or {} when member is empty.
Json::Value doc(const std::string& member) { return parse(member.empty() ? "{}" : "{\"k\": " + member + "}"); }

class JsonValueHelperTest : public ::testing::Test {
 protected:
  // Runs before each fixture test, so a level raised by one test does not carry over into the
  // next. Trace lets the INFO messages of the array reader through as well as the warnings.
  void SetUp() override { logger::get_logger("JsonValueHelper")->set_level(logger::trace); }
  // The one line written, without its time and logger prefix; "" when none.
  std::string onlyMessage() {
    // A second line fails the check but does not stop the helper, which goes on with the first. A
    // line without the marker makes substr throw, because find then returns npos.
    auto lines = capture.lines();
    EXPECT_LE(lines.size(), 1u);
    if (lines.empty()) return "";
    const std::string& line = lines[0];
    return line.substr(line.find("[JsonValueHelper-"));
  }
  // Members are built in declaration order and destroyed in reverse, so the capture is in place
  // before the helper exists and outlives it.
  LineCapture capture;
  JsonValueHelper helper;
};

}  // namespace

// An absent member gives the default silently, while a present but unusable one gives the default
// and a warning.
TEST_F(JsonValueHelperTest, UnsignedReaders) {
  struct Case {
    std::string member;
    int bits;  // 64, 32 or 16
    // Held in the widest type so that one table serves all three widths; the defaults of the 32
    // and 16 bit rows fit their narrower types, so the casts below lose nothing.
    std::uint64_t defaultValue, expected;
    std::string message;
  };
  // Two different warnings are expected. 70000 is an unsigned integer above 65535, so the message
  // names the 16 bit width; 1e30 does not fit even 64 bits, so it is refused as not an unsigned
  // integer at all. It is logged as 1e+30, which shows that the message is written from the parsed
  // value and not from the source text.
  const Case cases[] = {
      {"3000000000", 32, 30, 3000000000u, ""},
      {"7", 64, 30, 7, ""},
      {"0", 16, 3, 0, ""},
      {"", 32, 30, 30, ""},
      {"-5", 32, 30, 30,
       "[JsonValueHelper-WARN] json value \"-5\" for key \"k\" is not an unsigned integer. Using default: 30"},
      {"1.5", 64, 4, 4, "[JsonValueHelper-WARN] json value \"1.5\" for key \"k\" is not an unsigned integer. Using default: 4"},
      {"1e30", 32, 30, 30,
       "[JsonValueHelper-WARN] json value \"1e+30\" for key \"k\" is not an unsigned integer. Using default: 30"},
      {"\"12\"", 32, 30, 30,
       "[JsonValueHelper-WARN] json value \"\"12\"\" for key \"k\" is not an unsigned integer. Using default: 30"},
      {"null", 64, 1, 1, "[JsonValueHelper-WARN] json value \"null\" for key \"k\" is not an unsigned integer. Using default: 1"},
      {"4294967296", 32, 30, 30,
       "[JsonValueHelper-WARN] json value \"4294967296\" for key \"k\" is not a 32 bit unsigned integer. Using default: 30"},
      {"70000", 16, 3, 3,
       "[JsonValueHelper-WARN] json value \"70000\" for key \"k\" is not a 16 bit unsigned integer. Using default: 3"},
      {"18446744073709551615", 64, 0, 18446744073709551615u, ""},
  };
  for (const Case& c : cases) {
    capture.clear();
    const Json::Value value = doc(c.member);
    std::uint64_t got = c.bits == 64   ? helper.getUInt(value, "k", c.defaultValue)
                        : c.bits == 32 ? helper.getUInt32(value, "k", static_cast<std::uint32_t>(c.defaultValue))
                                       : helper.getUInt16(value, "k", static_cast<std::uint16_t>(c.defaultValue));
    EXPECT_EQ(got, c.expected) << c.member;
    EXPECT_EQ(onlyMessage(), c.message) << c.member;
  }
}

TEST_F(JsonValueHelperTest, StringBoolAndFloat) {
  EXPECT_EQ(helper.getString(doc("\"x\""), "k", "d"), "x");
  EXPECT_EQ(helper.getString(doc(""), "k", "d"), "d");
  EXPECT_EQ(onlyMessage(), "");
  EXPECT_EQ(helper.getString(doc("null"), "k", "d"), "d");
  EXPECT_EQ(onlyMessage(), "[JsonValueHelper-WARN] json value \"null\" for key \"k\" is not a string. Using default: d");

  capture.clear();
  // Under the key "token" the logged value is replaced by asterisks, so the nested text must not
  // appear in the message.
  EXPECT_EQ(helper.getString(parse(R"({"token": {"a": "secret"}})"), "token", ""), "");
  EXPECT_EQ(onlyMessage(), "[JsonValueHelper-WARN] json value \"******\" for key \"token\" is not a string. Using default: ");

  capture.clear();
  // Strings are accepted as booleans whatever their case, and none of these four calls may log.
  // The number 1 is refused with a warning, in which the default true is printed as 1.
  EXPECT_TRUE(helper.getBool(doc("\"TRUE\""), "k", false));
  EXPECT_FALSE(helper.getBool(doc("\"False\""), "k", true));
  EXPECT_TRUE(helper.getBool(doc("\"yes\""), "k", true));
  EXPECT_FALSE(helper.getBool(doc("false"), "k", true));
  EXPECT_EQ(onlyMessage(), "");
  EXPECT_TRUE(helper.getBool(doc("1"), "k", true));
  EXPECT_EQ(onlyMessage(), "[JsonValueHelper-WARN] json value \"1\" for key \"k\" is not a boolean. Using default: 1");

  capture.clear();
  EXPECT_EQ(helper.getFloat(doc("6"), "k", 1.0f), 6.0f);
  EXPECT_EQ(helper.getFloat(doc("0.25"), "k", 1.0f), 0.25f);
  // Integers up to the top of the unsigned 64 bit range are converted, rounding to the nearest
  // float. Numbers beyond the float range become infinity with their sign kept, without a warning
  // or the default.
  EXPECT_EQ(helper.getFloat(doc("18446744073709551615"), "k", 1.0f), 18446744073709551615.0f);
  EXPECT_EQ(helper.getFloat(doc("1e300"), "k", 1.0f), std::numeric_limits<float>::infinity());
  EXPECT_EQ(helper.getFloat(doc("-1e300"), "k", 1.0f), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(onlyMessage(), "");
  EXPECT_EQ(helper.getFloat(doc("\"6\""), "k", 1.5f), 1.5f);
  EXPECT_EQ(onlyMessage(),
            "[JsonValueHelper-WARN] json value \"\"6\"\" for key \"k\" is not a float decimal number. Using default: 1.500000");
}

// JsonCpp does not allow a lookup by name on an array, number or string, so the helper has to
// handle such a value before looking for the member.
TEST_F(JsonValueHelperTest, ReadersOfNonObjectsGiveTheDefaultSilently) {
  for (const char* text : {"null", "[1]", "5", "\"s\""}) {
    const Json::Value value = parse(text);
    EXPECT_EQ(helper.getString(value, "k", "d"), "d");
    EXPECT_EQ(helper.getUInt32(value, "k", 9), 9u);
    EXPECT_EQ(helper.getMember(value, "k", Json::Value(3)), Json::Value(3));
  }
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ(helper.getMember(doc("[1,2]"), "k", Json::Value()), parse("[1,2]"));
}

TEST_F(JsonValueHelperTest, StringArrays) {
  const std::vector<std::string> fallback{"d"};
  EXPECT_EQ(helper.getStringArray(doc("[\"a\", 1, \"b\"]"), "k", fallback), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(onlyMessage(), "[JsonValueHelper-WARN] discarding non-string array value \"1\" for json key \"k\"");

  capture.clear();
  // The default replaces an empty or null array, not one whose elements were all discarded: [2]
  // gives an empty list.
  EXPECT_EQ(helper.getStringArray(doc("[2]"), "k", fallback), std::vector<std::string>{});
  capture.clear();
  EXPECT_EQ(helper.getStringArray(doc("[]"), "k", fallback), fallback);
  EXPECT_EQ(onlyMessage(), "[JsonValueHelper-INFO] json value for key \"k\" is empty. Using default.");
  capture.clear();
  EXPECT_EQ(helper.getStringArray(doc("null"), "k", fallback), fallback);
  EXPECT_EQ(onlyMessage(), "[JsonValueHelper-INFO] json value for key \"k\" is empty. Using default.");
  capture.clear();
  EXPECT_EQ(helper.getStringArray(doc(""), "k", fallback), fallback);
  // Unlike the scalar readers, the array reader warns about an absent member, and shows its value
  // as an empty string in quotes.
  EXPECT_EQ(onlyMessage(), "[JsonValueHelper-WARN] json value \"\"\"\" for key \"k\" is not an array. Using default.");
  capture.clear();
  EXPECT_EQ(helper.getStringArray(doc("{\"a\": 1}"), "k", fallback), fallback);
  EXPECT_NE(onlyMessage().find("is not an array. Using default."), std::string::npos);
}

TEST_F(JsonValueHelperTest, WarningsFollowTheLoggerLevel) {
  logger::get_logger("JsonValueHelper")->set_level(logger::error);
  // The level silences only the message; the default is still returned. The first call would log a
  // warning and the second an INFO line.
  EXPECT_EQ(helper.getUInt32(doc("-1"), "k", 30), 30u);
  EXPECT_EQ(helper.getStringArray(doc("[]"), "k", {}), std::vector<std::string>{});
  EXPECT_TRUE(capture.lines().empty());
}

TEST(JsonValueHelper, ToJsonArrayAndStyledText) {
  // An empty list becomes null, not an empty array.
  EXPECT_TRUE(JsonValueHelper::toJsonArray({}).isNull());
  EXPECT_EQ(JsonValueHelper::toJsonArray({"a", "b"}), parse("[\"a\",\"b\"]"));
  EXPECT_EQ(JsonValueHelper::styledText(Json::Value(5)), "5\n");
  // Json::Value keeps members sorted by name, so "a" is written before "b" although it was parsed
  // second.
  EXPECT_EQ(JsonValueHelper::styledText(parse("{\"b\":[1,2],\"a\":\"x\"}")),
            "{\n   \"a\" : \"x\",\n   \"b\" : [ 1, 2 ]\n}\n");
}

// Comments are read and kept only when asked; a text that is not JSON, or one nested deeper than the
// reader's limit (where the reader itself throws), fails without an exception.
TEST(JsonValueHelper, ParseTextKeepsCommentsOnlyWhenAskedAndNeverThrows) {
  // The line break ends the comment; without it the closing brace would be part of the comment.
  const std::string text = "{\"a\": 1 // one\n}";
  Json::Value kept, dropped;
  ASSERT_TRUE(JsonValueHelper::parseText(text, kept, true));
  ASSERT_TRUE(JsonValueHelper::parseText(text, dropped, false));
  EXPECT_EQ(kept["a"].asInt(), 1);
  // Equality of values ignores comments, so the styled texts are searched to tell the two apart.
  EXPECT_EQ(dropped, kept);
  EXPECT_NE(kept.toStyledString().find("// one"), std::string::npos);
  EXPECT_EQ(dropped.toStyledString().find("// one"), std::string::npos);

  Json::Value root;
  for (const std::string& bad : {std::string("{\"a\":"), std::string(), std::string(2000, '[')}) {
    EXPECT_NO_THROW(EXPECT_FALSE(JsonValueHelper::parseText(bad, root, true))) << bad.substr(0, 10);
  }
}

TEST(JsonValueHelper, TheByteKeepingWriterGivesBackEveryText) {
  Json::Value value(Json::objectValue);
  value["plain"] = "caf\xC3\xA9";
  // A lone 0xE9 is not valid UTF-8, and the bytes after it all need escaping in JSON.
  value["bad"] = std::string("\xE9\"\\\n\x01", 5);
  // The explicit length keeps the zero byte inside the name; built from a plain literal, the name
  // would end after "n".
  value[std::string("n\0ul", 4)]["deeper\xC1"] = Json::Value(Json::arrayValue);
  value[std::string("n\0ul", 4)]["deeper\xC1"].append("\xF0\x9F");
  value[std::string("n\0ul", 4)]["deeper\xC1"].append(7);
  value["kept-text-0-0"] = "a name like a placeholder";
  const std::string text = JsonValueHelper::styledTextKeepingBytes(value);
  Json::Value back;
  ASSERT_TRUE(JsonValueHelper::parseText(text, back, false)) << text;
  EXPECT_EQ(back, value) << text;
  EXPECT_EQ(back.getMemberNames(), value.getMemberNames());

  Json::Value storable(Json::objectValue);
  storable["a"] = "caf\xC3\xA9";
  // When all text is valid UTF-8, both writers must give identical output.
  EXPECT_EQ(JsonValueHelper::styledTextKeepingBytes(storable), JsonValueHelper::styledText(storable));
}

// The one-line form is for log lines: no byte of a member's text may end or hide part of the line,
// DEL included (the writer escapes only the bytes below 0x20), and the text still reads back the same.
TEST(JsonValueHelper, TheLogLineFormHasNoControlCharacter) {
  Json::Value value(Json::objectValue);
  value["name"] = std::string("a\x7f\x7f\nb\x01\xC3\xA9", 8);
  value[std::string("k\x7f", 2)] = 1;
  const std::string line = JsonValueHelper::compactLine(value);
  // The cast matters where char is signed: bytes from 0x80 up would be negative there and count as
  // below 0x20.
  for (const char c : line) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << line;
  EXPECT_EQ(line, R"({"k\u007f":1,"name":"a\u007f\u007f\nb\u0001\u00e9"})");
  Json::Value back;
  ASSERT_TRUE(JsonValueHelper::parseText(line, back, false)) << line;
  EXPECT_EQ(back, value);
}

// A text that does not parse is described by its length and the byte where reading failed (lines
// counted as the reader counts them), never by its content.
TEST(JsonValueHelper, AFailedParseIsDescribedByLengthAndPlace) {
  struct Case {
    std::string text, failure;
  };
  // Bytes are counted from 0. In the first text the place is the opening quote of the unfinished
  // string: the brace, the ten bytes of the quoted name and the colon fill 0 to 11. The next two
  // mix line endings: CR LF must count as one line end and a lone CR as one too, or the computed
  // byte would miss the x at 15 and the brace at 6.
  const Case cases[] = {
      {"{\"password\":\"pw", "15 bytes, not JSON at byte 12"},
      {"{\n\"a\": 1,\r\n\"b\" x}", "17 bytes, not JSON at byte 15"},
      {"{\r\"a\":}", "7 bytes, not JSON at byte 6"},
      {"", "0 bytes, not JSON at byte 0"},
      {std::string(2000, '['), "2000 bytes, not JSON, nested too deeply"},
  };
  for (const Case& c : cases) {
    Json::Value root;
    std::string failure;
    EXPECT_FALSE(JsonValueHelper::parseText(c.text, root, false, failure));
    EXPECT_EQ(failure, c.failure) << c.text.substr(0, 20);
  }
}

TEST(JsonConfigValidator, PortsAndLevels) {
  JsonConfigValidator validator;
  for (std::uint32_t port : {1u, 80u, 65535u}) EXPECT_TRUE(validator.isValidPort(port)) << port;
  // 65536 would become 0 if cut to 16 bits, so the check has to see the full 32 bit number.
  for (std::uint32_t port : {0u, 65536u, 4294967295u}) EXPECT_FALSE(validator.isValidPort(port)) << port;
  for (const char* name : {"error", "warning", "info", "debug", "trace"}) EXPECT_TRUE(validator.isValidLogLevel(name));
  // Validation is case sensitive, whereas the number lookup below accepts "TRACE" and answers 2
  // for an unknown name.
  for (const char* name : {"Info", "verbose", "", "warn"}) EXPECT_FALSE(validator.isValidLogLevel(name)) << name;
  EXPECT_EQ(validator.getLogLevelNumber("TRACE"), 4);
  EXPECT_EQ(validator.getLogLevelNumber("error"), 0);
  EXPECT_EQ(validator.getLogLevelNumber("loud"), 2);
}
