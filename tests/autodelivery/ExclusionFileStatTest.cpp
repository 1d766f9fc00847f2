/*
 * Checks which file names count as excluded and when a folder counts as empty in spite of such
 * files. The configuration is written to a temporary folder, loaded and registered in the
 * ServiceContainer, where ExclusionFileStat needs to find it. Its "automatic-exclusion-list" adds
 * to names that are excluded even with an empty configuration. The folder tests use real
 * directories and look at the log too, because a folder that cannot be walked also counts as
 * empty.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <sys/stat.h>

#include "config/ExclusionFileStat.h"
#include "config/JsonConfig.h"
#include "modules/base/ServiceContainer.h"
#include "tests/support/LineCapture.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Unprivileged.h"

namespace {

class ExclusionFileStatTest : public ::testing::Test {
 protected:
  // The container was given a raw pointer to config, so it is emptied before the members are
  // destroyed.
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
  // Only the last path component counts, and it must match as a whole: "thumbs.db.txt",
  // "xthumbs.db" and "/thumbs.db/file" are not excluded. The two desktop.log entries match through
  // the configured "Desktop.LOG".
  const std::pair<const char*, bool> cases[] = {
      {"/up/Thumbs.DB", true},     {"/up/DESKTOP.INI", true}, {"/up/thumbs.db.txt", false}, {"/up/.DS_Store", true},
      {"/up/desktop.log", true},   {"/up/sub/", false},       {"thumbs.db", true},          {"/up/xthumbs.db", false},
      {"/thumbs.db/file", false},  {"/up/DESKTOP.LOG", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ExclusionFileStat(fileops::FilePath(c.first)).isExcluded(), c.second) << c.first;
  // Judges the path passed in, not the object's own "/x".
  EXPECT_TRUE(ExclusionFileStat(fileops::FilePath("/x")).isInExclusionList(fileops::FilePath("/a/THUMBS.db")));
}

TEST_F(ExclusionFileStatTest, LogsEachCheckAtTrace) {
  useConfig("{}");
  logger::get_logger("ExclusionFileStat")->set_level(logger::trace);
  LineCapture capture;
  EXPECT_TRUE(ExclusionFileStat(fileops::FilePath("/up/Thumbs.db")).isExcluded());
  EXPECT_FALSE(ExclusionFileStat(fileops::FilePath("/up/report.pdf")).isExcluded());
  // The name is logged in lower case although the file is "Thumbs.db"; the number at the end is
  // the result.
  EXPECT_TRUE(capture.hasLineEndingWith("checking if thumbs.db is in the exclusion list: 1"));
  EXPECT_TRUE(capture.hasLineEndingWith("checking if report.pdf is in the exclusion list: 0"));
}

TEST_F(ExclusionFileStatTest, NeedsTheConfiguration) {
  EXPECT_THROW(ExclusionFileStat(fileops::FilePath("/a")).isExcluded(), std::out_of_range);
}

// What the line of a folder that cannot be walked looks like: its text starts with a blank.
const char* const kWalkFailed = "[ExclusionFileStat-ERROR]  exception in emptyExceptForExcludedFiles ";

TEST_F(ExclusionFileStatTest, AFolderIsEmptyWhenItHoldsOnlyExcludedFiles) {
  useConfig("{}");
  struct Case {
    const char* name;
    std::vector<const char*> files;
    std::vector<const char*> folders;
    bool empty;
  };
  // A subfolder makes its parent non-empty even when it is empty itself or bears an excluded name.
  const Case cases[] = {
      {"nothing", {}, {}, true},
      {"only-desktop-ini", {"desktop.ini"}, {}, true},
      {"system-files-any-case", {"Desktop.INI", "Thumbs.db", ".DS_Store"}, {}, true},
      {"empty-subfolder", {"desktop.ini"}, {"sub"}, false},
      {"a-subfolder-named-like-an-excluded-file", {}, {"thumbs.db"}, false},
      {"a-file-not-excluded", {"desktop.ini", "report.pdf"}, {}, false},
  };
  for (const Case& c : cases) {
    const std::filesystem::path root = std::filesystem::path(folder.path()) / c.name;
    std::filesystem::create_directories(root);
    for (const char* file : c.files) folder.write(std::string(c.name) + "/" + file, "x");
    for (const char* sub : c.folders) std::filesystem::create_directories(root / sub);
    LineCapture capture;
    EXPECT_EQ(ExclusionFileStat(fileops::FilePath(root.string())).emptyExceptForExcludedFiles(), c.empty) << c.name;
    // A failed walk would answer true as well, so the missing line shows that the folder was
    // really read.
    EXPECT_FALSE(capture.hasLineContaining(kWalkFailed)) << c.name;
  }
}

TEST_F(ExclusionFileStatTest, AFolderThatCannotBeWalkedCountsAsEmptyWithTheLine) {
  useConfig("{}");
  LineCapture capture;
  EXPECT_TRUE(ExclusionFileStat(fileops::FilePath(folder.file("missing"))).emptyExceptForExcludedFiles());
  EXPECT_TRUE(capture.hasLineContaining(kWalkFailed));

  // A folder the user may not read, with a file that would make it non-empty: checked by a child that is
  // not root, since root reads every folder.
  const std::string locked = folder.file("locked");
  // Mode 0700 gives access to the owner alone, so the child running as another user cannot list
  // it.
  ASSERT_EQ(::mkdir(locked.c_str(), 0700), 0);
  folder.write("locked/report.pdf", "x");
  // Drops the line logged for the missing folder, which would otherwise satisfy the check in the
  // child.
  capture.clear();
  // The answer is 0 only if the folder counted as empty and the line was logged.
  const int answer = runUnprivileged([&] {
    const bool empty = ExclusionFileStat(fileops::FilePath(locked)).emptyExceptForExcludedFiles();
    return empty && capture.hasLineContaining(kWalkFailed) ? 0 : 1;
  });
  if (answer == kCannotDropPrivileges) GTEST_SKIP() << "cannot run a check as another user";
  EXPECT_EQ(answer, 0);
}

}  // namespace
