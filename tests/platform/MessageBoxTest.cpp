// The message box of the windowless programs: one line on standard error and in the file that
// TESSARIN_MESSAGEBOX_LOG names, a text of several lines kept whole on that line.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "platform/MessageBox.h"
#include "tests/support/TempFolder.h"

namespace {

class MessageBoxLog : public ::testing::Test {
 protected:
  // The member folder exists before SetUp runs, so the log path lies in a fresh folder for each
  // test.
  void SetUp() override { ::setenv("TESSARIN_MESSAGEBOX_LOG", folder_.file("boxes.log").c_str(), 1); }
  void TearDown() override { ::unsetenv("TESSARIN_MESSAGEBOX_LOG"); }
  TempFolder folder_;
};

TEST(MessageBoxLine, KeepsEveryTextOnOneLineThatReadsBackExactly) {
  // Doubling the backslash keeps the escape reversible: the text C:\Logs\n becomes C:\\Logs\\n,
  // while a real line feed becomes a single backslash and n.
  const std::pair<std::string, std::string> cases[] = {
      {"", "\n"},
      {"Tessarin Watchdog failed to handle error. x", "Tessarin Watchdog failed to handle error. x\n"},
      {"two\nlines", "two\\nlines\n"},
      {"cr\r\n", "cr\\r\\n\n"},
      {"C:\\Logs\\n", "C:\\\\Logs\\\\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::messageBoxLine(c.first), c.second) << c.first;
}

TEST_F(MessageBoxLog, EachBoxIsOneLineOnStandardErrorAndAppendedToTheLog) {
  ::testing::internal::CaptureStderr();
  platform::messageBox("first box");
  // The second box must not truncate the log: both lines are expected below.
  platform::messageBox("second\nbox");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "first box\nsecond\\nbox\n");
  EXPECT_EQ(folder_.read("boxes.log"), "first box\nsecond\\nbox\n");
  struct stat status {};
  ASSERT_EQ(::stat(folder_.file("boxes.log").c_str(), &status), 0);
  // The box creates the log itself, readable and writable by its owner only.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(MessageBoxLog, AnUnwritableLogIsPassedOver) {
  ::setenv("TESSARIN_MESSAGEBOX_LOG", folder_.path().c_str(), 1);  // a folder
  ::testing::internal::CaptureStderr();
  // A folder cannot be opened for writing, so the log step fails; the line on standard error must
  // not depend on it.
  platform::messageBox("still shown");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "still shown\n");
}

}  // namespace
