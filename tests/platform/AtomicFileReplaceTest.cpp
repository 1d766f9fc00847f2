/*
 * Exercises whole-file replacement and its piecewise counterpart against real files in a temporary
 * folder, checking returned errno values, the content left behind and the number of folder
 * entries. The entry count is what exposes a leftover temporary file, since content checks alone
 * would miss it. A writer goes through open, write and then commit, and ending it any other way
 * must leave the target as it was.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/AtomicFileReplace.h"
#include "tests/support/TempFolder.h"

namespace {
// Counts direct children only, hidden names included, so a temporary file is seen whatever it is
// called.
std::size_t entries(const std::string& folder) {
  std::size_t count = 0;
  for (auto it = std::filesystem::directory_iterator(folder); it != std::filesystem::directory_iterator(); ++it) ++count;
  return count;
}
}  // namespace

TEST(AtomicFileReplace, ReplacesContentAndKeepsThePermissions) {
  TempFolder temp;
  const std::string target = temp.write("c.json", "old content that is longer");
  // Set explicitly so that the expected mode does not depend on the umask of the test run.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  ASSERT_EQ(platform::replaceFileAtomically(target, "new"), 0);
  EXPECT_EQ(temp.read("c.json"), "new");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(entries(temp.path()), 1u);  // no temporary file left behind

  ASSERT_EQ(platform::replaceFileAtomically(temp.file("fresh"), ""), 0);
  EXPECT_EQ(temp.read("fresh"), "");
}

TEST(AtomicFileReplace, FailuresLeaveNothingBehind) {
  TempFolder temp;
  EXPECT_EQ(platform::replaceFileAtomically(temp.file("no/such/c.json"), "x"), ENOENT);
  EXPECT_EQ(platform::replaceFileAtomically("", "x"), EINVAL);
  std::filesystem::create_directory(temp.file("dir"));
  EXPECT_NE(platform::replaceFileAtomically(temp.file("dir"), "x"), 0);
  EXPECT_TRUE(std::filesystem::is_directory(temp.file("dir")));
  // The one entry is the directory made above; the refused replacement added nothing.
  EXPECT_EQ(entries(temp.path()), 1u);
}

// Pieces written one by one reach the target only at commit: until then readers see the old content
// (or no file), and a writer that is abandoned, destroyed or whose rename fails leaves exactly what
// was there before and no temporary file.
TEST(AtomicFileWriter, PiecesReachTheTargetOnlyAtCommit) {
  TempFolder temp;
  const std::string target = temp.write("setup.exe", "old");
  {
    platform::AtomicFileWriter writer;
    ASSERT_EQ(writer.open(target), 0);
    // The refused second open must not disturb the first: the writes and the commit below still go
    // through.
    EXPECT_EQ(writer.open(target), EBUSY);
    for (const char* piece : {"one ", "two ", "three"}) {
      ASSERT_EQ(writer.write(piece, std::strlen(piece)), 0);
      EXPECT_EQ(temp.read("setup.exe"), "old");
    }
    // The target plus the writer's temporary file, which sits in the same folder until commit.
    EXPECT_EQ(entries(temp.path()), 2u);
    ASSERT_EQ(writer.commit(), 0);
    EXPECT_FALSE(writer.isOpen());
    EXPECT_EQ(writer.write("x", 1), EBADF);
  }
  EXPECT_EQ(temp.read("setup.exe"), "one two three");
  EXPECT_EQ(entries(temp.path()), 1u);

  enum class End { abandon, destroy, renameFails };
  // No pass changes the target, so each expects the text committed above. The rename case comes
  // last because its directory stays and raises the count to 2.
  for (const End end : {End::abandon, End::destroy, End::renameFails}) {
    SCOPED_TRACE(static_cast<int>(end));
    const std::string path = end == End::renameFails ? temp.file("dir") : target;
    // A file cannot be renamed over a directory, so open and write succeed and the failure shows
    // only at commit.
    if (end == End::renameFails) std::filesystem::create_directory(path);
    {
      platform::AtomicFileWriter writer;
      ASSERT_EQ(writer.open(path), 0);
      ASSERT_EQ(writer.write("new", 3), 0);
      if (end == End::abandon) writer.abandon();
      if (end == End::renameFails) {
        EXPECT_NE(writer.commit(), 0);
      }
    }
    EXPECT_EQ(temp.read("setup.exe"), "one two three");
    EXPECT_EQ(entries(temp.path()), end == End::renameFails ? 2u : 1u);
    if (end == End::renameFails) {
      EXPECT_TRUE(std::filesystem::is_empty(path));
    }
  }
  platform::AtomicFileWriter writer;
  EXPECT_EQ(writer.open(temp.file("no/such/file")), ENOENT);
  // EINVAL rather than EBUSY also shows that the failed open before it left the writer closed.
  EXPECT_EQ(writer.open(temp.file("folder/")), EINVAL);
}
