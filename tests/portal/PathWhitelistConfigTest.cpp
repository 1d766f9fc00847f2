#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <json/value.h>

#include "config/JsonValueHelper.h"
#include "portal/PathWhitelistConfig.h"
#include "tests/support/LineCapture.h"
#include "tests/support/TempFolder.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

const char* const kFileName = "DownloadFolderWhitelist.json";

Json::Value parsed(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(JsonValueHelper::parseText(text, value, false)) << text;
  return value;
}

// {"folder-whitelist": [paths...]} as a JSON value.
Json::Value listed(const std::vector<std::string>& paths) {
  Json::Value root(Json::objectValue);
  root[PathWhitelistConfig::WHITELIST_KEY] = Json::Value(Json::arrayValue);
  for (const std::string& path : paths) root[PathWhitelistConfig::WHITELIST_KEY].append(path);
  return root;
}

std::vector<std::string> numbered(const std::string& prefix, int count) {
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) paths.push_back(prefix + std::to_string(i));
  return paths;
}

class PathWhitelistConfigTest : public ::testing::Test {
 protected:
  PathWhitelistConfigTest() {
    logger::get_logger("WhitelistConfig")->set_level(logger::debug);
    logger::get_logger("JsonValueHelper")->set_level(logger::info);
    ::unsetenv("HOMEDRIVE");
  }

  PathWhitelistConfig configFor(const std::string& content) {
    temp.write(kFileName, content);
    return PathWhitelistConfig(fileops::FilePath(file()));
  }
  std::string file() const { return temp.file(kFileName); }
  std::string fileText() const { return temp.read(kFileName); }
  std::size_t errorLines() const {
    std::size_t count = 0;
    for (logger::level level : capture.levels()) count += level == logger::error ? 1 : 0;
    return count;
  }

  TempFolder temp;
  LineCapture capture;
};

TEST_F(PathWhitelistConfigTest, LoadTakesTheAbsoluteEntriesAndRewritesTheFileStyled) {
  PathWhitelistConfig config = configFor("{\"folder-whitelist\": [\"C:\\\\Data\\\\In\", \"Downloads\", \"\"]}");
  config.load();
  EXPECT_THAT(config.getPaths(), ElementsAre("C:/Data/In"));
  EXPECT_EQ(errorLines(), 2u);
  EXPECT_TRUE(capture.hasLineEndingWith(
      "The specified path \"Downloads\" is invalid as a destination folder. It must be an absolute path"));
  EXPECT_TRUE(capture.hasLineEndingWith(
      "The specified path \"\" is invalid as a destination folder. It must be an absolute path"));
  EXPECT_EQ(fileText(), "{\n   \"folder-whitelist\" : [ \"C:/Data/In\" ]\n}\n");
}

TEST_F(PathWhitelistConfigTest, LoadedEntriesAndWhatTheRewriteKeeps) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> paths;
    std::string rewritten;  // the file after the load, as JSON
    std::string logged;     // a line that the load writes
  };
  const Case cases[] = {
      {"comments are allowed and not written back",
       "// chosen folders\n{\"folder-whitelist\": [\"/a\", /* moved */ \"/b/c/../d\"]}",
       {"/a", "/b/d"},
       "{\"folder-whitelist\": [\"/a\", \"/b/d\"]}",
       "path \"/b/c/../d\" contains relative items and was expanded to \"/b/d\""},
      {"other members survive",
       "{\"other\": {\"k\": [1, 2]}, \"folder-whitelist\": [\"/a\"], \"z\": true}",
       {"/a"},
       "{\"other\": {\"k\": [1, 2]}, \"folder-whitelist\": [\"/a\"], \"z\": true}",
       ""},
      {"a member whose name the writer would cut is not kept",
       "{\"folder-whitelist\": [\"/a\"], \"folder-whitelist\\u0000x\": [\"/other\"], \"k\": 1}",
       {"/a"},
       "{\"folder-whitelist\": [\"/a\"], \"k\": 1}",
       "member \"folder-whitelist\\x00x\" of the folder whitelist config holds a NUL byte and is not kept"},
      {"elements that are no texts are dropped",
       "{\"folder-whitelist\": [\"/a\", 5, null, {\"p\": 1}, \"/b\"]}",
       {"/a", "/b"},
       "{\"folder-whitelist\": [\"/a\", \"/b\"]}",
       "discarding non-string array value"},
      {"multi-line and relative entries are dropped",
       "{\"folder-whitelist\": [\"/a\\n/b\", \"/c\\r\", \"./d\", \"../e\", \"e\", \"/f\"]}",
       {"/f"},
       "{\"folder-whitelist\": [\"/f\"]}",
       "The specified path \"/a\\x0A/b\" is invalid as a destination folder"},
      {"duplicates stay, resolved",
       "{\"folder-whitelist\": [\"/a\", \"/a/\", \"/a/./\"]}",
       {"/a", "/a", "/a"},
       "{\"folder-whitelist\": [\"/a\", \"/a\", \"/a\"]}",
       ""},
      {"a null file is an empty list", "null", {}, "{\"folder-whitelist\": []}", ""},
      {"a member that is no array is an empty list",
       "{\"folder-whitelist\": \"/a\"}",
       {},
       "{\"folder-whitelist\": []}",
       "is not an array. Using default."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture.clear();
    PathWhitelistConfig config = configFor(c.content);
    config.load();
    EXPECT_THAT(config.getPaths(), ElementsAreArray(c.paths));
    EXPECT_EQ(parsed(fileText()), parsed(c.rewritten)) << fileText();
    EXPECT_EQ(fileText().find("//"), std::string::npos);
    if (!c.logged.empty()) {
      EXPECT_TRUE(capture.hasLineContaining(c.logged));
    }
  }
}

TEST_F(PathWhitelistConfigTest, FilesThatCannotBeReadLeaveAnEmptyListAndStayUntilTheFirstAddition) {
  struct Case {
    const char* name;
    std::string content;
    bool parseLine;  // whether "Cannot parse json config file contents: " is written
  };
  const Case cases[] = {
      {"top-level array", "[\"/a\"]", true},
      {"top-level text", "\"/a\"", true},
      {"broken JSON", "{\"folder-whitelist\": [\"/a\"", true},
      {"empty file", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture.clear();
    PathWhitelistConfig config = configFor(c.content);
    config.load();
    EXPECT_THAT(config.getPaths(), IsEmpty());
    EXPECT_TRUE(capture.hasLineEndingWith("Folder whitelist config file is not valid json format. Using default list."));
    EXPECT_EQ(capture.hasLineEndingWith("Cannot parse json config file contents: " + c.content), c.parseLine);
    EXPECT_EQ(fileText(), c.content);

    EXPECT_TRUE(config.addPath("/n"));
    EXPECT_EQ(parsed(fileText()), listed({"/n"}));
  }
}

TEST_F(PathWhitelistConfigTest, AMissingFileIsWrittenByTheFirstAddition) {
  PathWhitelistConfig config{fileops::FilePath(file())};
  config.load();
  EXPECT_THAT(config.getPaths(), IsEmpty());
  EXPECT_TRUE(capture.hasLineEndingWith("Folder whitelist config file does not exist. Using default list."));
  EXPECT_FALSE(std::filesystem::exists(file()));

  EXPECT_TRUE(config.addPath("/a"));
  EXPECT_TRUE(config.addPath("/b"));
  EXPECT_EQ(parsed(fileText()), listed({"/b", "/a"}));
}

TEST_F(PathWhitelistConfigTest, AFolderInPlaceOfTheFileIsUnreadableAndUnwritable) {
  std::filesystem::create_directory(file());
  PathWhitelistConfig config{fileops::FilePath(file())};
  config.load();
  EXPECT_THAT(config.getPaths(), IsEmpty());
  EXPECT_TRUE(capture.hasLineEndingWith("failed to read folder whitelist config file: " + file()));
  EXPECT_TRUE(capture.hasLineEndingWith("Folder whitelist config file is not valid json format. Using default list."));

  // The list in memory is still used when the write fails, and the next addition writes again.
  EXPECT_TRUE(config.addPath("/a"));
  EXPECT_TRUE(capture.hasLineContaining("failed to write folder whitelist configuration to " + file()));
  EXPECT_THAT(config.getPaths(), ElementsAre("/a"));
  std::filesystem::remove(file());
  EXPECT_TRUE(config.addPath("/b"));
  EXPECT_EQ(parsed(fileText()), listed({"/b", "/a"}));
}

TEST_F(PathWhitelistConfigTest, AnExistingFolderKeepsItsPlaceAndTheFileIsRewritten) {
  PathWhitelistConfig config = configFor(JsonValueHelper::compactText(listed({"/a", "/b", "/c"})));
  config.load();
  temp.write(kFileName, "changed by hand");
  EXPECT_TRUE(config.addPath("/b"));
  EXPECT_THAT(config.getPaths(), ElementsAre("/a", "/b", "/c"));
  EXPECT_EQ(parsed(fileText()), listed({"/a", "/b", "/c"}));
  // Exact comparison: another spelling is another entry.
  EXPECT_TRUE(config.addPath("/B"));
  EXPECT_THAT(config.getPaths(), ElementsAre("/B", "/a", "/b", "/c"));
}

TEST_F(PathWhitelistConfigTest, AdditionsKeepTheNewestHundred) {
  PathWhitelistConfig config{fileops::FilePath(file())};
  config.load();
  const std::vector<std::string> added = numbered("/f", 101);
  for (const std::string& path : added) EXPECT_TRUE(config.addPath(path));
  const std::vector<std::string> expected(added.rbegin(), added.rend() - 1);  // /f100 ... /f1
  EXPECT_THAT(config.getPaths(), ElementsAreArray(expected));
  EXPECT_EQ(parsed(fileText()), listed(expected));
  EXPECT_TRUE(capture.hasLineEndingWith("Whitelist exceeded maximum length of 100. Removing old item"));
}

TEST_F(PathWhitelistConfigTest, AHandWrittenLongerListIsLoadedWholeAndEachAdditionDropsOne) {
  const std::vector<std::string> written = numbered("/h", 150);
  PathWhitelistConfig config = configFor(JsonValueHelper::compactText(listed(written)));
  config.load();
  EXPECT_THAT(config.getPaths(), ElementsAreArray(written));

  EXPECT_TRUE(config.addPath("/new"));
  std::vector<std::string> expected{"/new"};
  expected.insert(expected.end(), written.begin(), written.end() - 1);
  EXPECT_THAT(config.getPaths(), ElementsAreArray(expected));
  EXPECT_EQ(parsed(fileText()), listed(expected));
}

TEST_F(PathWhitelistConfigTest, OnlySingleLineAbsoluteFoldersAreAdded) {
  PathWhitelistConfig config = configFor(JsonValueHelper::compactText(listed({"/a"})));
  config.load();
  const std::string before = fileText();
  for (const std::string folder : {"", "relative/dir", "Downloads", ".", "./x", "../x", "/a\n/b", "/a\r", "\n/a",
                                   "/bad\xFF"}) {
    capture.clear();
    EXPECT_FALSE(config.addPath(folder)) << folder;
    EXPECT_TRUE(capture.hasLineContaining("is invalid as a destination folder. It must be an absolute path")) << folder;
    EXPECT_FALSE(capture.hasLineContaining("\n")) << folder;
  }
  EXPECT_THAT(config.getPaths(), ElementsAre("/a"));
  EXPECT_EQ(fileText(), before);

  for (const std::string folder : {"/", "/x y", "C:/Data", "//server/share", "/Müll"})
    EXPECT_TRUE(PathWhitelistConfig::isFolderAcceptable(folder)) << folder;
}

}  // namespace
