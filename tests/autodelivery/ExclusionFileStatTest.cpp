#include <gtest/gtest.h>

#include <string>

#include "config/ExclusionFileStat.h"
#include "config/JsonConfig.h"
#include "modules/base/ServiceContainer.h"
#include "tests/support/LineCapture.h"
#include "tests/support/TempFolder.h"

namespace {

class ExclusionFileStatTest : public ::testing::Test {
 protected:
  ~ExclusionFileStatTest() override { ServiceContainer::clear(); }
  void useConfig(const std::string& text) {
    config = std::make_unique<JsonConfig>(fileops::FilePath(folder.write("TessarinClient.json", text)));
    ASSERT_TRUE(config->load());
    ServiceContainer::registerInstance<IJsonConfig>(config.get());
  }
  TempFolder folder;
  std::unique_ptr<JsonConfig> config;
};

TEST_F(ExclusionFileStatTest, NamesOnTheListInAnyAsciiCase) {
  useConfig("{\"automatic-exclusion-list\": [\"Desktop.LOG\"]}");
  const std::pair<const char*, bool> cases[] = {
      {"/up/Thumbs.DB", true},     {"/up/DESKTOP.INI", true}, {"/up/thumbs.db.txt", false}, {"/up/.DS_Store", true},
      {"/up/desktop.log", true},   {"/up/sub/", false},       {"thumbs.db", true},          {"/up/xthumbs.db", false},
      {"/thumbs.db/file", false},  {"/up/DESKTOP.LOG", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ExclusionFileStat(fileops::FilePath(c.first)).isExcluded(), c.second) << c.first;
  EXPECT_TRUE(ExclusionFileStat(fileops::FilePath("/x")).isInExclusionList(fileops::FilePath("/a/THUMBS.db")));
}

TEST_F(ExclusionFileStatTest, LogsEachCheckAtTrace) {
  useConfig("{}");
  logger::get_logger("ExclusionFileStat")->set_level(logger::trace);
  LineCapture capture;
  EXPECT_TRUE(ExclusionFileStat(fileops::FilePath("/up/Thumbs.db")).isExcluded());
  EXPECT_FALSE(ExclusionFileStat(fileops::FilePath("/up/report.pdf")).isExcluded());
  EXPECT_TRUE(capture.hasLineEndingWith("checking if thumbs.db is in the exclusion list: 1"));
  EXPECT_TRUE(capture.hasLineEndingWith("checking if report.pdf is in the exclusion list: 0"));
}

TEST_F(ExclusionFileStatTest, NeedsTheConfiguration) {
  EXPECT_THROW(ExclusionFileStat(fileops::FilePath("/a")).isExcluded(), std::out_of_range);
}

}  // namespace
