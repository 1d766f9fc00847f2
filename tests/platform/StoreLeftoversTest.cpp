// The leftovers of killed saves: removed when their writer has ended, and nothing else.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/StoreLeftovers.h"
#include "tests/support/TempFolder.h"

namespace {

namespace fs = std::filesystem;

// The pid of a process that has ended (and been waited for).
long endedPid() {
  const pid_t child = ::fork();
  // _exit ends the child at once, without running the exit handlers or flushing the stdio buffers
  // it inherited from the test process.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  // The wait has reaped the child by now; as a zombie its pid would still count as existing, for
  // example to kill(pid, 0).
  return child;
}

// Backdates a file so that a test need not wait; a failed ASSERT here leaves only this helper, and
// the calling test goes on.
void ageBy(const std::string& path, long seconds) {
  struct timeval times[2];
  ::gettimeofday(&times[0], nullptr);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

TEST(StoreLeftovers, TheFilesOfEndedWritersGoAndNothingElse) {
  TempFolder folder;
  const std::string gone = std::to_string(endedPid());
  const std::string alive = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool removed;
  };
  // Near misses differ from a removable name in one part: "-3-xyz" is not hexadecimal where
  // "-12-abc" is, and "toolong" has seven characters where "Ab3xYz" has six.
  const Case cases[] = {
      {".TessarinClient.json.tmp-" + gone + "-3-18f2a9c4e", true},
      {".ad-1.json.tmp-" + gone + "-0-0", true},
      {".registry.json.tmp-" + gone + "-12-abc", true},
      {".TessarinApp.exe.copy-" + gone + "-7", true},
      {"installation.keys.new-" + gone + "-Ab3xYz", true},
      {".TessarinClient.json.tmp-" + alive + "-3-18f2a9c4e", false},  // its writer runs: the rename may come
      {".TessarinApp.exe.copy-" + alive + "-7", false},
      {"installation.keys.new-" + alive + "-Ab3xYz", false},
      {"TessarinClient.json", false},
      {"TessarinClient.json.tmp-" + gone + "-3-ab", false},  // no leading dot
      {".TessarinClient.json.tmp-" + gone + "-3-xyz", false},
      {".TessarinClient.json.tmp-" + gone + "-3", false},
      {".tmp-" + gone + "-3-ab", false},  // no store's name
      {".a.copy-" + gone + "-7-1", false},
      {"installation.keys.new-" + gone + "-toolong", false},
      {"installation.keys", false},
      {"notes.txt", false},
  };
  for (const Case& c : cases) folder.write(c.name, "secret key material");
  // Earlier key files without a pid: by their age.
  folder.write("installation.keys.new-Qw8e2R", "old");
  // Five past the limit makes this file old enough, while the next one, just written, stays below
  // it.
  ageBy(folder.file("installation.keys.new-Qw8e2R"), platform::kUnnamedLeftoverAge.count() + 5);
  folder.write("installation.keys.new-Zx1c2V", "being made");
  // Entries that are not regular files are never touched, whatever their names.
  fs::create_directory(folder.file(".dir.json.tmp-" + gone + "-1-a"));
  folder.write("target", "kept");
  // The link's own name matches a leftover of an ended writer, so only its file type keeps it.
  fs::create_symlink(folder.file("target"), folder.file(".link.json.tmp-" + gone + "-1-a"));

  // Six are the five table entries marked true plus the aged key file Qw8e2R.
  EXPECT_EQ(platform::removeStoreLeftovers(folder.path()), 6u);
  for (const Case& c : cases) EXPECT_EQ(!fs::exists(folder.file(c.name)), c.removed) << c.name;
  EXPECT_FALSE(fs::exists(folder.file("installation.keys.new-Qw8e2R")));
  EXPECT_TRUE(fs::exists(folder.file("installation.keys.new-Zx1c2V")));
  EXPECT_TRUE(fs::is_directory(folder.file(".dir.json.tmp-" + gone + "-1-a")));
  // is_symlink looks at the link itself; exists would follow it and report on the target.
  EXPECT_TRUE(fs::is_symlink(folder.file(".link.json.tmp-" + gone + "-1-a")));
  EXPECT_EQ(folder.read("target"), "kept");
}

TEST(StoreLeftovers, AFolderThatIsALinkIsNotEntered) {
  TempFolder folder;
  const std::string leftover = ".a.json.tmp-" + std::to_string(endedPid()) + "-1-a";
  fs::create_directory(folder.file("real"));
  folder.write("real/" + leftover, "x");
  fs::create_directory_symlink(folder.file("real"), folder.file("link"));
  // The file behind the link has a removable name, so a count of 0 shows that the link was not
  // followed.
  EXPECT_EQ(platform::removeStoreLeftovers(folder.file("link")), 0u);
  EXPECT_TRUE(fs::exists(folder.file("real/" + leftover)));
  // A missing folder counts as nothing to remove, not as an error.
  EXPECT_EQ(platform::removeStoreLeftovers(folder.file("missing")), 0u);
}

}  // namespace
