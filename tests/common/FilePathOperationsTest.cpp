/*
 * Checks how path texts are classified, resolved to absolute paths with forward slashes, and
 * tested for containment. Windows texts run through a subclass with a fixed drive and current
 * folder, so they need no real files, while the Linux cases change the real current folder of the
 * process. The fixture captures log lines, because climbing above the root or losing the current
 * folder is reported as a warning and not as a failure.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "common/FilePathOperations.h"
#include "logging/Logger.h"
#include "tests/support/LineCapture.h"
#include "tests/support/TempFolder.h"

using fileops::FilePath;

namespace {

// Windows texts, resolved as pure text: the home drive is C: and the current folder D:\work.
class WindowsTextOperations : public FilePathOperations {
 public:
  // With both lookups replaced, the results depend neither on the environment nor on where the
  // test is run.
  std::string getHomeDrive() override { return "C:/"; }
  std::string getCurrentPath() override { return "D:\\work"; }
};

class FilePathOperationsTest : public ::testing::Test {
 protected:
  // At warning level the lines checked below are logged and lesser ones are not, so an empty
  // capture means no warning. HOMEDRIVE is removed because it would replace the default home drive
  // "/".
  void SetUp() override {
    logger::get_logger("FilePathOperations")->set_level(logger::warning);
    ::unsetenv("HOMEDRIVE");
  }
  LineCapture capture;
};

// The part of the line that follows the logger's name. The path text comes right after it, without
// its root.
const char* const kAboveRoot = "-WARN] Went above root with relative path: ";

}  // namespace

TEST_F(FilePathOperationsTest, ClassifiesTexts) {
  struct Case {
    const char* text;
    bool relative, driveAbsolute, unc, relativeItems, dotSlash, dotDotSlash;
  };
  const FilePathOperations ops;
  // A drive counts as absolute only with a letter, a colon and a separator, so "C:", "C:x" and
  // "1:/x" are relative. Empty text is of no kind at all. Relative items are found only between
  // separators: "C:\a\..\b" has one, but a ".." or "." that ends or starts the text is not
  // reported.
  for (const Case& c : {
           Case{"", false, false, false, false, false, false},
           Case{".", true, false, false, false, false, false},
           Case{"..", true, false, false, false, false, false},
           Case{"./x", true, false, false, false, true, false},
           Case{"..\\x", true, false, false, false, false, true},
           Case{"../b", true, false, false, false, false, true},
           Case{"C:", true, false, false, false, false, false},
           Case{"C:x", true, false, false, false, false, false},
           Case{"C:/x", false, true, false, false, false, false},
           Case{"c:\\x", false, true, false, false, false, false},
           Case{"1:/x", true, false, false, false, false, false},
           Case{"\\\\server\\share", false, false, true, false, false, false},
           Case{"C:\\a\\..\\b", false, true, false, true, false, false},
           Case{"C:\\a\\.", false, true, false, false, false, false},
           Case{"C:\\a\\..", false, true, false, false, false, false},
           Case{"/", false, true, false, false, false, false},
           Case{"/home/me/../x", false, true, false, true, false, false},
           Case{"//server/x", false, false, true, false, false, false},
           Case{"sub/file", true, false, false, false, false, false},
       }) {
    EXPECT_EQ(ops.isRelativePath(c.text), c.relative) << c.text;
    EXPECT_EQ(ops.isDriveAbsolute(c.text), c.driveAbsolute) << c.text;
    EXPECT_EQ(ops.isUncPath(c.text), c.unc) << c.text;
    EXPECT_EQ(ops.hasRelativeItems(c.text), c.relativeItems) << c.text;
    EXPECT_EQ(ops.startsWithDotSlash(c.text), c.dotSlash) << c.text;
    EXPECT_EQ(ops.startsWithDotDotSlash(c.text), c.dotDotSlash) << c.text;
  }
}

TEST_F(FilePathOperationsTest, ResolvesWindowsTexts) {
  WindowsTextOperations ops;
  struct Case {
    const char* text;
    const char* resolved;
  };
  // Empty text resolves to the home drive, not to the current folder. A bare "C:" is relative and
  // so becomes an ordinary element below D:/work. Doubled and trailing separators vanish, except
  // that a drive root keeps its slash.
  for (const Case& c : {Case{"C:\\", "C:/"}, Case{"", "C:/"},
                        Case{"C:\\Users\\me\\..\\you\\.\\docs\\", "C:/Users/you/docs"},
                        Case{"sub\\file", "D:/work/sub/file"}, Case{".", "D:/work"}, Case{".\\x", "D:/work/x"},
                        Case{"..\\x", "D:/x"}, Case{"C:", "D:/work/C:"},
                        Case{"//server/share/x/../y", "//server/share/y"},
                        Case{"\\\\server\\share\\..\\y", "//server/y"}, Case{"E:\\a\\\\b\\", "E:/a/b"}}) {
    EXPECT_EQ(ops.resolvePath(FilePath(c.text)), c.resolved) << c.text;
  }
  EXPECT_TRUE(capture.lines().empty());

  // The first ".." removes "a", and the second finds nothing left below C:/. It is dropped with a
  // warning, and "b" lands directly under the root.
  EXPECT_EQ(ops.resolvePath(FilePath("C:/a/../../b")), "C:/b");
  EXPECT_TRUE(capture.hasLineEndingWith(std::string(kAboveRoot) + "a/../../b"));
}

TEST_F(FilePathOperationsTest, ResolvesLinuxPathsAgainstTheCurrentFolder) {
  TempFolder temp;
  // The temporary folder may itself be reached through a link, so its canonical form is needed to
  // compare with what getCurrentPath returns.
  const std::string current = std::filesystem::canonical(temp.path()).string();
  std::filesystem::create_directory(temp.file("real"));
  std::filesystem::create_directory_symlink(temp.file("real"), temp.file("link"));
  // The folder is entered through the link, yet the current path is expected to name "real". As a
  // result ".." below leads to the parent of the real folder.
  ASSERT_EQ(::chdir(temp.file("link").c_str()), 0);

  FilePathOperations ops;
  EXPECT_EQ(ops.getHomeDrive(), "/");
  EXPECT_EQ(ops.getCurrentPath(), current + "/real");
  struct Case {
    const char* text;
    std::string resolved;
  };
  for (const Case& c : {Case{"sub/file", current + "/real/sub/file"}, Case{".", current + "/real"},
                        Case{"./x/", current + "/real/x"}, Case{"..", current}, Case{"../y/./z", current + "/y/z"},
                        Case{"/", "/"}, Case{"/home/me/../you/", "/home/you"}, Case{"//", "/"}}) {
    EXPECT_EQ(ops.resolvePath(FilePath(c.text)), c.resolved) << c.text;
  }
  EXPECT_TRUE(capture.lines().empty());

  EXPECT_EQ(ops.resolvePath(FilePath("/../etc")), "/etc");
  EXPECT_TRUE(capture.hasLineEndingWith(std::string(kAboveRoot) + "../etc"));

  // Joining to a current folder that is the root must not double the slash, which would make
  // "//x/y" look like a UNC path.
  ASSERT_EQ(::chdir("/"), 0);
  EXPECT_EQ(ops.resolvePath(FilePath("x/y")), "/x/y");
}

TEST_F(FilePathOperationsTest, DeletedCurrentFolderFallsBackToTheHomeDrive) {
  TempFolder temp;
  std::filesystem::create_directory(temp.file("gone"));
  ASSERT_EQ(::chdir(temp.file("gone").c_str()), 0);
  // Linux lets a process remove the folder it stands in. Asking for the current path fails from
  // then on.
  std::filesystem::remove(temp.file("gone"));
  FilePathOperations ops;
  EXPECT_EQ(ops.getCurrentPath(), "/");
  EXPECT_TRUE(capture.hasLineContaining("-WARN] Could not resolve current path. Using default \"/\". Error: "));
  EXPECT_EQ(ops.resolvePath(FilePath("a/b")), "/a/b");
}

TEST_F(FilePathOperationsTest, HomeDriveComesFromTheEnvironment) {
  ::setenv("HOMEDRIVE", "C:", 1);
  // The value "C:" gains a slash, so it can serve as a root. The variable stays set after this
  // test, and SetUp removes it for the next one.
  FilePathOperations ops;
  EXPECT_EQ(ops.getHomeDrive(), "C:/");
  EXPECT_EQ(ops.resolvePath(FilePath("C:\\")), "C:/");
  // One ".." too many stops at C:/ and never removes the drive.
  EXPECT_EQ(ops.resolvePath(FilePath("C:\\x\\..\\..")), "C:/");
  EXPECT_TRUE(capture.hasLineEndingWith(std::string(kAboveRoot) + "x/../.."));
}

TEST_F(FilePathOperationsTest, ContainmentIsOnWholeElements) {
  struct Case {
    const char* path;
    const char* folder;
    bool inside;
  };
  // A common beginning is not enough: "/home/meX" starts with "/home/me", but the match ends in
  // the middle of an element. Folders that already end in a slash, "/" and "C:/", need no further
  // separator after them. An empty folder contains nothing.
  for (const Case& c : {Case{"/home/me", "/home/me", true}, Case{"/home/me/x", "/home/me", true},
                        Case{"/home/meX", "/home/me", false}, Case{"/home/meX/y", "/home/me", false},
                        Case{"/home", "/home/me", false}, Case{"/anything", "/", true}, Case{"C:/a", "C:/", true},
                        Case{"C:/ab", "C:/a", false}, Case{"//server/share/y", "//server/share", true},
                        Case{"/x", "", false}}) {
    EXPECT_EQ(FilePathOperations::isSameOrInside(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
  }
}
