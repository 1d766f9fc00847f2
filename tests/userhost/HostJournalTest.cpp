// The host's journal file: the user's alone, and its lines masked as the logs' lines are.

#include "userhost/HostJournal.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include <json/value.h>

#include "tests/support/TempFolder.h"
#include "tests/userhost/HostProcess.h"

namespace {

mode_t modeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

const std::string P = "com.tessarin.interactivetransfer.engine.";

// What a callback of the library journals: the page's request with a transfer's settings as JSON text,
// besides secrets of its own.
Json::Value callbackLine() {
  Json::Value line(Json::objectValue);
  line["event"] = "callback";
  line["call"] = "handleApiEvent";
  line["content"] = "{\"transferConfig\":{\"" + P + "password\":\"pw-7HqZx\",\"" + P +
                    "destination_dir\":\"/in\",\"" + P + "file_crypt_config\":\"{\\\"key\\\":\\\"ck-3Vn8\\\"}\"}}";
  line["details"]["password"] = "pw-2ZxQw";
  line["details"]["authToken"] = "tk-9KmLp";
  line["details"]["name"] = "report.bin";
  return line;
}

}  // namespace

TEST(HostJournal, TheFileIsTheUsersAloneAndHoldsNoSecret) {
  struct Case {
    const char* name;
    bool fileBefore;  // an older journal of mode 0644 is there
  };
  for (const Case c : {Case{"a new journal in a new folder", false}, Case{"an old journal", true}}) {
    TempFolder temp;
    const std::string folder = c.fileBefore ? temp.path() : temp.file("journals");
    const std::string file = folder + "/host.journal";
    if (c.fileBefore) {
      temp.write("host.journal", "");
      ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    }
    {
      userhost::HostJournal journal(file);
      journal.record(callbackLine());
      journal.answer(callbackLine());
    }
    EXPECT_EQ(modeOf(file), 0600u) << c.name;
    if (!c.fileBefore) {
      EXPECT_EQ(modeOf(folder), 0700u) << c.name;
    }
    const std::string text = userhost_test::readFile(file);
    for (const char* secret : {"pw-7HqZx", "pw-2ZxQw", "tk-9KmLp", "ck-3Vn8"})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    // Each line is still the same JSON, with what is no secret as it was.
    std::size_t lines = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line); ++lines) {
      const Json::Value value = userhost_test::parseLine(line);
      EXPECT_EQ(value["call"], "handleApiEvent") << line;
      EXPECT_EQ(value["details"]["name"], "report.bin") << line;
      EXPECT_EQ(value["details"]["password"], "******") << line;
      EXPECT_NE(value["content"].asString().find("\"/in\""), std::string::npos) << line;
    }
    EXPECT_EQ(lines, 2u);
  }
}

TEST(HostJournal, AJournalNamedByALinkIsRefused) {
  TempFolder temp;
  temp.write("elsewhere", "");
  ASSERT_EQ(::symlink(temp.file("elsewhere").c_str(), temp.file("host.journal").c_str()), 0);
  EXPECT_THROW(userhost::HostJournal(temp.file("host.journal")), std::runtime_error);
}
