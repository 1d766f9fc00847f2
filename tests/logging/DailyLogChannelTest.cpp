#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/Message.h>

#include "logging/DailyLogChannel.h"
#include "tests/support/TempFolder.h"

namespace {

void write(logger::daily_log_channel& channel, const std::string& text) {
  channel.log(Poco::Message("", text, Poco::Message::PRIO_INFORMATION));
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

// The file's form is the logging library's daily rotation: a first line naming the file's start, one
// line per message, the file archived as "<name>.0" once its day has passed; a closed channel opens the
// same file again on its next line and goes on in it.
TEST(DailyLogChannel, FileFormCloseAndArchive) {
  TempFolder temp;
  const std::string path = temp.file("app.log");
  Poco::AutoPtr<logger::daily_log_channel> channel(new logger::daily_log_channel(path));
  write(*channel, "first");
  channel->close();
  write(*channel, "second");
  std::string text = temp.read("app.log");
  EXPECT_EQ(text.rfind("# Log file created/rotated ", 0), 0u) << text;
  EXPECT_EQ(count(text, "# Log file created/rotated "), 1u) << text;
  EXPECT_NE(text.find("\nfirst\nsecond\n"), std::string::npos) << text;

  temp.write("old.log", "# Log file created/rotated Sat, 01 Jan 2000 00:00:00 GMT\nold line\n");
  Poco::AutoPtr<logger::daily_log_channel> old(new logger::daily_log_channel(temp.file("old.log")));
  write(*old, "new line");
  write(*old, "next line");
  EXPECT_EQ(temp.read("old.log.0"), "# Log file created/rotated Sat, 01 Jan 2000 00:00:00 GMT\nold line\n");
  text = temp.read("old.log");
  EXPECT_EQ(text.rfind("# Log file created/rotated ", 0), 0u) << text;
  EXPECT_NE(text.find("\nnew line\nnext line\n"), std::string::npos) << text;
  EXPECT_FALSE(std::filesystem::exists(temp.file("old.log.1")));

  // A path that cannot be a file: the library's exception, and the next line tries again.
  std::filesystem::create_directory(temp.file("folder.log"));
  Poco::AutoPtr<logger::daily_log_channel> broken(new logger::daily_log_channel(temp.file("folder.log")));
  EXPECT_THROW(write(*broken, "lost"), Poco::Exception);
  std::filesystem::remove(temp.file("folder.log"));
  write(*broken, "kept");
  EXPECT_NE(temp.read("folder.log").find("\nkept\n"), std::string::npos);
}

// Each file of the channel, the day's new one after an archive too, is the user's alone.
TEST(DailyLogChannel, FilesAreTheUsersAlone) {
  const auto modeOf = [](const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0u;
  };
  TempFolder temp;
  Poco::AutoPtr<logger::daily_log_channel> fresh(new logger::daily_log_channel(temp.file("app.log")));
  write(*fresh, "first");
  EXPECT_EQ(modeOf(temp.file("app.log")), 0600u);

  temp.write("old.log", "# Log file created/rotated Sat, 01 Jan 2000 00:00:00 GMT\nold line\n");
  ASSERT_EQ(::chmod(temp.file("old.log").c_str(), 0644), 0);
  Poco::AutoPtr<logger::daily_log_channel> old(new logger::daily_log_channel(temp.file("old.log")));
  write(*old, "new line");
  ASSERT_NE(temp.read("old.log").find("new line"), std::string::npos);
  EXPECT_EQ(modeOf(temp.file("old.log")), 0600u);
  EXPECT_EQ(modeOf(temp.file("old.log.0")), 0600u);
}
