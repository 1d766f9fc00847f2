/*
 * Checks the path type from joining and splitting text to creating, renaming and removing folders,
 * along with the UTF-8 and UTF-16 conversion of path text. File system failures are expected as a
 * false result and a debug line instead of an exception. Tests that look for such lines therefore
 * capture the log and set the logger to debug first. The denied-access case runs without
 * privileges, since root would pass the permission check.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "common/FilePath.h"
#include "common/MultiByteString.h"
#include "common/PathSeparators.h"
#include "common/Utf8String.h"
#include "tests/support/LineCapture.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Unprivileged.h"

using fileops::FilePath;

TEST(FilePath, JoiningTable) {
  struct Case {
    std::u16string base, other;
    char16_t separator;
    std::u16string expected;
  };
  // A separator is added only if neither side supplies one, and an empty side leaves the other
  // unchanged. After a bare "C:" none is added, because "C:\file" would mean the root of the drive
  // and no longer its current folder. Separators already in the text stay as they are, even if
  // they differ from the one inserted.
  for (const Case& c : {Case{u"C:\\dir", u"file", u'\\', u"C:\\dir\\file"},
                        Case{u"C:\\dir\\", u"file", u'\\', u"C:\\dir\\file"},
                        Case{u"C:\\dir", u"\\file", u'\\', u"C:\\dir\\file"},
                        Case{u"C:", u"file", u'\\', u"C:file"}, Case{u"", u"file", u'\\', u"file"},
                        Case{u"C:\\dir", u"", u'\\', u"C:\\dir"},
                        Case{u"C:/dir", u"file", u'\\', u"C:/dir\\file"},
                        Case{u"/home/me", u"file", u'/', u"/home/me/file"},
                        Case{u"/home/me/", u"file", u'/', u"/home/me/file"},
                        Case{u"/home/me", u"/file", u'/', u"/home/me/file"}, Case{u"/", u"etc", u'/', u"/etc"}}) {
    // A std::u16string cannot be streamed into the message, so the texts are compared as a bool
    // and shown as UTF-8.
    EXPECT_TRUE(fileops::joinPathText(c.base, c.other, c.separator) == c.expected)
        << fileops::Utf8String(c.base).getString() << " + " << fileops::Utf8String(c.other).getString();
  }
}

TEST(FilePath, AppendInsertsTheLinuxSeparator) {
  FilePath p("/tmp/x");
  p.append(FilePath("y.txt"));
  EXPECT_EQ(p.getUtf8String(), "/tmp/x/y.txt");
}

TEST(FilePath, FileNameAndParent) {
  struct Case {
    const char* path;
    const char* name;
    const char* parent;
  };
  // A path that ends in a separator has the name ".", and its parent is the same path without that
  // separator. A root is its own name and has no parent, whereas the parent of "/a" or "C:\file"
  // keeps the root's separator.
  for (const Case& c : {Case{"C:\\dir\\file.txt", "file.txt", "C:\\dir"}, Case{"C:\\dir\\", ".", "C:\\dir"},
                        Case{"/a/b", "b", "/a"}, Case{"/a", "a", "/"}, Case{"/", "/", ""}, Case{"file", "file", ""},
                        Case{"", "", ""}, Case{"C:\\file", "file", "C:\\"}, Case{"C:", "C:", ""},
                        Case{"/a/b/", ".", "/a/b"}}) {
    FilePath p(c.path);
    EXPECT_EQ(p.getFileName(), c.name) << c.path;
    EXPECT_EQ(p.getParentPath(), c.parent) << c.path;
  }
}

TEST(FilePath, FolderOperations) {
  TempFolder temp;
  LineCapture capture;
  // With debug lines on, the empty captures below show that a missing or already existing folder
  // is not treated as an error.
  logger::get_logger("FilePath")->set_level(logger::debug);
  FilePath folder(temp.file("a/b/c"));
  EXPECT_FALSE(folder.exists());
  EXPECT_TRUE(capture.lines().empty());
  // A missing folder counts as empty, so isEmpty alone does not tell whether it exists.
  EXPECT_TRUE(folder.isEmpty());
  // One call creates a, b and c. The result says whether something was created, which is why the
  // second call returns false without a log line.
  EXPECT_TRUE(folder.createFolder());
  EXPECT_FALSE(folder.createFolder());  // already there
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_TRUE(folder.exists());
  EXPECT_TRUE(folder.isEmpty());
  temp.write("a/b/c/one", "1");
  EXPECT_FALSE(folder.isEmpty());
  // For a file, emptiness depends on its size: one byte here, none in "zero" below.
  EXPECT_FALSE(FilePath(temp.file("a/b/c/one")).isEmpty());
  temp.write("zero", "");
  EXPECT_TRUE(FilePath(temp.file("zero")).isEmpty());

  FilePath moved(temp.file("moved"));
  EXPECT_TRUE(FilePath(temp.file("a")).renameFolder(moved));
  EXPECT_TRUE(FilePath(temp.file("moved/b/c/one")).exists());
  // The folder still holds b/c/one, so remove has to take the whole tree.
  EXPECT_TRUE(moved.remove());
  EXPECT_FALSE(moved.exists());
  EXPECT_TRUE(moved.remove());  // nothing there is still success
}

TEST(FilePath, FailuresAreDebugLinesNotExceptions) {
  LineCapture capture;
  logger::get_logger("FilePath")->set_level(logger::debug);
  FilePath empty;
  EXPECT_FALSE(empty.createFolder());
  EXPECT_TRUE(capture.hasLineContaining("[FilePath-DEBUG] createfolder function throws an exception : "));
  // Neither parent folder exists, so the rename cannot succeed.
  EXPECT_FALSE(FilePath("/nonexistent-dir-x/a").renameFolder(FilePath("/nonexistent-dir-y/b")));
  EXPECT_TRUE(capture.hasLineContaining("renameFolder threw exception : "));
}

// A moved-from path is still a path: it reports its failures instead of crashing.
TEST(FilePath, MovedFromPathStillReportsFailures) {
  LineCapture capture;
  logger::get_logger("FilePath")->set_level(logger::debug);
  FilePath source("/tmp/x");
  FilePath moved(std::move(source));
  FilePath assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.getUtf8String(), "/tmp/x");
  // The text went from source to moved to assigned. Both emptied objects must still accept clear()
  // and then fail like an empty path, with one debug line each.
  for (FilePath* emptied : {&source, &moved}) {
    emptied->clear();
    EXPECT_FALSE(emptied->createFolder());
  }
  EXPECT_EQ(capture.lines().size(), 2u);
}

TEST(FilePath, ExistsReportsStatusErrors) {
  TempFolder temp;
  FilePath locked(temp.file("locked"));
  ASSERT_TRUE(locked.createFolder());
  ::chmod(temp.file("locked").c_str(), 0);
  ::chmod(temp.path().c_str(), 0755);
  // The parent folder is opened to 0755 and "locked" has mode 0, so "locked" is what stops the
  // lookup. The status of "inner" cannot be read, which is an error and not the same as a missing
  // file.
  const std::string inner = temp.file("locked/inner");
  // The lambda returns its verdict as a number, 0 for success, and the test checks it outside. It
  // uses its own capture for the lines logged within it.
  const int result = runUnprivileged([&] {
    LineCapture capture;
    logger::get_logger("FilePath")->set_level(logger::debug);
    const bool exists = FilePath(inner).exists();
    return !exists && capture.hasLineContaining("exists function throws an exception : ") ? 0 : 1;
  });
  ::chmod(temp.file("locked").c_str(), 0755);
  if (result == kCannotDropPrivileges) GTEST_SKIP() << "cannot run as an unprivileged user";
  EXPECT_EQ(result, 0);
}

TEST(TextCodec, MalformedInputBecomesReplacementCharacter) {
  // The literal is split because a \x escape takes all hex digits that follow, and "\x80b" would
  // be read as one number. A stray continuation byte becomes one replacement character.
  EXPECT_EQ(fileops::MultiByteString("a\x80" "b").getWideString(), u"a\uFFFDb");
  // The count of replacements matters: the two bytes of a cut sequence give one, while an overlong
  // or surrogate sequence below gives one for each byte.
  EXPECT_EQ(fileops::MultiByteString("\xE2\x82").getWideString(), u"\uFFFD");          // truncated sequence
  EXPECT_EQ(fileops::MultiByteString("\xC0\xAF").getWideString(), u"\uFFFD\uFFFD");    // overlong
  EXPECT_EQ(fileops::MultiByteString("\xED\xA0\x80").getWideString(), u"\uFFFD\uFFFD\uFFFD");  // surrogate
  // EF BF BD is U+FFFD in UTF-8. Half of a surrogate pair has no UTF-8 form of its own, whether it
  // is the high half here or the low half below.
  EXPECT_EQ(fileops::Utf8String(std::u16string(1, u'\xD800')).getString(), "\xEF\xBF\xBD");
  EXPECT_EQ(fileops::Utf8String(u"x\xDC00").getString(), "x\xEF\xBF\xBD");
}

TEST(TextCodec, WellFormedTextRoundTrips) {
  // Holds characters of one, two, three and four bytes. The last one, U+1F600, takes a surrogate
  // pair in UTF-16, so the pair must be split and joined again.
  const std::string text = "plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80";
  const std::u16string wide = fileops::MultiByteString(text).getWideString();
  EXPECT_EQ(wide, u"plain \u00E9 \u20AC \U0001F600");
  EXPECT_EQ(fileops::Utf8String(wide).getString(), text);
  EXPECT_EQ(fileops::MultiByteString("").getWideString(), u"");
}

TEST(PathSeparators, TurnEveryOne) {
  EXPECT_EQ(fileops::toBackslashes("a/b/c"), "a\\b\\c");
  EXPECT_EQ(fileops::toForwardSlashes("a\\b/c"), "a/b/c");
}
