// Owner-only folders and files replaced through a staged temporary file.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "platform/PrivateFiles.h"
#include "tests/support/TempFolder.h"

namespace {

namespace fs = std::filesystem;

// The mask keeps the set-id and sticky bits beside the permissions, so a stray one fails the
// comparison.
unsigned modeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(PrivateFiles, FoldersAreMadeOwnerOnlyAndExistingOnesLoseGroupAndOtherBits) {
  TempFolder temp;
  // Neither folder exists yet, and the trailing slash is accepted.
  EXPECT_EQ(platform::makePrivateFolder(temp.file("a/b/")), 0);
  EXPECT_EQ(modeOf(temp.file("a/b")), 0700u);
  ::chmod(temp.file("a/b").c_str(), 0755);
  EXPECT_EQ(platform::makePrivateFolder(temp.file("a/b")), 0);
  EXPECT_EQ(modeOf(temp.file("a/b")), 0700u);
  ::chmod(temp.file("a/b").c_str(), 0555);  // the owner's own bits are left alone
  EXPECT_EQ(platform::makePrivateFolder(temp.file("a/b")), 0);
  // Only group and other bits are cleared: 0555 becomes 0500, not 0700.
  EXPECT_EQ(modeOf(temp.file("a/b")), 0500u);
  temp.write("plain", "x");
  EXPECT_EQ(platform::makePrivateFolder(temp.file("plain")), ENOTDIR);
}

TEST(PrivateFiles, AStagedFileReplacesItsTargetOnlyWhenCommitted) {
  TempFolder temp;
  const std::string target = temp.write("key.pem", "old");
  ::chmod(target.c_str(), 0644);
  {
    platform::StagedFile staged(target);
    ASSERT_EQ(staged.create(), 0);
    ASSERT_EQ(staged.write("new", 3), 0);
    EXPECT_EQ(temp.read("key.pem"), "old");  // not yet
    // The target and the staged file lie in the same folder, which lets a rename replace the
    // target in one step.
    EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 2);
    ASSERT_EQ(staged.commit(), 0);
  }
  EXPECT_EQ(temp.read("key.pem"), "new");
  // The mode comes from the staged file, not from the 0644 of the file it replaced.
  EXPECT_EQ(modeOf(target), 0600u);
  {
    // Leaving the scope without commit discards the staged file: the target keeps its text and one
    // entry remains.
    platform::StagedFile abandoned(target);
    ASSERT_EQ(abandoned.create(), 0);
    ASSERT_EQ(abandoned.write("never", 5), 0);
  }
  EXPECT_EQ(temp.read("key.pem"), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1);

  platform::StagedFile nowhere(temp.file("missing/key.pem"));
  EXPECT_EQ(nowhere.create(), ENOENT);
  // After a failed create there is no open file, so later calls report EBADF.
  EXPECT_EQ(nowhere.write("x", 1), EBADF);
  EXPECT_EQ(nowhere.commit(), EBADF);
}

}  // namespace
