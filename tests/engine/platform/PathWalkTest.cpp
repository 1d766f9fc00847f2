// Directory walks: order, patterns, stopping, failures, links out of the tree and link cycles, and the
// UTF-8 entry paths handed to the callback.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/platform/err_code.h"
#include "engine/platform/fs_flags.h"
#include "engine/platform/fs_stat.h"
#include "engine/platform/path_walk.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Unprivileged.h"

namespace {

// Small trees are built in a temporary folder, walked with path_walk, and the entries handed to
// the callback are compared with the expected ones. The record callback appends each path and a
// copy of its status to a recorder and can end the walk by returning 0; the fixture's walk() wraps
// this and returns only the paths. The order is part of what is tested: a directory's files come
// first, then for each subdirectory its contents followed by the subdirectory itself.
struct seen_entry {
  std::string path;
  fs_stat_record status;
};

struct recorder {
  std::vector<seen_entry> seen;
  size_t stop_after = static_cast<size_t>(-1);  // return 0 on this call (1-based count)
};

// The entry is stored before the count is compared, so with stop_after 1 the first entry is
// recorded and also ends the walk.
int32_t record(void* user, const char* path, const fs_stat_record* status) {
  auto* r = static_cast<recorder*>(user);
  r->seen.push_back({path, *status});
  return r->seen.size() == r->stop_after ? 0 : 1;
}

class PathWalk : public ::testing::Test {
 protected:
  void mkdir(const std::string& name) { ASSERT_EQ(::mkdir(dir_.file(name).c_str(), 0755), 0) << name; }
  // The target is stored as text. A relative one is read from the folder that holds the link, so
  // ../b in a/tob means the b next to a.
  void link(const std::string& target, const std::string& name) {
    ASSERT_EQ(::symlink(target.c_str(), dir_.file(name).c_str()), 0) << name;
  }
  // The path the walk reports for a name below the top directory ('/' in name becomes '\').
  std::string reported(std::string name) const {
    // Only the part below the top is changed: the walk keeps the top as the caller wrote it and
    // adds names with backslashes. For a top of /tmp/t, sub/f becomes /tmp/t\sub\f.
    for (char& c : name)
      if (c == '/') c = '\\';
    return dir_.path() + "\\" + name;
  }
  std::vector<std::string> walk(const char* pattern, int recurse, int32_t* result = nullptr) {
    recorder r;
    const int32_t walked = path_walk(dir_.path().c_str(), pattern, recurse, record, &r);
    if (result) *result = walked;
    std::vector<std::string> paths;
    for (const auto& e : r.seen) paths.push_back(e.path);
    return paths;
  }

  TempFolder dir_;
};

TEST_F(PathWalk, FilesFirstThenEachDirectoryAfterItsContents) {
  dir_.write("top.txt", "1");
  mkdir("sub");
  dir_.write("sub/inner.txt", "22");
  int32_t result = 0;
  EXPECT_EQ(walk("*", 1, &result),
            (std::vector<std::string>{reported("top.txt"), reported("sub/inner.txt"), reported("sub")}));
  EXPECT_EQ(result, 1);
}

TEST_F(PathWalk, OrderInADeeperTree) {
  // The names are created out of order, b before a and d2 before d1, so the sorted result cannot
  // come from the order of creation.
  dir_.write("b.txt", "");
  dir_.write("a.txt", "");
  mkdir("d2");
  mkdir("d1");
  dir_.write("d1/x", "");
  dir_.write("d2/y", "");
  mkdir("d2/d3");
  dir_.write("d2/d3/z", "");
  EXPECT_EQ(walk("*", 1), (std::vector<std::string>{reported("a.txt"), reported("b.txt"), reported("d1/x"),
                                                    reported("d1"), reported("d2/y"), reported("d2/d3/z"),
                                                    reported("d2/d3"), reported("d2")}));
}

TEST_F(PathWalk, WithoutRecursionEveryEntryOnce) {
  dir_.write("f", "");
  mkdir("sub");
  dir_.write("sub/hidden", "");
  EXPECT_EQ(walk("*", 0), (std::vector<std::string>{reported("f"), reported("sub")}));
}

TEST_F(PathWalk, PatternFiltersReportsButNotDescent) {
  dir_.write("a.txt", "");
  dir_.write("a.bin", "");
  mkdir("folder");
  dir_.write("folder/b.txt", "");
  mkdir("folder.txt");
  // folder does not match but is entered all the same, which is how b.txt is found. folder.txt is
  // a directory, so the pattern applies to directories too.
  EXPECT_EQ(walk("*.txt", 1),
            (std::vector<std::string>{reported("a.txt"), reported("folder/b.txt"), reported("folder.txt")}));
}

TEST_F(PathWalk, StatusRecordsAreTheEntriesOwn) {
  dir_.write("five", "12345");
  mkdir("sub");
  recorder r;
  ASSERT_EQ(path_walk(dir_.path().c_str(), "*", 1, record, &r), 1);
  ASSERT_EQ(r.seen.size(), 2u);
  EXPECT_EQ(r.seen[0].status.size, 5.0);
  // The mode holds permission bits besides the type, so it is masked before the comparison.
  EXPECT_EQ(r.seen[0].status.mode & FS_MODE_TYPE, FS_MODE_REGULAR);
  EXPECT_EQ(r.seen[1].status.attributes, FS_ATTR_DIRECTORY);
}

TEST_F(PathWalk, CallbackStopsTheWalk) {
  dir_.write("a", "");
  dir_.write("b", "");
  mkdir("sub");
  dir_.write("sub/c", "");
  dir_.write("sub/d", "");
  // The full walk reports a, b, sub\c, sub\d and sub. Stop 1 falls in the top folder; stop 3 falls
  // inside sub, where the 0 has to pass up through the recursion; stop 5 is the very last entry,
  // where the result must still be 0.
  for (size_t stop : {1, 3, 5}) {
    recorder r;
    r.stop_after = stop;
    EXPECT_EQ(path_walk(dir_.path().c_str(), "*", 1, record, &r), 0) << stop;
    EXPECT_EQ(r.seen.size(), stop) << "the walk ends at once";
  }
}

TEST_F(PathWalk, UnlistableDirectories) {
  recorder r;
  EXPECT_EQ(path_walk(dir_.file("missing").c_str(), "*", 1, record, &r), 0);
  EXPECT_EQ(err_number(err_get_last(ERR_KIND_RUNTIME)), 2);
  dir_.write("file", "");
  // A plain file cannot be listed, so as a top it fails like a missing folder, without a single
  // callback.
  EXPECT_EQ(path_walk(dir_.file("file").c_str(), "*", 1, record, &r), 0);
  EXPECT_TRUE(r.seen.empty());
  EXPECT_EQ(path_walk(nullptr, "*", 1, record, &r), 0);
  EXPECT_EQ(path_walk(dir_.path().c_str(), "*", 1, nullptr, &r), 0);

  // A subdirectory that cannot be listed ends the whole walk.
  mkdir("locked");
  dir_.write("locked/x", "");
  ::chmod(dir_.file("locked").c_str(), 0);
  ::chmod(dir_.path().c_str(), 0755);
  const std::string top = dir_.path();
  // Permission bits do not hold back root, so this walk runs with privileges dropped, and the top
  // is set to 0755 to let the other user in. The locked folder gets its permissions back before
  // the outcome is looked at, so that it is restored on a skip as well.
  const int outcome = runUnprivileged([&top] {
    recorder inner;
    return path_walk(top.c_str(), "*", 1, record, &inner) == 0 ? 0 : 1;
  });
  ::chmod(dir_.file("locked").c_str(), 0755);
  if (outcome == kCannotDropPrivileges) GTEST_SKIP() << "cannot drop privileges";
  EXPECT_EQ(outcome, 0);
}

TEST_F(PathWalk, LinkOutOfTheTreeIsReportedNotEntered) {
  TempFolder outside;
  outside.write("secret", "s");
  link(outside.path(), "escape");
  dir_.write("mine", "");
  recorder r;
  EXPECT_EQ(path_walk(dir_.path().c_str(), "*", 1, record, &r), 1);
  ASSERT_EQ(r.seen.size(), 2u);
  EXPECT_EQ(r.seen[0].path, reported("mine"));
  EXPECT_EQ(r.seen[1].path, reported("escape"));
  EXPECT_EQ(r.seen[1].status.mode & FS_MODE_TYPE, FS_MODE_SYMLINK);
  // The mode describes the link itself, while the attributes also say that it leads to a
  // directory.
  EXPECT_EQ(r.seen[1].status.attributes, FS_ATTR_DIRECTORY | FS_ATTR_REPARSE_POINT);
  // Also through a relative link that climbs out.
  link("../" + outside.path().substr(outside.path().rfind('/') + 1), "climb");
  // The relative link reaches the outside folder only if both temporary folders have the same
  // parent.
  for (const auto& path : walk("*", 1)) EXPECT_EQ(path.find("secret"), std::string::npos) << path;
}

TEST_F(PathWalk, LinkCyclesEndAndLinksInsideTheTreeAreWalked) {
  mkdir("a");
  dir_.write("a/file", "");
  link("..", "a/up");                  // back to the top: a cycle
  link(dir_.file("a"), "a/self");      // to itself: a cycle
  mkdir("b");
  dir_.write("b/other", "");
  link("../b", "a/tob");               // a sibling inside the tree: entered
  EXPECT_EQ(walk("*", 1),
            (std::vector<std::string>{reported("a/file"), reported("a/self"), reported("a/tob/other"),
                                      reported("a/tob"), reported("a/up"), reported("a"), reported("b/other"),
                                      reported("b")}));
}

TEST_F(PathWalk, TopGivenWithASeparatorOrThroughALink) {
  dir_.write("f", "");
  recorder r;
  ASSERT_EQ(path_walk((dir_.path() + "/").c_str(), "*", 0, record, &r), 1);
  ASSERT_EQ(r.seen.size(), 1u);
  // The top already ends with a separator, so none is added and the caller's slash is kept.
  EXPECT_EQ(r.seen[0].path, dir_.path() + "/f");

  TempFolder other;
  const std::string via = other.file("via");
  ASSERT_EQ(::symlink(dir_.path().c_str(), via.c_str()), 0);
  mkdir("sub");
  dir_.write("sub/g", "");
  recorder through;
  ASSERT_EQ(path_walk(via.c_str(), "*", 1, record, &through), 1);
  // The top is a link itself and is followed. Links are judged against the folder it leads to, so
  // sub does not count as lying outside, yet the paths begin with the link's name.
  ASSERT_EQ(through.seen.size(), 3u) << "the tree is that of the link's target";
  EXPECT_EQ(through.seen[1].path, via + "\\sub\\g");
}

TEST_F(PathWalk, NamesThatAreNotUtf8ComeBackByteForByte) {
  // E9 would need continuation bytes after it and FF does not occur in UTF-8, so neither byte can
  // be decoded.
  const std::string name = "latin\xE9-\xFF";
  dir_.write(name, "bytes");
  recorder r;
  ASSERT_EQ(path_walk(dir_.path().c_str(), "*", 0, record, &r), 1);
  ASSERT_EQ(r.seen.size(), 1u);
  EXPECT_EQ(r.seen[0].path, reported(name));
  fs_stat_record st;
  // The reported path has to lead back to the same file, which a replaced byte would prevent.
  ASSERT_EQ(fs_stat(r.seen[0].path.c_str(), &st), 0);
  EXPECT_EQ(st.size, 5.0);
}

TEST_F(PathWalk, EntryPathsBeyondTheLimitFailTheWalk) {
  std::string nested;
  const std::string level(200, 'n');
  // Levels of 200 characters are added one at a time, as mkdir makes only the last part of a path.
  // Each name is short enough by itself; it is the sum that passes the limit of the path text.
  while (dir_.path().size() + nested.size() < 1100) {
    nested += (nested.empty() ? "" : "/") + level;
    mkdir(nested);
  }
  // Starts as 1, so that the 0 below can only come from the walk.
  int32_t result = 1;
  walk("*", 1, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(err_number(err_get_last(ERR_KIND_RUNTIME)), 38);
}

}  // namespace
