/*
 * Feeds JSON texts to the portal message parsers and checks validity, the lines cut from text
 * members and the paths taken from a file list. The fixture captures log lines, so a test can
 * check what is logged beside what the getters return.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "portal/FileListParser.h"
#include "portal/MessageParser.h"
#include "tests/support/LineCapture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// JSON string literal of `text` (only what the cases need escaped).
std::string quoted(const std::string& text) {
  // A quote or backslash in the text is copied as it stands and would break the JSON, so cases
  // must not contain one.
  std::string out = "\"";
  for (char c : text) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out + "\"";
}

class MessageParserTest : public ::testing::Test {
 protected:
  MessageParserTest() {
    logger::get_logger("MessageParser")->set_level(logger::error);
    logger::get_logger("JsonValueHelper")->set_level(logger::warning);
  }
  LineCapture capture;
};

TEST_F(MessageParserTest, LinesAreCutAtEveryLineFeed) {
  struct Case {
    const char* text;
    std::vector<std::string> lines;
  };
  // A line feed ends a line and opens no empty one after it: a, LF, b, LF gives two lines. The
  // last case splits into b, a, b and an empty line, and comes out sorted as three. A carriage
  // return is kept as part of its line.
  const Case cases[] = {
      {"C:/Data", {"C:/Data"}},
      {"a\nb\n", {"a", "b"}},
      {"\na", {"", "a"}},
      {"", {}},
      {"\n", {""}},
      {"a\r\nb\r\n", {"a\r", "b\r"}},
      {"a\r\nb", {"a\r", "b"}},
      {"b\na\nb\n\n", {"", "a", "b"}},  // byte order, duplicates collapse
  };
  for (const Case& c : cases) {
    const FileListParser parser("{" + quoted(MessageParser::DESTINATION_DIR_KEY) + ":" + quoted(c.text) + "," +
                                quoted(MessageParser::FILES_KEY) + ":" + quoted(c.text) + "}");
    EXPECT_TRUE(parser.isValid());
    EXPECT_THAT(parser.getDestinationDir(), ElementsAreArray(c.lines)) << quoted(c.text);
    EXPECT_THAT(parser.getFiles(), ElementsAreArray(c.lines)) << quoted(c.text);
  }
  EXPECT_THAT(MessageParser::cutLines("x\ny"), ElementsAre("x", "y"));
}

TEST_F(MessageParserTest, LinesOfAMemberThatIsNoTextAreNone) {
  const MessageParser parser(std::string("{") + quoted(MessageParser::FILES_KEY) + ":[\"a\"]}");
  EXPECT_THAT(parser.getFiles(), IsEmpty());
  EXPECT_THAT(parser.getDestinationDir(), IsEmpty());
  EXPECT_TRUE(capture.hasLineContaining("is not a string"));
}

TEST_F(MessageParserTest, FileListTakesTheNonEmptyTextPaths) {
  // Of the eight elements only /b, /a and the second /b are objects with a non-empty text path;
  // the result is sorted and merges the repeat.
  const MessageParser parser(
      "{\"filelist\":[{\"path\":\"/b\"},{\"name\":\"no path\"},{\"path\":\"/a\"},{\"path\":7},{\"path\":\"\"},"
      "\"/loose\",null,{\"path\":\"/b\"}]}");
  EXPECT_THAT(parser.getFileList(), ElementsAre("/a", "/b"));
  for (const char* content : {"{}", "{\"filelist\":{\"path\":\"/a\"}}", "{\"filelist\":\"/a\"}"})
    EXPECT_THAT(MessageParser(content).getFileList(), IsEmpty()) << content;
}

TEST_F(MessageParserTest, ContentThatIsNotJsonIsRefusedWithoutLoggingIt) {
  // The array and the outer object are left unclosed, so parsing fails although a complete path
  // element stands in the text.
  const FileListParser parser("{\"password\":\"hunter2\",\"filelist\":[{\"path\":\"/a\"}");
  EXPECT_FALSE(parser.isValid());
  EXPECT_THAT(parser.getFileList(), IsEmpty());
  EXPECT_THAT(parser.getFiles(), IsEmpty());
  EXPECT_THAT(parser.getDestinationDir(), IsEmpty());
  EXPECT_TRUE(parser.getRoot().isNull());
  EXPECT_THAT(capture.lines(), ElementsAre(::testing::EndsWith("Cannot parse message content :**msg redacted**")));
  EXPECT_FALSE(capture.hasLineContaining("hunter2"));
}

TEST_F(MessageParserTest, OnlyAnObjectIsValidContent) {
  EXPECT_FALSE(MessageParser("[{\"path\":\"/a\"}]").isValid());
  EXPECT_FALSE(MessageParser("null").isValid());
  EXPECT_FALSE(MessageParser("").isValid());
  // A comment inside the JSON is accepted, but must not reappear when the parsed value is written
  // out again.
  const MessageParser object("{/* comment */\"a\":1}");
  EXPECT_TRUE(object.isValid());
  EXPECT_EQ(object.getRoot()["a"].asInt(), 1);
  EXPECT_EQ(JsonValueHelper::styledText(object.getRoot()).find("comment"), std::string::npos);
}

}  // namespace
