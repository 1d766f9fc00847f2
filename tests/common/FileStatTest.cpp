/*
 * Checks file kinds, sizes, access tests and copies against real trees in a temporary folder. Most
 * cases build a small tree, run one operation and then compare both the files on disk and the
 * captured log lines, since a copy can succeed overall and still report entries it left out.
 * Copies are also killed midway, run under a changed umask and made by a user without privileges.
 * The last two touch state of the process, so the umask is restored and the denied accesses are
 * gathered in one callback.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include <filesystem>
#include <fstream>
#include <set>

#include "common/FileStatWin.h"
#include "logging/Logger.h"
#include "tests/support/LineCapture.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Unprivileged.h"

using fileops::FilePath;
using fileops::FileStatWin;
namespace stdfs = std::filesystem;

namespace {

class FileStatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both loggers are set to debug, so a test that expects no lines also rules out quiet debug
    // messages.
    logger::get_logger("FileStat")->set_level(logger::debug);
    logger::get_logger("FilePath")->set_level(logger::debug);
  }
  // Creates the parent folders first, so a name may contain subfolders. The returned path can be
  // passed on directly.
  std::string make(const std::string& name, std::size_t bytes) {
    stdfs::create_directories(stdfs::path(temp.file(name)).parent_path());
    return temp.write(name, std::string(bytes, 'x'));
  }
  // A 10-byte file and a subfolder with a 5-byte file.
  std::string makeTree(const std::string& name) {
    make(name + "/ten.bin", 10);
    make(name + "/sub/five.bin", 5);
    return temp.file(name);
  }

  TempFolder temp;
  LineCapture capture;
};

}  // namespace

TEST_F(FileStatTest, KindsAndSizes) {
  FileStatWin missing{FilePath(temp.file("missing"))};
  EXPECT_EQ(missing.getFileType(), fileops::kFileNotFound);
  EXPECT_EQ(missing.getSize(), 0u);
  EXPECT_FALSE(missing.isFolder());

  stdfs::create_directory(temp.file("empty"));
  FileStatWin empty{FilePath(temp.file("empty"))};
  EXPECT_EQ(empty.getFileType(), fileops::kDirectoryFile);
  EXPECT_TRUE(empty.isFolder());
  EXPECT_EQ(empty.getSize(), 0u);

  FileStatWin tree{FilePath(makeTree("tree"))};
  EXPECT_TRUE(tree.isFolder());
  // The size covers the whole tree: 10 bytes at the top and 5 in the subfolder.
  EXPECT_EQ(tree.getSize(), 15u);

  FileStatWin file{FilePath(temp.file("tree/ten.bin"))};
  EXPECT_EQ(file.getFileType(), fileops::kRegularFile);
  EXPECT_NE(file.getPermissions(), fileops::kPermissionsNotKnown);
  EXPECT_FALSE(file.isFolder());
  EXPECT_EQ(file.getSize(), 10u);
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(FileStatTest, KindIsReadOnceButExistenceIsFresh) {
  stdfs::create_directory(temp.file("gone"));
  FileStatWin gone{FilePath(temp.file("gone"))};
  stdfs::remove(temp.file("gone"));
  // The kind was read while the folder existed, so false here means that isFolder also looks at
  // the disk again.
  EXPECT_FALSE(gone.isFolder());
  EXPECT_EQ(gone.getSize(), 0u);

  FileStatWin later{FilePath(temp.file("later"))};
  stdfs::create_directory(temp.file("later"));
  // The reverse case: the kind was fixed at construction, and a folder created afterwards does not
  // change it. A new FileStatWin is needed to see it.
  EXPECT_EQ(later.getFileType(), fileops::kFileNotFound);
  EXPECT_FALSE(later.isFolder());
}

// The size is the tree's own: no link is counted or entered, wherever it leads.
TEST_F(FileStatTest, FolderSizeCountsNoLinkWhereverItLeads) {
  const std::string tree = makeTree("tree");
  make("outside/seven.bin", 7);
  stdfs::create_directory_symlink("..", tree + "/sub/back");          // a loop to the top
  stdfs::create_directory_symlink(tree + "/sub", tree + "/again");    // the same folder twice
  stdfs::create_directory_symlink(temp.file("outside"), tree + "/out");  // a folder outside the tree
  stdfs::create_symlink(temp.file("nowhere"), tree + "/dangling");
  stdfs::create_symlink(temp.file("outside/seven.bin"), tree + "/file-link");
  // Following this link would add up the whole file system. The dangling link above would have no
  // size to read, and the file link would add 7 bytes.
  stdfs::create_directory_symlink("/", tree + "/root-link");
  FileStatWin stat{FilePath(tree)};
  EXPECT_EQ(stat.getSize(), 15u);
  EXPECT_EQ(stat.calculateFolderSize(FilePath(tree + "/sub")), 5);  // "back" leads to the top: not counted
}

TEST_F(FileStatTest, FolderSizeOfMissingFolderLogsTheErrorCode) {
  FileStatWin stat{FilePath(temp.path())};
  // The method measures the folder passed to it, not the object's own path. A failure gives 0, the
  // same as an empty folder, so only the log line tells them apart. Code 2 is ENOENT on Linux.
  EXPECT_EQ(stat.calculateFolderSize(FilePath(temp.file("missing"))), 0);
  EXPECT_TRUE(capture.hasLineEndingWith("-ERROR] failed in calculateFolderSize with error code: 2"));
}

TEST_F(FileStatTest, CopyToNeverOverwrites) {
  const std::string source = temp.write("a.txt", "hello");
  FileStatWin stat{FilePath(source)};
  // The first argument is the new name and the second the folder, which is created with its
  // parents. The result is the full path of the copy, or an empty path if nothing was copied.
  const FilePath copied = stat.copyTo(FilePath("b.txt"), FilePath(temp.file("new/dir")));
  EXPECT_EQ(copied.getUtf8String(), temp.file("new/dir/b.txt"));
  EXPECT_EQ(temp.read("new/dir/b.txt"), "hello");

  // The content differs from the source's "hello", so an overwrite would show.
  temp.write("new/dir/c.txt", "keep");
  EXPECT_TRUE(stat.copyTo(FilePath("c.txt"), FilePath(temp.file("new/dir"))).getUtf8String().empty());
  EXPECT_EQ(temp.read("new/dir/c.txt"), "keep");
  EXPECT_TRUE(capture.hasLineContaining("-ERROR] Cannot copy file: "));
  EXPECT_TRUE(capture.hasLineContaining("File exists"));
}

// A copy into its place (an old exclusion list moved to its new path, a saved manifest) that is killed
// at any moment leaves no file or the whole copy under the new name, never a part of it: a part would
// pass for the list, and the old one is removed once the new name exists.
TEST_F(FileStatTest, ACopyKilledAtAnyMomentLeavesNoFileOrTheWholeCopy) {
  // The copy must take long enough for a kill to land in the middle of it.
  const std::string content(600000, 'l');
  const std::string source = temp.write("list.json", content);
  const std::string target = temp.file("new/list.json");
  const auto copy = [&] { FileStatWin(FilePath(source)).copyTo(FilePath("list.json"), FilePath(temp.file("new"))); };
  const auto started = std::chrono::steady_clock::now();
  // This undisturbed run measures how long a copy takes. It also creates the folder "new", which
  // the later rounds then find in place.
  copy();
  const long span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
  std::mt19937 random(99);
  // Delays run from 0 to twice the measured time plus 50 microseconds, so kills can fall before,
  // during and after the copy. For a span of 400 the longest delay is 850.
  std::uniform_int_distribution<long> moment(0, 2 * span + 50);
  int partial = 0;
  for (int round = 0; round < 200; ++round) {
    // copyTo refuses to overwrite, so a file left from the round before would keep this round from
    // copying at all.
    stdfs::remove(target);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      // The byte tells the parent that the copy is about to start, which keeps the time for the
      // fork out of the delay. The child leaves through _exit, so it never runs the fixture's
      // destructors and cannot remove the parent's temporary folder.
      if (::write(ready[1], "g", 1) != 1) ::_exit(2);
      copy();
      ::_exit(0);
    }
    ::close(ready[1]);
    char go = 0;
    // If the child ended without sending the byte, read returns 0 at the closed pipe and the
    // parent does not wait.
    if (::read(ready[0], &go, 1) == 1) std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The child has been reaped by now, so nothing is still writing. A missing file and a complete
    // one both pass.
    if (stdfs::exists(target) && temp.read("new/list.json") != content) ++partial;
  }
  EXPECT_EQ(partial, 0) << "rounds that left a part of the copy under its name";
}

TEST_F(FileStatTest, CopyFolderCopiesTheTreeAndLinksAsLinks) {
  const std::string tree = makeTree("tree");
  // The link leads from tree/sub back to the top, so a copy that followed it would go round in a
  // loop.
  stdfs::create_directory_symlink("..", tree + "/sub/back");
  FileStatWin stat{FilePath(tree)};
  ASSERT_TRUE(stat.copyFolder(FilePath(temp.file("copy"))));
  EXPECT_EQ(temp.read("copy/ten.bin"), std::string(10, 'x'));
  EXPECT_EQ(temp.read("copy/sub/five.bin"), std::string(5, 'x'));
  EXPECT_TRUE(stdfs::is_symlink(temp.file("copy/sub/back")));
  // The target text is kept as it was, so the copied link leads to the top of the copy and not
  // into the source.
  EXPECT_EQ(stdfs::read_symlink(temp.file("copy/sub/back")), "..");
  EXPECT_TRUE(capture.lines().empty());
}

// File names are bytes: one that is not UTF-8 is copied under the same bytes, not a lookalike.
TEST_F(FileStatTest, CopyFolderKeepsNamesThatAreNotUtf8) {
  const std::string tree = makeTree("tree");
  // In UTF-8, 0xE9 needs continuation bytes that "." is not, 0xFF and 0xFE never occur, and 0xC3
  // is cut short. Converting these names to UTF-16 and back would put U+FFFD in their place.
  for (const std::string& name : {std::string("caf\xe9.txt"), std::string("sub/\xff\xfe"), std::string("\xc3")})
    make("tree/" + name, 3);
  for (const bool replacing : {false, true}) {
    SCOPED_TRACE(replacing ? "copyFolderReplacing" : "copyFolder");
    const std::string copy = temp.file(replacing ? "replaced" : "copy");
    FileStatWin stat{FilePath(tree)};
    ASSERT_TRUE(replacing ? stat.copyFolderReplacing(FilePath(copy)) : stat.copyFolder(FilePath(copy)));
    std::set<std::string> copied;
    for (const auto& entry : stdfs::recursive_directory_iterator(copy))
      copied.insert(stdfs::relative(entry.path(), copy).string());
    // Comparing the whole set also catches extra entries, such as a second file under a changed
    // name.
    EXPECT_EQ(copied, (std::set<std::string>{"ten.bin", "sub", "sub/five.bin", "caf\xe9.txt", "sub/\xff\xfe", "\xc3"}));
    EXPECT_EQ(temp.read((replacing ? "replaced/" : "copy/") + std::string("caf\xe9.txt")), std::string(3, 'x'));
  }
  EXPECT_TRUE(capture.lines().empty());
}

// A name with a line break (any byte but '/' and NUL may stand in one) stays within its failure's line.
TEST_F(FileStatTest, CopyFolderFailureLinesShowNamesEscaped) {
  const std::string tree = makeTree("tree");
  make("tree/two\nlines\r.bin", 2);
  make("dest/two\nlines\r.bin", 1);  // there already: that entry fails
  FileStatWin stat{FilePath(tree)};
  EXPECT_TRUE(stat.copyFolder(FilePath(temp.file("dest"))));
  // The destination folder exists too, but that is no failure. The one line is for the file that
  // was already there.
  ASSERT_EQ(capture.lines().size(), 1u);
  const std::string line = capture.lines().front();
  EXPECT_NE(line.find("-ERROR] cannot copy /two\\nlines\\r.bin from folder '"), std::string::npos) << line;
  // The last character is left out of the search, so a break that closes the line itself does not
  // count.
  EXPECT_EQ(line.substr(0, line.size() - 1).find_first_of("\r\n"), std::string::npos) << line;
}

TEST_F(FileStatTest, CopyFolderOfAFileFailsAfterCreatingTheDestination) {
  FileStatWin stat{FilePath(temp.write("plain", "x"))};
  // The destination is created before the source turns out not to be a folder, so it remains on
  // disk although the copy fails.
  EXPECT_FALSE(stat.copyFolder(FilePath(temp.file("dest"))));
  EXPECT_TRUE(stdfs::is_directory(temp.file("dest")));
  EXPECT_TRUE(capture.hasLineEndingWith("-ERROR] cannot create directory: " + temp.file("dest")));
}

TEST_F(FileStatTest, CopyFolderGoesOnPastExistingEntries) {
  const std::string tree = makeTree("tree");
  make("tree/sub/more.bin", 3);
  make("dest/sub/five.bin", 1);  // the subfolder and one of its files are there already
  FileStatWin stat{FilePath(tree)};
  // An existing subfolder is reported like an existing file, but the walk still enters it:
  // more.bin arrives, and the old one-byte five.bin stays. Neither makes the result false.
  EXPECT_TRUE(stat.copyFolder(FilePath(temp.file("dest"))));
  EXPECT_EQ(temp.read("dest/ten.bin").size(), 10u);
  EXPECT_EQ(temp.read("dest/sub/more.bin").size(), 3u);
  EXPECT_EQ(temp.read("dest/sub/five.bin").size(), 1u);
  // The prefix has " from" right after "/sub", so the line about /sub/five.bin does not match it.
  const std::string prefix = "-ERROR] cannot copy /sub from folder '" + tree + "' to '" + temp.file("dest") + "'. Error: ";
  int subLines = 0;
  for (const auto& line : capture.lines()) subLines += line.find(prefix) != std::string::npos;
  EXPECT_EQ(subLines, 1);
  EXPECT_TRUE(capture.hasLineContaining("-ERROR] cannot copy /sub/five.bin from folder '"));
  EXPECT_EQ(capture.lines().size(), 2u);
}

// Putting a tree back over what holds it already: folders merge, files and links are replaced, a
// link in the way of a folder is not followed, and any entry left behind makes the copy fail.
TEST_F(FileStatTest, CopyFolderReplacingPutsTheTreeBackOverItsNewerSelf) {
  const std::string tree = makeTree("tree");
  make("tree/lib/kept.so", 4);
  stdfs::create_symlink("ten.bin", tree + "/alias");
  make("dest/sub/five.bin", 1);      // an older file: replaced
  make("dest/sub/new.bin", 2);       // not in the tree: stays
  stdfs::create_symlink("sub", temp.file("dest/alias"));  // a link where a link goes: replaced
  make("outside/kept.so", 7);
  stdfs::create_directory_symlink(temp.file("outside"), temp.file("dest/lib"));  // a link where a folder goes

  FileStatWin stat{FilePath(tree)};
  // The link at dest/lib blocks the folder, and the result is false. The entries that can be
  // replaced are still expected to be, as the next lines check.
  EXPECT_FALSE(stat.copyFolderReplacing(FilePath(temp.file("dest"))));
  EXPECT_EQ(temp.read("dest/ten.bin").size(), 10u);
  EXPECT_EQ(temp.read("dest/sub/five.bin").size(), 5u);
  EXPECT_EQ(temp.read("dest/sub/new.bin").size(), 2u);
  EXPECT_EQ(stdfs::read_symlink(temp.file("dest/alias")), "ten.bin");
  // The file behind the link has 7 bytes and the tree's has 4, so a changed size would show that
  // the copy went through the link.
  EXPECT_EQ(temp.read("outside/kept.so").size(), 7u) << "the link was followed";
  EXPECT_TRUE(capture.hasLineContaining("-ERROR] cannot copy /lib from folder '"));

  // This removes the link itself, not the folder it leads to. With the way clear, the same call
  // now succeeds over everything the first one put there.
  stdfs::remove(temp.file("dest/lib"));
  EXPECT_TRUE(stat.copyFolderReplacing(FilePath(temp.file("dest"))));
  EXPECT_EQ(temp.read("dest/lib/kept.so").size(), 4u);
  for (const auto& entry : stdfs::recursive_directory_iterator(temp.file("dest")))
    EXPECT_EQ(entry.path().filename().string().find(".copy-"), std::string::npos) << entry.path();
}

// The copy is made by the system's in-kernel copy, piece by piece for a large file: every byte arrives,
// and each file gets its source's permission bits whatever the process's umask.
TEST_F(FileStatTest, CopyFolderKeepsContentAndPermissionBits) {
  stdfs::create_directory(temp.file("tree"));
  // 33 MiB and 5 bytes, so the size is not a multiple of any larger block and the last piece is a
  // short one.
  std::string large((33 << 20) + 5, '\0');
  // Marks the start of each 4096-byte block with its number modulo 251. As 251 is prime, the marks
  // do not repeat at power-of-two distances: the block at 1 MiB is number 256 and holds 5, not 0,
  // so a piece written at the wrong offset is noticed.
  for (std::size_t i = 0; i < large.size(); i += 4096) large[i] = static_cast<char>(i / 4096 % 251);
  temp.write("tree/large.bin", large);
  temp.write("tree/empty", "");
  struct Mode {
    const char* name;
    mode_t bits;
  };
  const Mode modes[] = {{"tree/private", 0600}, {"tree/shared", 0666}, {"tree/script", 0755}, {"tree/odd", 0421}};
  // Each file holds its own name as content, which is compared again after the copy.
  for (const Mode& m : modes) ASSERT_EQ(::chmod(temp.write(m.name, m.name).c_str(), m.bits), 0);
  // This mask would turn 0666 into 0640 and 0755 into 0750 if the bits were left to file creation
  // alone. It applies to the whole process and is put back before the first assertion, which could
  // leave the test early.
  const mode_t before = ::umask(027);
  FileStatWin stat{FilePath(temp.file("tree"))};
  const bool copied = stat.copyFolder(FilePath(temp.file("copy")));
  ::umask(before);
  ASSERT_TRUE(copied);
  // Compared as a bool, so that a failure does not print 33 MiB of content.
  EXPECT_TRUE(temp.read("copy/large.bin") == large);
  EXPECT_EQ(temp.read("copy/empty"), "");
  for (const Mode& m : modes) {
    // Adding 5 skips "tree/" in the name, so "tree/odd" becomes "copy/odd".
    const std::string copy = temp.file(std::string("copy/") + (m.name + 5));
    struct stat status {};
    ASSERT_EQ(::stat(copy.c_str(), &status), 0) << copy;
    // The mask 07777 includes the setuid, setgid and sticky bits, so the copy must not gain those
    // either.
    EXPECT_EQ(status.st_mode & 07777, m.bits) << copy;
    if (m.bits & 0400) {
      EXPECT_EQ(temp.read(std::string("copy/") + (m.name + 5)), m.name);
    }
  }
  EXPECT_TRUE(capture.lines().empty());
}

// Files are copied on several threads while the walk goes on: every file arrives in its folder, and
// each one that fails has its own line.
TEST_F(FileStatTest, CopyFolderOfManyFilesReportsEachFailure) {
  for (int folder = 0; folder < 4; ++folder)
    for (int file = 0; file < 150; ++file)
      make("many/f" + std::to_string(folder) + "/" + std::to_string(file) + ".txt", static_cast<std::size_t>(file % 7));
  // Places files 0, 30, 60, 90 and 120 of f2 in the way. Source sizes are at most 6 bytes, so 9
  // bytes identify a file that was not overwritten.
  for (int file = 0; file < 150; file += 30) make("dest/f2/" + std::to_string(file) + ".txt", 9);
  FileStatWin stat{FilePath(temp.file("many"))};
  EXPECT_TRUE(stat.copyFolder(FilePath(temp.file("dest"))));
  for (int folder = 0; folder < 4; ++folder)
    for (int file = 0; file < 150; ++file) {
      const std::string name = "dest/f" + std::to_string(folder) + "/" + std::to_string(file) + ".txt";
      const std::size_t expected = folder == 2 && file % 30 == 0 ? 9 : static_cast<std::size_t>(file % 7);
      ASSERT_EQ(temp.read(name).size(), expected) << name;
    }
  // Several threads write the lines in no fixed order, so the names are gathered in a set.
  std::set<std::string> failed;
  for (const auto& line : capture.lines()) {
    const std::size_t at = line.find("-ERROR] cannot copy /f2/");
    // The text before the path is 20 characters long, so the name runs from there to the next
    // space. The line about the folder itself has no slash after "/f2" and is not found by the
    // search.
    if (at != std::string::npos) failed.insert(line.substr(at + 20, line.find(' ', at + 20) - at - 20));
  }
  EXPECT_EQ(failed, (std::set<std::string>{"/f2/0.txt", "/f2/30.txt", "/f2/60.txt", "/f2/90.txt", "/f2/120.txt"}));
  EXPECT_EQ(capture.lines().size(), 6u);  // the five files and the folder f2, which is there already
}

TEST_F(FileStatTest, CopyFolderIntoItselfEnds) {
  const std::string tree = makeTree("tree");
  FileStatWin stat{FilePath(tree)};
  // The destination lies inside the source, so the walk could meet its own output and copy backup
  // into backup without end.
  EXPECT_TRUE(stat.copyFolder(FilePath(tree + "/backup")));
  EXPECT_EQ(temp.read("tree/backup/sub/five.bin").size(), 5u);
  EXPECT_FALSE(stdfs::exists(tree + "/backup/backup"));
}

TEST_F(FileStatTest, WriteAccessCreatesTheFolderAndRemovesOnlyTheProbe) {
  const std::string folder = temp.file("a/b");
  FileStatWin stat{FilePath(folder)};
  // The check itself changes the disk: it creates the missing folder with its parent and leaves it
  // in place. The folder is empty afterwards, so whatever was written for the test is gone.
  EXPECT_TRUE(stat.hasWriteAccess());
  EXPECT_TRUE(stdfs::is_directory(folder));
  EXPECT_TRUE(stdfs::is_empty(folder));
}

TEST_F(FileStatTest, ReadAccessOfMissingFolderIsTrue) {
  // A folder that does not exist counts as readable, so a true result does not prove that there is
  // anything to read.
  EXPECT_TRUE(FileStatWin(FilePath(temp.file("missing"))).hasReadAccess());
  EXPECT_TRUE(FileStatWin(FilePath(temp.path())).hasReadAccess());
}

TEST_F(FileStatTest, AccessDeniedForAnUnprivilegedUser) {
  // The other user must be able to pass through the temporary folder, otherwise every check below
  // would fail at the top.
  ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
  const std::string open = makeTree("open");
  make("open/locked/hidden.bin", 4);
  const std::string locked = open + "/locked";
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  const std::string writable = temp.file("writable");
  stdfs::create_directory(writable);
  // Open to everyone, so that the failed copy below is due to the locked source and not to the
  // destination.
  ASSERT_EQ(::chmod(writable.c_str(), 0777), 0);

  // Each check returns its own number from 10 to 19, so the final comparison shows which one
  // failed.
  const int result = runUnprivileged([&]() -> int {
    LineCapture lines;
    if (!FileStatWin(FilePath(open)).hasReadAccess()) return 10;
    if (FileStatWin(FilePath(locked)).hasReadAccess()) return 11;
    if (FileStatWin(FilePath(open)).hasWriteAccess()) return 12;
    FileStatWin inside{FilePath(locked + "/hidden.bin")};
    // A denied lookup is a status error, distinct from a file not found, and it leaves the
    // permissions unknown.
    if (inside.getFileType() != fileops::kStatusError || inside.getPermissions() != fileops::kPermissionsNotKnown) return 13;
    if (inside.isFolder()) return 14;
    if (!lines.hasLineContaining("-DEBUG] Failed to get stat for file 'hidden.bin' : ")) return 15;
    FileStatWin tree{FilePath(open)};
    // The readable files give 10 + 5. The 4 bytes in the locked folder are missing from the sum,
    // and code 13, EACCES on Linux, is logged for it.
    if (tree.getSize() != 15) return 16;  // the locked folder counts nothing
    if (!lines.hasLineEndingWith("failed in calculateFolderSize with error code: 13")) return 17;
    // A source folder that cannot be read makes the whole copy fail, whereas an entry that already
    // exists only gets a line.
    if (tree.copyFolder(FilePath(writable + "/copy"))) return 18;
    if (!lines.hasLineContaining("-ERROR] cannot copy contents of folder: " + open + " to: ")) return 19;
    return 0;
  });
  ::chmod(locked.c_str(), 0755);
  // Without a way to change the user nothing was checked, so the test is skipped and does not
  // count as passed.
  if (result == kCannotDropPrivileges) GTEST_SKIP() << "cannot run as an unprivileged user here";
  EXPECT_EQ(result, 0);
}
