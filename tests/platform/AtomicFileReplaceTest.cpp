#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "platform/AtomicFileReplace.h"
#include "tests/support/TempFolder.h"

namespace {
std::size_t entries(const std::string& folder) {
  std::size_t count = 0;
  for (auto it = std::filesystem::directory_iterator(folder); it != std::filesystem::directory_iterator(); ++it) ++count;
  return count;
}
}  // namespace

TEST(AtomicFileReplace, ReplacesContentAndKeepsThePermissions) {
  TempFolder temp;
  const std::string target = temp.write("c.json", "old content that is longer");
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
  EXPECT_EQ(entries(temp.path()), 1u);
}
