/*
 * Checks how a scheme handler is registered with a Linux desktop: the quoting of the launcher
 * path, the two files that install writes and uninstall cleans up, and the file and errno reported
 * on failure. The quoting is tested by a round trip through a small reader of Exec values. The
 * file tests point the XDG variables into a temporary folder, so they work on real files and links
 * without touching the user's own. Environment changes must come before the handler call that is
 * meant to see them.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/XdgSchemeHandler.h"
#include "tests/support/TempFolder.h"

namespace {

// How a desktop reads an Exec value: the string escapes first, then the quoting rules, then "%%".
std::vector<std::string> execArguments(const std::string& value) {
  std::string unescaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash that ends the value has nothing to escape and is kept as it is.
    if (value[i] != '\\' || i + 1 == value.size()) {
      unescaped += value[i];
      continue;
    }
    // One backslash in a path is written as four: this pass turns four into two, and the quoting
    // pass below turns two into one.
    const char next = value[++i];
    unescaped += next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
  }
  std::vector<std::string> arguments;
  std::string current;
  bool quoted = false, inArgument = false;
  for (std::size_t i = 0; i < unescaped.size(); ++i) {
    const char c = unescaped[i];
    // Backslashes escape only inside quotes here. Taking the next character at once keeps an
    // escaped quote from ending the quoted part.
    if (quoted && c == '\\' && i + 1 < unescaped.size()) {
      current += unescaped[++i];
    } else if (c == '"') {
      quoted = !quoted;
      // Set at the quote itself, so that an empty pair of quotes still counts as an argument.
      inArgument = true;
    } else if (c == ' ' && !quoted) {
      // Spaces in a row add no empty arguments, because inArgument is already false after the
      // first.
      if (inArgument) arguments.push_back(current);
      current.clear();
      inArgument = false;
    } else {
      current += c;
      inArgument = true;
    }
  }
  if (inArgument) arguments.push_back(current);
  // Searching on from at + 1 keeps a percent sign that was just produced from pairing with the
  // next one: four of them become two, not one. The field code %u has a single sign and stays.
  for (auto& argument : arguments)
    for (std::size_t at = argument.find("%%"); at != std::string::npos; at = argument.find("%%", at + 1))
      argument.erase(at, 1);
  return arguments;
}

TEST(XdgSchemeHandler, LauncherPathIsOneArgumentWhateverItHolds) {
  EXPECT_EQ(platform::desktopExecValue("/opt/app/TessarinApp.exe"), "\"/opt/app/TessarinApp.exe\" %u");
  for (const std::string path : {"/opt/my app/TessarinApp.exe", "/opt/a\"b/x", "/opt/$HOME/`id`/x", "/opt/a\\b\\\\c",
                                 "/opt/100%u/%f", "/opt/line\nbreak\ttab\r"}) {
    const std::string value = platform::desktopExecValue(path);
    // A raw line break would end the Exec line early and turn the rest of the path into another
    // line of the desktop file.
    EXPECT_EQ(value.find('\n'), std::string::npos) << value;
    EXPECT_EQ(execArguments(value), (std::vector<std::string>{path, "%u"})) << value;
  }
}

// The handler is built before SetUp sets the variables, and the tests change them again later, so
// its paths have to be worked out at each call, not in its constructor.
class XdgSchemeHandlerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", folder.file("data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", folder.file("config").c_str(), 1);
  }
  TempFolder folder;
  platform::XdgSchemeHandler handler{"tesclient"};
};

// Replacing the list by renaming a new file over it would turn the link into a plain file, so both
// the link and its target are checked after each step. The text/html line belongs to another
// program and must survive; after uninstall the text must equal the original byte for byte.
TEST_F(XdgSchemeHandlerFiles, InstallAndUninstallKeepTheUsersFileBehindALink) {
  EXPECT_EQ(handler.desktopFile(), folder.file("data/applications/tessarin-tesclient.desktop"));
  // A managed dotfile: the list is a link to the file that is kept elsewhere.
  const std::string original = "[Default Applications]\ntext/html=f.desktop;\n";
  std::filesystem::create_directories(folder.file("config"));
  std::filesystem::create_directories(folder.file("dotfiles"));
  folder.write("dotfiles/mimeapps.list", original);
  std::filesystem::create_symlink(folder.file("dotfiles/mimeapps.list"), folder.file("config/mimeapps.list"));

  ASSERT_EQ(handler.install("/opt/app/TessarinApp.exe", "Tessarin Client"), std::nullopt);
  EXPECT_EQ(folder.read("data/applications/tessarin-tesclient.desktop"),
            "[Desktop Entry]\nType=Application\nName=Tessarin Client\nExec=\"/opt/app/TessarinApp.exe\" %u\n"
            "MimeType=x-scheme-handler/tesclient;\nNoDisplay=true\nTerminal=false\n");
  EXPECT_TRUE(std::filesystem::is_symlink(folder.file("config/mimeapps.list")));
  EXPECT_EQ(folder.read("dotfiles/mimeapps.list"),
            "[Default Applications]\nx-scheme-handler/tesclient=tessarin-tesclient.desktop;\ntext/html=f.desktop;\n");

  ASSERT_EQ(handler.uninstall(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(handler.desktopFile()));
  EXPECT_TRUE(std::filesystem::is_symlink(folder.file("config/mimeapps.list")));
  EXPECT_EQ(folder.read("dotfiles/mimeapps.list"), original);
  ASSERT_EQ(handler.uninstall(), std::nullopt);  // nothing left to take away
}

TEST_F(XdgSchemeHandlerFiles, FoldersFromTheEnvironment) {
  ::setenv("HOME", folder.file("home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", "relative/data", 1);  // not absolute: ignored
  ::unsetenv("XDG_CONFIG_HOME");
  // With the relative value ignored and the other variable unset, both paths fall back to the
  // defaults below HOME.
  EXPECT_EQ(handler.desktopFile(), folder.file("home/.local/share/applications/tessarin-tesclient.desktop"));
  EXPECT_EQ(handler.mimeAppsFile(), folder.file("home/.config/mimeapps.list"));
  // Nothing there and nothing to remove: uninstall creates nothing.
  ASSERT_EQ(handler.uninstall(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(folder.file("home")));
  ::unsetenv("HOME");
  // Without HOME there is no base folder left, which gives an empty path. The failure below then
  // names the file with the variable's name in place of a folder.
  EXPECT_EQ(handler.desktopFile(), "");
  const auto failure = handler.install("/opt/app/TessarinApp.exe", "Tessarin Client");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->path, "$XDG_DATA_HOME/applications/tessarin-tesclient.desktop");
  EXPECT_EQ(failure->error, ENOENT);
}

TEST_F(XdgSchemeHandlerFiles, FailuresNameTheFile) {
  // A plain file named data makes it impossible to create data/applications, hence ENOTDIR. The
  // reported path is still the desktop file, not the folder that failed.
  folder.write("data", "a file where the folder should be");
  auto failure = handler.install("/opt/app/TessarinApp.exe", "Tessarin Client");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->path, handler.desktopFile());
  EXPECT_EQ(failure->error, ENOTDIR);

  ::setenv("XDG_DATA_HOME", folder.file("data2").c_str(), 1);
  std::filesystem::create_directories(folder.file("config/mimeapps.list"));  // a folder: cannot be read
  failure = handler.install("/opt/app/TessarinApp.exe", "Tessarin Client");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->path, folder.file("config/mimeapps.list"));
  EXPECT_EQ(failure->error, EISDIR);
  EXPECT_TRUE(std::filesystem::exists(handler.desktopFile()));  // written before, and kept
}

}  // namespace
