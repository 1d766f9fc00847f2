/*
 * Exercises creating and removing desktop entries, and deleting an installation tree, on a real
 * temporary file system. The fixture points XDG_CONFIG_HOME, XDG_DATA_HOME and HOME into its own
 * temporary folder before a test body builds a Shortcuts object, so the autostart and applications
 * folders resolve inside that folder. Tests act through objects built by shortcuts() and judge the
 * outcome by file contents, directory listings and captured log lines. The environment belongs to
 * the whole process and is not put back, so the tests depend on the fixture constructor setting it
 * anew each time.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "launcher/Shortcuts.h"
#include "platform/SpecialFolders.h"
#include "platform/Utf16Codec.h"
#include "tests/support/LineCapture.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Unprivileged.h"

namespace {

namespace fs = std::filesystem;

const char kValidator[] = "/usr/bin/desktop-file-validate";

// The error_code overload turns a missing or unreadable folder into an empty list instead of an
// exception, so an empty result does not prove that the folder exists. Directory order is
// unspecified, which is harmless while callers expect at most one name.
std::vector<std::string> entriesOf(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) names.push_back(entry.path().filename().string());
  return names;
}

class ShortcutsTest : public ::testing::Test {
 protected:
  // Runs after the members below are initialised, so folder_ and app_ already hold their paths
  // here.
  ShortcutsTest() {
    ::setenv("XDG_CONFIG_HOME", folder_.file("config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", folder_.file("data").c_str(), 1);
    ::setenv("HOME", folder_.file("home").c_str(), 1);
    // With the level at trace, the log checks see the least severe lines too, and the empty-log
    // check in the remove test covers them as well.
    logger::get_logger("Shortcuts")->set_level(logger::trace);
    fs::create_directories(app_);
  }
  // Returns a fresh object on each call, so a create and a remove made through separate calls can
  // share only what is on disk. The name passed ends in .lnk, yet the file expected on Linux ends
  // in .desktop.
  Shortcuts shortcuts(const std::string& app) const {
    return Shortcuts(u"Tessarin App.lnk", u"TessarinApp.exe", u"", u"", u"clienticon.ico", fileops::FilePath(app));
  }
  std::string startup() const { return folder_.file("config/autostart"); }
  std::string programs() const { return folder_.file("data/applications"); }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Must stay declared above app_, whose initialiser calls folder_.file(); members are initialised
  // in declaration order.
  TempFolder folder_;
  // Blanks, a dollar and a percent sign: the Exec value must keep the path one argument.
  const std::string app_ = folder_.file("Tessarin App $HOME 100%");
  LineCapture lines_;
};

TEST_F(ShortcutsTest, CreatingTwiceLeavesOneIdenticalValidShortcutInEachFolder) {
  std::ofstream(app_ + "/clienticon.ico") << "icon";
  Shortcuts made = shortcuts(app_);
  EXPECT_EQ(platform::utf16ToUtf8(made.folder()), app_ + "/");
  EXPECT_EQ(platform::utf16ToUtf8(made.getSpecialFolder(platform::kCsidlStartup)), startup() + "/");
  EXPECT_EQ(platform::utf16ToUtf8(made.getSpecialFolder(platform::kCsidlPrograms)), programs() + "/");

  // The Exec value is unescaped twice by readers, first as a desktop-entry string and then as a
  // quoted argument, so "$" is written with two backslashes before it, and "%" is doubled because
  // a single one starts a field code. "Tessarin App $HOME 100%" thus becomes "Tessarin App \\$HOME
  // 100%%". Path and Icon take the folder unchanged.
  const std::string expected = "[Desktop Entry]\nType=Application\nName=Tessarin App\n"
                               "Exec=\"" + app_.substr(0, app_.find(" $")) + " \\\\$HOME 100%%/TessarinApp.exe\"\n"
                               "Path=" + app_ + "/\nIcon=" + app_ + "/clienticon.ico\nTerminal=false\n";
  std::vector<std::string> first;
  // The second round writes over existing shortcuts. Comparing the whole listing with a single
  // name would reveal a numbered duplicate or a leftover temporary file.
  for (int round = 0; round < 2; ++round) {
    made.create(platform::kCsidlStartup);
    made.create(platform::kCsidlPrograms);
    for (const std::string& folder : {startup(), programs()}) {
      EXPECT_EQ(entriesOf(folder), std::vector<std::string>{"Tessarin App.desktop"});
      const std::string text = read(folder + "/Tessarin App.desktop");
      EXPECT_EQ(text, expected);
      if (round == 0) first.push_back(text);
    }
  }
  EXPECT_TRUE(lines_.hasLineEndingWith("set icon short path: " + app_ + "/clienticon.ico"));
  EXPECT_TRUE(lines_.hasLineEndingWith("Successfully created shortcut at: " + startup() + "/Tessarin App.desktop"));
  EXPECT_FALSE(lines_.hasLineContaining("may not work as expected"));

  // A missing validator fails the test instead of skipping it, so the format check cannot drop out
  // unnoticed.
  ASSERT_TRUE(fs::exists(kValidator)) << "desktop-file-validate is missing: scripts/install-deps.sh installs it";
  const std::string report = folder_.file("validate.txt");
  const ProgramResult result = runProgram(kValidator, {startup() + "/Tessarin App.desktop"}, report);
  EXPECT_TRUE(result.finished);
  EXPECT_EQ(result.exitCode, 0);
  // The validator can print warnings and still exit with 0, so its output has to be empty as well.
  EXPECT_EQ(read(report), "");
}

// An icon the installation does not hold is not named (a desktop entry naming a missing file shows a
// broken icon), and that is no fault: no warning. An icon that is there is named by its path.
TEST_F(ShortcutsTest, AnIconThatIsNotInstalledIsNotNamedAndNotWarnedOf) {
  const std::string icon = app_ + "/clienticon.ico";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool named;
  };
  // The cases run in order on the same disk. The last one must remove the link left by the second,
  // because writing through a dangling link would create nothing.ico and leave the icon path a
  // link.
  const Case cases[] = {
      {"no icon file", [] {}, false},
      {"a link to nothing in its place", [&] { fs::create_symlink(folder_.file("nothing.ico"), icon); }, false},
      {"the icon installed", [&] { fs::remove(icon); std::ofstream(icon) << "icon"; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    // Without this, the success line of an earlier case would satisfy the check at the end of the
    // loop.
    lines_.clear();
    shortcuts(app_).create(platform::kCsidlPrograms);
    const std::string text = read(programs() + "/Tessarin App.desktop");
    // The first check rules out an Icon key with some other value when none is expected; the
    // second demands the exact path when one is. The leading newline anchors the key to the start
    // of a line.
    EXPECT_EQ(text.find("\nIcon=") != std::string::npos, c.named) << text;
    EXPECT_EQ(text.find("\nIcon=" + icon + "\n") != std::string::npos, c.named) << text;
    EXPECT_FALSE(lines_.hasLineContaining("may not work as expected"));
    EXPECT_TRUE(lines_.hasLineEndingWith("Successfully created shortcut at: " + programs() + "/Tessarin App.desktop"));
  }
}

TEST_F(ShortcutsTest, AFolderThatCannotTakeTheShortcutIsAWarning) {
  std::ofstream(app_ + "/clienticon.ico") << "icon";
  // A plain file at "config" makes "config/autostart" impossible to create or open, with ENOTDIR.
  // That holds for root too, which a denied permission would not.
  std::ofstream(folder_.file("config")) << "a file where the folder should be";
  shortcuts(app_).create(platform::kCsidlStartup);
  EXPECT_TRUE(lines_.hasLineEndingWith("Tessarin App shortcut may not work as expected. Failed to save shortcut. "
                                       "Error code: " + std::to_string(ENOTDIR)));
  shortcuts(app_).create(5);  // no such special folder
  // The log is not cleared after the first failure; the different error code is what ties this
  // match to the second call.
  EXPECT_TRUE(lines_.hasLineEndingWith("Failed to save shortcut. Error code: " + std::to_string(EINVAL)));
}

TEST_F(ShortcutsTest, RemoveTakesOnlyTheShortcutsAndNeedsNone) {
  // Removing before anything was created must neither log a line nor create the folders it looks
  // in.
  shortcuts(app_).remove();
  EXPECT_TRUE(lines_.lines().empty());
  EXPECT_FALSE(fs::exists(folder_.file("config")));
  EXPECT_FALSE(fs::exists(folder_.file("data")));

  shortcuts(app_).create(platform::kCsidlStartup);
  shortcuts(app_).create(platform::kCsidlPrograms);
  // A foreign entry in the same folder shows that removal goes by the shortcut's own name and does
  // not empty the folder.
  std::ofstream(programs() + "/other.desktop") << "[Desktop Entry]\n";
  shortcuts(app_).remove();
  EXPECT_TRUE(entriesOf(startup()).empty());
  EXPECT_EQ(entriesOf(programs()), std::vector<std::string>{"other.desktop"});
}

// A link below the folder goes as a link: what it leads to, outside the tree, stays whole.
TEST_F(ShortcutsTest, RemoveFolderTreeDeletesLinksButNeverWhatTheyLeadTo) {
  const std::string outside = folder_.file("outside");
  fs::create_directories(outside + "/keep");
  std::ofstream(outside + "/keep/file") << "kept";
  fs::create_directories(app_ + "/sub/deeper");
  std::ofstream(app_ + "/TessarinApp.exe") << "program";
  std::ofstream(app_ + "/sub/deeper/.hidden") << "x";
  fs::create_directory_symlink(outside, app_ + "/link-to-folder");
  fs::create_symlink(outside + "/keep/file", app_ + "/sub/link-to-file");
  fs::create_symlink(folder_.file("nowhere"), app_ + "/sub/dangling");

  EXPECT_TRUE(shortcuts(app_).removeFolderTree(platform::utf8ToUtf16(app_ + "/")));
  // symlink_status does not follow links, so even a dangling link left at this path would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(app_)));
  EXPECT_EQ(read(outside + "/keep/file"), "kept");

  // The folder named may itself be a link: the link goes, its target stays.
  fs::create_directory_symlink(outside, folder_.file("alias"));
  // With a trailing slash, path lookup follows the link to its target, so this form checks that
  // the link itself is still what gets deleted.
  EXPECT_TRUE(shortcuts(app_).removeFolderTree(platform::utf8ToUtf16(folder_.file("alias") + "/")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder_.file("alias"))));
  EXPECT_EQ(read(outside + "/keep/file"), "kept");
  // A folder that does not exist counts as fully removed.
  EXPECT_TRUE(shortcuts(app_).removeFolderTree(platform::utf8ToUtf16(folder_.file("never-there/"))));
}

// What cannot be deleted stays, with the folders that hold it; everything else goes.
TEST_F(ShortcutsTest, WhatCannotBeDeletedStaysWithItsFolders) {
  fs::create_directories(app_ + "/locked");
  fs::create_directories(app_ + "/free/inner");
  std::ofstream(app_ + "/locked/in-use") << "x";
  std::ofstream(app_ + "/free/inner/file") << "x";
  std::ofstream(app_ + "/top") << "x";
  // Deleting an entry needs write and search permission on the folder holding it, whatever the
  // file's own mode. The unprivileged user therefore gets these folders opened up, including the
  // root of the temporary tree.
  for (const std::string& path : {folder_.path(), app_, app_ + "/free", app_ + "/free/inner"})
    ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
  ASSERT_EQ(::chmod((app_ + "/locked").c_str(), 0555), 0);  // its entries cannot be deleted

  // Root ignores the missing write permission on "locked", so the deletion has to run as an
  // ordinary user for anything to stay behind. The first failed check decides the returned code.
  const int result = runUnprivileged([&]() -> int {
    if (shortcuts(app_).removeFolderTree(platform::utf8ToUtf16(app_ + "/"))) return 10;
    if (!fs::exists(app_ + "/locked/in-use")) return 11;
    if (fs::exists(app_ + "/free") || fs::exists(app_ + "/top")) return 12;
    return 0;
  });
  if (result == kCannotDropPrivileges) GTEST_SKIP() << "cannot run as an unprivileged user here";
  EXPECT_EQ(result, 0) << "10: reported complete, 11: the locked file went, 12: the rest stayed";
}

}  // namespace
