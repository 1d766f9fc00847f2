#include <gtest/gtest.h>

#include "common/FileReader.h"
#include "common/FileWriter.h"
#include "tests/support/LineCapture.h"
#include "tests/support/TempFolder.h"

TEST(FileWriter, WritesBytesUnchangedAndReadsBack) {
  TempFolder temp;
  FileWriter writer("one\ntwo\n", fileops::FilePath(temp.file("f.txt")));
  ASSERT_TRUE(writer.write(true));
  EXPECT_EQ(temp.read("f.txt"), "one\ntwo\n");
  std::string text = "stale";
  ASSERT_TRUE(FileReader(temp.file("f.txt")).read(text, true));
  EXPECT_EQ(text, "one\ntwo\n");

  ASSERT_TRUE(FileWriter("", fileops::FilePath(temp.file("f.txt"))).write(true));
  EXPECT_EQ(temp.read("f.txt"), "");
}

TEST(FileReader, TextModeRules) {
  TempFolder temp;
  struct Case {
    std::string content, expected;
  };
  for (const Case& c : {Case{"a\r\nb\r\n", "a\nb\n"}, Case{"a\rb", "a\rb"}, Case{std::string("ab\x1A" "cd"), "ab"},
                        Case{std::string("ab\xFF" "cd"), "ab"}, Case{"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"}}) {
    temp.write("t", c.content);
    std::string text;
    EXPECT_TRUE(FileReader(temp.file("t")).read(text, false));
    EXPECT_EQ(text, c.expected);
  }
}

TEST(FileReader, MissingFileAndFolder) {
  TempFolder temp;
  LineCapture capture;
  logger::get_logger("FileReader")->set_level(logger::debug);
  std::string text = "stale";
  EXPECT_FALSE(FileReader(temp.file("missing")).read(text, false));
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_FALSE(FileReader(temp.file("missing")).read(text, true));
  EXPECT_TRUE(text.empty());
  EXPECT_TRUE(capture.hasLineEndingWith("[FileReader-DEBUG] File does not exist: " + temp.file("missing")));
  capture.clear();
  text = "stale";
  EXPECT_FALSE(FileReader(temp.path()).read(text, true));
  EXPECT_TRUE(text.empty());
  EXPECT_TRUE(capture.lines().empty());
}

TEST(FileWriter, FailuresAreReported) {
  TempFolder temp;
  LineCapture capture;
  FileWriter missingFolder("x", fileops::FilePath(temp.file("no/such/f")));
  EXPECT_FALSE(missingFolder.write(true));
  EXPECT_TRUE(capture.hasLineEndingWith("[FileWriter-ERROR] Cannot write to file: " + temp.file("no/such/f")));

  // A full disk after the open is a failure, not a silently truncated file.
  capture.clear();
  FileWriter full(std::string(1 << 16, 'x'), fileops::FilePath("/dev/full"));
  EXPECT_FALSE(full.write(true));
  EXPECT_TRUE(capture.hasLineContaining("Cannot write to file: /dev/full, "));
  EXPECT_FALSE(FileWriter("x", fileops::FilePath("/dev/full")).write(false));
}

TEST(FileWriter, SetFileNameCreatesTheFolder) {
  TempFolder temp;
  FileWriter writer("flag", fileops::FilePath(temp.file("Logs/sub")));
  writer.setFileName(".delete.", "TessarinClient.log");
  EXPECT_EQ(writer.getPath().getUtf8String(), temp.file("Logs/sub/.delete.TessarinClient.log"));
  ASSERT_TRUE(writer.write(true));
  EXPECT_EQ(temp.read("Logs/sub/.delete.TessarinClient.log"), "flag");
}
