// The engine's file layer on Linux: open flags, share modes, the descriptor table, status records,
// seeking with a digest, buffered streams, renames, deletions, access tests, attributes, times, the
// error translation, the default file-operations table and the unsupported stream modes.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "engine/platform/err_code.h"
#include "engine/platform/fs_attributes.h"
#include "engine/platform/fs_entry_ops.h"
#include "engine/platform/fs_error.h"
#include "engine/platform/fs_fd_table.h"
#include "engine/platform/fs_file.h"
#include "engine/platform/fs_flags.h"
#include "engine/platform/fs_fopen.h"
#include "engine/platform/fs_stat.h"
#include "engine/platform/fs_stream_modes.h"
#include "engine/platform/tecl_file_ops.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Unprivileged.h"

namespace {

// Tests read this directly after the failing call, because a later failure could replace the
// recorded error. It returns the runtime-kind number; the Windows kind is kept separately, as the
// privileges test shows with 40 in one and 120 in the other.
int32_t last_error() { return err_number(err_get_last(ERR_KIND_RUNTIME)); }

struct stat_of_path {
  struct stat st;
  bool exists;
  explicit stat_of_path(const std::string& path) : st{}, exists(::stat(path.c_str(), &st) == 0) {}
};

// Uses lstat, so a link counts as existing by itself, even when its target is missing. The unlink
// and rmdir tests need this to tell the removal of a link from the removal of its target.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Whether the temporary folder's file system keeps user extended attributes.
bool xattrs_supported(const TempFolder& folder) {
  // Support depends on the file system below the folder, so the only reliable answer comes from
  // setting an attribute on a real file. The probe file is removed again so that it doesn't stay
  // among a test's own files.
  const std::string probe = folder.write("xattr-probe", "");
  const bool supported = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
  ::unlink(probe.c_str());
  return supported;
}

// Gives each test its own temporary folder and compares the engine's slot count before and after.
// A test therefore has to close every engine descriptor it opens. An ASSERT that returns early
// with a descriptor open also fails the check in TearDown, in addition to its own message.
class FileLayer : public ::testing::Test {
 protected:
  void SetUp() override { slots_before_ = fs_fd_in_use_count(); }
  // Compared with the count from SetUp rather than with zero, so slots taken before the test began
  // don't matter.
  void TearDown() override { EXPECT_EQ(fs_fd_in_use_count(), slots_before_) << "an engine descriptor leaked"; }

  // Reads from the current position, 256 bytes at a time, and leaves the position at the end. A
  // negative result ends the loop just as the end of the file does, so callers compare the whole
  // content to notice a short read.
  std::string read_through(int32_t fd) {
    std::string content;
    char buffer[256];
    int32_t n;
    while ((n = fs_read(fd, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<size_t>(n));
    return content;
  }

  TempFolder dir_;
  int32_t slots_before_ = 0;
};

// ---- open flags ------------------------------------------------------------------------------------

struct open_case {
  // Only a label for the failure messages; with a table loop it is what tells which row failed.
  const char* what;
  int32_t flags;
  bool existing;     // the file exists beforehand with "old"
  bool read_only;    // ... and is read-only
  int32_t error;     // 0: the open succeeds
  const char* after; // content afterwards; null: no file
};

// Each row is checked three ways: the result of the open, the error number, and what is on disk
// afterwards. The last one matters most for refused opens, which must leave "old" untouched and
// must not create a file.
TEST_F(FileLayer, OpenFlagTable) {
  // The expected errors are runtime numbers: 2 for a missing file, 13 for denied access, 17 for a
  // file that exists already, 22 for an invalid flag combination and 40 for a mode that isn't
  // supported. The stream rows separate the last two: both stream bits together give 22, one valid
  // stream bit gives 40.
  const open_case cases[] = {
      {"read a missing file", FS_O_RDONLY, false, false, 2, nullptr},
      {"read", FS_O_RDONLY, true, false, 0, "old"},
      {"create a new file", FS_O_WRONLY | FS_O_CREAT, false, false, 0, ""},
      {"create keeps an existing file", FS_O_WRONLY | FS_O_CREAT, true, false, 0, "old"},
      {"truncate an existing file", FS_O_WRONLY | FS_O_TRUNC, true, false, 0, ""},
      {"truncate a missing file", FS_O_WRONLY | FS_O_TRUNC, false, false, 2, nullptr},
      {"create always", FS_O_RDWR | FS_O_CREAT | FS_O_TRUNC, true, false, 0, ""},
      {"create new over an existing file", FS_O_WRONLY | FS_O_CREAT | FS_O_EXCL, true, false, 17, "old"},
      {"create new", FS_O_WRONLY | FS_O_CREAT | FS_O_EXCL, false, false, 0, ""},
      {"exclusive alone changes nothing", FS_O_WRONLY | FS_O_EXCL, true, false, 0, "old"},
      {"access value 3", 3, true, false, 22, "old"},
      {"both access hints", FS_O_RDONLY | FS_O_RANDOM | FS_O_SEQUENTIAL, true, false, 22, "old"},
      {"one access hint", FS_O_RDONLY | FS_O_SEQUENTIAL, true, false, 0, "old"},
      {"write a read-only file", FS_O_WRONLY, true, true, 13, "old"},
      {"truncate a read-only file", FS_O_RDONLY | FS_O_TRUNC, true, true, 13, "old"},
      {"create always over a read-only file", FS_O_WRONLY | FS_O_CREAT | FS_O_TRUNC, true, true, 13, "old"},
      {"read a read-only file", FS_O_RDONLY, true, true, 0, "old"},
      {"both stream bits", FS_O_RDONLY | FS_O_READ_STREAM | FS_O_WRITE_STREAM, true, false, 22, "old"},
      {"raw without a stream bit", FS_O_RDONLY | FS_O_RAW, true, false, 22, "old"},
      {"backup read", FS_O_RDONLY | FS_O_READ_STREAM, true, false, 40, "old"},
      {"backup write", FS_O_WRONLY | FS_O_CREAT | FS_O_WRITE_STREAM, false, false, 40, nullptr},
      {"raw export", FS_O_RDONLY | FS_O_RAW | FS_O_READ_STREAM, true, false, 40, "old"},
      {"raw import of a directory", FS_O_WRONLY | FS_O_RAW | FS_O_WRITE_STREAM | FS_O_RAW_DIRECTORY, false, false,
       40, nullptr},
      {"backup semantics alone", FS_O_RDONLY | FS_O_BACKUP_SEMANTICS, true, false, 40, "old"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh name per row, case0, case1 and so on, keeps a truncation or a read-only mode in one
    // row from affecting the next.
    const std::string path = dir_.file("case" + std::to_string(n++));
    if (c.existing) {
      // TempFolder::write takes a name relative to the folder, so the folder's path and the slash
      // after it are cut off.
      dir_.write(path.substr(dir_.path().size() + 1), "old");
      // The mode is set after writing, since the content has to get in first. For root the kernel
      // would let a write open through mode 0444, so when the tests run as root the expected 13
      // has to come from the layer's own check.
      if (c.read_only) ::chmod(path.c_str(), 0444);
    }
    // The creation mode is passed for every row but matters only where the flags create a file.
    const int32_t fd = fs_open(path.c_str(), c.flags, 0644);
    if (c.error == 0) {
      EXPECT_GE(fd, 0) << c.what << ": error " << last_error();
      // The check is an EXPECT, so the loop goes on after a failed open, and the close must be
      // skipped for a negative descriptor.
      if (fd >= 0) {
        EXPECT_EQ(fs_close(fd), 0) << c.what;
      }
    } else {
      EXPECT_EQ(fd, -1) << c.what;
      EXPECT_EQ(last_error(), c.error) << c.what;
    }
    // A null here means that no file may exist. The backup write row has the create flag and fails
    // with 40, so the refusal has to come before anything is created.
    if (c.after) {
      std::string content;
      EXPECT_TRUE(exists(path)) << c.what;
      // Read back with plain stdio so that the result doesn't depend on the layer under test.
      std::FILE* f = std::fopen(path.c_str(), "rb");
      if (f) {
        char buffer[16];
        const size_t got = std::fread(buffer, 1, sizeof buffer, f);
        std::fclose(f);
        content.assign(buffer, got);
      }
      EXPECT_EQ(content, c.after) << c.what;
    } else {
      EXPECT_FALSE(exists(path)) << c.what;
    }
  }
}

TEST_F(FileLayer, OpenFailsCleanlyOnDirectoriesAndBadPaths) {
  // A directory can't be opened even for reading, although open(2) on Linux would allow that. The
  // result is 13, the number EISDIR also translates to.
  EXPECT_EQ(fs_open(dir_.path().c_str(), FS_O_RDONLY), -1);
  EXPECT_EQ(last_error(), 13);
  EXPECT_EQ(fs_open("", FS_O_RDONLY), -1);
  EXPECT_EQ(last_error(), 22);
  // A null path is an argument error like an empty one, not a missing file.
  EXPECT_EQ(fs_open(nullptr, FS_O_RDONLY), -1);
  EXPECT_EQ(last_error(), 22);
  EXPECT_EQ(fs_open(dir_.file("no/such/folder/x").c_str(), FS_O_WRONLY | FS_O_CREAT, 0644), -1);
  EXPECT_EQ(last_error(), 2);
  // The path is 1101 characters long. ENAMETOOLONG translates to 2 in the errno table below, so
  // the 38 expected here shows that the excessive length is reported by another route than that
  // translation.
  EXPECT_EQ(fs_open(("/" + std::string(1100, 'a')).c_str(), FS_O_RDONLY), -1);
  EXPECT_EQ(last_error(), 38);
}

TEST_F(FileLayer, EnginePathFormsReachTheSameFile) {
  dir_.write("same.txt", "content");
  std::string engine_form = dir_.file("same.txt");
  // Turns every slash into a backslash, the leading one included, so the whole absolute path
  // arrives in the engine's form.
  for (char& c : engine_form)
    if (c == '/') c = '\\';
  const int32_t fd = fs_open(engine_form.c_str(), FS_O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_through(fd), "content");
  EXPECT_EQ(fs_close(fd), 0);
  // No folder named "sub" exists. The kernel would fail when walking through it, so the open
  // succeeds only if "." and ".." are resolved in the text of the path first.
  const int32_t again = fs_open((dir_.path() + "\\.\\sub\\..\\same.txt").c_str(), FS_O_RDONLY);
  ASSERT_GE(again, 0);
  EXPECT_EQ(fs_close(again), 0);
}

TEST_F(FileLayer, CreationModeDecidesTheReadOnlyAttribute) {
  // Mode 0444 has no write permission for the owner. On Linux the mode applies to later opens, not
  // to the one that creates the file, which is why the write below still works.
  const int32_t read_only = fs_open(dir_.file("ro").c_str(), FS_O_WRONLY | FS_O_CREAT, 0444);
  ASSERT_GE(read_only, 0);
  EXPECT_EQ(fs_write(read_only, "x", 1), 1) << "the creating open may write";
  EXPECT_EQ(fs_close(read_only), 0);
  const int32_t normal = fs_open(dir_.file("rw").c_str(), FS_O_WRONLY | FS_O_CREAT, 0666);
  ASSERT_GE(normal, 0);
  EXPECT_EQ(fs_close(normal), 0);

  fs_stat_record st;
  ASSERT_EQ(fs_stat(dir_.file("ro").c_str(), &st), 0);
  // Compared for equality, not by masking, so a stray additional attribute fails too. Without any
  // attribute the record reads FS_ATTR_NORMAL, as for the second file.
  EXPECT_EQ(st.attributes, FS_ATTR_READONLY);
  EXPECT_EQ(st.mode & FS_MODE_WRITE, 0);
  ASSERT_EQ(fs_stat(dir_.file("rw").c_str(), &st), 0);
  EXPECT_EQ(st.attributes, FS_ATTR_NORMAL);
  EXPECT_NE(st.mode & FS_MODE_WRITE, 0);
}

TEST_F(FileLayer, AppendWritesAtTheEnd) {
  dir_.write("log", "abc");
  const int32_t fd = fs_open(dir_.file("log").c_str(), FS_O_WRONLY | FS_O_APPEND);
  ASSERT_GE(fd, 0);
  // The seek to 0 is what makes this a test of appending: a write at the current position would
  // turn "abc" into "def" instead of "abcdef".
  EXPECT_EQ(fs_seek(fd, 0, nullptr), 0.0);
  EXPECT_EQ(fs_write(fd, "def", 3), 3);
  EXPECT_EQ(fs_close(fd), 0);
  EXPECT_EQ(dir_.read("log"), "abcdef");
}

TEST_F(FileLayer, TemporaryFileGoesAtCloseOnlyWhileItsNameLeadsToIt) {
  const std::string path = dir_.file("temp");
  // The first half covers the usual case: the file is visible under its name while it is open and
  // is gone after the close.
  int32_t fd = fs_open(path.c_str(), FS_O_RDWR | FS_O_CREAT | FS_O_TEMPORARY, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(exists(path));
  EXPECT_EQ(fs_close(fd), 0);
  EXPECT_FALSE(exists(path));

  fd = fs_open(path.c_str(), FS_O_RDWR | FS_O_CREAT | FS_O_TEMPORARY, 0600);
  ASSERT_GE(fd, 0);
  dir_.write("other", "keep me");
  // The rename puts another file under the temporary file's name, and the original lives on only
  // through the open descriptor. A close that deleted by name alone would destroy "keep me", so it
  // has to find out whether the name still leads to the opened file.
  ASSERT_EQ(::rename(dir_.file("other").c_str(), path.c_str()), 0);
  EXPECT_EQ(fs_close(fd), 0);
  EXPECT_EQ(dir_.read("temp"), "keep me");
}

TEST_F(FileLayer, ShortLivedFileGetsTheTemporaryAttribute) {
  // The temporary attribute has no counterpart in the mode bits, so this test can only run where
  // extended attributes are kept.
  if (!xattrs_supported(dir_)) GTEST_SKIP() << "no user extended attributes here";
  const int32_t fd = fs_open(dir_.file("short").c_str(), FS_O_WRONLY | FS_O_CREAT | FS_O_SHORT_LIVED, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fs_close(fd), 0);
  fs_stat_record st;
  ASSERT_EQ(fs_stat(dir_.file("short").c_str(), &st), 0);
  EXPECT_EQ(st.attributes, FS_ATTR_TEMPORARY);
}

// ---- share modes -----------------------------------------------------------------------------------

struct share_case {
  int32_t first;
  int32_t second;
  bool second_opens;
};

// A conflict can come from either side. The second open may want what the first denies, as with
// deny-write followed by FS_O_WRONLY. It may also deny what the first is already doing, as with
// FS_O_WRONLY followed by a read that denies writing. Deny-read followed by FS_O_WRONLY passes,
// because the second neither reads nor denies anything.
TEST_F(FileLayer, ShareModeTable) {
  const share_case cases[] = {
      {FS_O_RDONLY, FS_O_RDONLY, true},
      {FS_O_RDONLY, FS_O_WRONLY, true},
      {FS_O_WRONLY, FS_O_WRONLY, true},  // two write-only opens mark different bytes
      {FS_O_RDONLY | FS_O_DENY_WRITE, FS_O_RDONLY, true},
      {FS_O_RDONLY | FS_O_DENY_WRITE, FS_O_WRONLY, false},
      {FS_O_RDONLY | FS_O_DENY_WRITE, FS_O_RDWR, false},
      {FS_O_WRONLY, FS_O_RDONLY | FS_O_DENY_WRITE, false},
      {FS_O_RDWR | FS_O_DENY_READ, FS_O_RDONLY, false},
      {FS_O_RDWR | FS_O_DENY_READ, FS_O_WRONLY, true},
      {FS_O_RDONLY, FS_O_RDWR | FS_O_DENY_READ, false},
      {FS_O_WRONLY | FS_O_DENY_READ | FS_O_DENY_WRITE, FS_O_RDONLY, false},
      {FS_O_RDONLY | FS_O_DENY_READ, FS_O_RDONLY | FS_O_DENY_READ, false},
  };
  // One file serves all rows, so a mark that outlived its descriptor would make the following rows
  // fail.
  const std::string path = dir_.write("shared", "data");
  for (const auto& c : cases) {
    // Both opens happen in one process, where classic POSIX record locks never conflict with each
    // other. The marks therefore have to belong to the single open rather than to the process.
    const int32_t first = fs_open(path.c_str(), c.first);
    ASSERT_GE(first, 0);
    const int32_t second = fs_open(path.c_str(), c.second);
    if (c.second_opens) {
      EXPECT_GE(second, 0) << std::hex << c.first << " then " << c.second;
      if (second >= 0) fs_close(second);
    } else {
      EXPECT_EQ(second, -1) << std::hex << c.first << " then " << c.second;
      // 170 is the busy number; EBUSY and the Windows code 32 both translate to it.
      EXPECT_EQ(last_error(), 170);
    }
    EXPECT_EQ(fs_close(first), 0);
    // Closing ends the marks: the second open now goes through.
    const int32_t after = fs_open(path.c_str(), c.second);
    EXPECT_GE(after, 0);
    if (after >= 0) fs_close(after);
  }
}

TEST_F(FileLayer, RefusedOpenTruncatesNothing) {
  const std::string path = dir_.write("guarded", "precious");
  const int32_t holder = fs_open(path.c_str(), FS_O_RDONLY | FS_O_DENY_WRITE);
  ASSERT_GE(holder, 0);
  // The content must survive, so truncation has to wait until the share marks are granted. Handing
  // O_TRUNC straight to open(2) would empty the file before the conflict was found.
  EXPECT_EQ(fs_open(path.c_str(), FS_O_WRONLY | FS_O_CREAT | FS_O_TRUNC, 0644), -1);
  EXPECT_EQ(last_error(), 170);
  // A buffered stream opened with "w" also truncates, and it has to respect the same marks.
  EXPECT_EQ(fs_fopen(path.c_str(), "w"), nullptr);
  EXPECT_EQ(last_error(), 170);
  EXPECT_EQ(dir_.read("guarded"), "precious");
  EXPECT_EQ(fs_close(holder), 0);
}

TEST_F(FileLayer, AnotherProcessHoldingTheFileMakesAccessBusy) {
  const std::string path = dir_.write("held", "x");
  // The first pipe carries the child's result to the parent. The second keeps the child alive:
  // nothing is ever written to it, and the child waits until the parent closes its end.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(release[1]);  // or the read below would never see the end
    // Denies both reading and writing, so that each access test and each open in the parent
    // conflicts with it whatever it asks for.
    const int32_t fd = fs_open(path.c_str(), FS_O_RDWR | FS_O_DENY_READ | FS_O_DENY_WRITE);
    const char status = fd >= 0 ? 'y' : 'n';
    (void)!::write(ready[1], &status, 1);
    // Blocks until the parent closes the pipe, which keeps the file held during the parent's
    // checks. The child then exits without closing the file, so its marks have to end through the
    // kernel's own cleanup. _exit also keeps the child from running the test framework's shutdown
    // code.
    char byte;
    (void)!::read(release[0], &byte, 1);
    ::_exit(0);
  }
  // The parent must not test the file before the child has it open. This read waits for that, and
  // a 'y' confirms that the open succeeded.
  char status = 0;
  ASSERT_EQ(::read(ready[0], &status, 1), 1);
  ASSERT_EQ(status, 'y');
  // fs_access has three results: 0 when access is possible, 1 when another open is in the way and
  // -1 with an error number for anything else.
  EXPECT_EQ(fs_access(path.c_str(), 0), 1);
  EXPECT_EQ(fs_access(path.c_str(), 1), 1);
  EXPECT_EQ(fs_open(path.c_str(), FS_O_RDONLY), -1);
  EXPECT_EQ(last_error(), 170);
  ::close(release[1]);
  // Closing the pipe only lets the child go on. Waiting for its end guarantees that its
  // descriptors are closed before the next access test.
  int wstatus = 0;
  ::waitpid(child, &wstatus, 0);
  EXPECT_EQ(fs_access(path.c_str(), 2), 0) << "the marks end with the process";
  for (int fd : {ready[0], ready[1], release[0]}) ::close(fd);
}

// ---- descriptors -----------------------------------------------------------------------------------

TEST_F(FileLayer, EngineDescriptorsAreSlotsNotSystemDescriptors) {
  // Fill the system's descriptor numbers past 1024 the way sockets of a busy process would.
  std::vector<int> system_fds;
  // The kernel hands out the lowest free number, so once 1100 is reached every system descriptor
  // opened later lies above 1024. An engine descriptor below FS_FD_SLOTS then can't be the
  // system's number. The process needs a limit well above 2000 open files, because the engine's
  // slots are filled on top of these.
  while (system_fds.empty() || system_fds.back() < 1100) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    system_fds.push_back(fd);
  }
  const std::string path = dir_.write("f", "abc");
  const int32_t fd = fs_open(path.c_str(), FS_O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_LT(fd, FS_FD_SLOTS);
  EXPECT_EQ(read_through(fd), "abc");
  EXPECT_EQ(fs_close(fd), 0);

  // All 1024 engine slots in use: 24, whatever the system's numbers.
  std::vector<int32_t> engine_fds;
  // Starts at the number of slots in use, so exactly the remaining ones are filled.
  for (int32_t i = fs_fd_in_use_count(); i < FS_FD_SLOTS; ++i) {
    const int32_t next = fs_open(path.c_str(), FS_O_RDONLY);
    ASSERT_GE(next, 0) << "slot " << i << ": " << last_error();
    engine_fds.push_back(next);
  }
  // One open more than there are slots must fail with 24, the number EMFILE also translates to.
  EXPECT_EQ(fs_open(path.c_str(), FS_O_RDONLY), -1);
  EXPECT_EQ(last_error(), 24);
  for (int32_t e : engine_fds) EXPECT_EQ(fs_close(e), 0);
  for (int s : system_fds) ::close(s);
}

TEST_F(FileLayer, ThreadsOpeningAtOnceNeverShareASlot) {
  // Eight threads with 150 rounds make 1200 opens, more than the 1024 slots, so a slot that isn't
  // given back also shows up as failing opens. At most eight are in use at once.
  constexpr int kThreads = 8;
  constexpr int kRounds = 150;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied because the loop variable changes while the threads run.
    // Failures are only counted, in an atomic shared by all threads, and checked once after the
    // join.
    threads.emplace_back([this, t, &wrong] {
      const std::string path = dir_.file("thread" + std::to_string(t));
      const std::string mine = "thread " + std::to_string(t);
      for (int round = 0; round < kRounds; ++round) {
        const int32_t fd = fs_open(path.c_str(), FS_O_RDWR | FS_O_CREAT | FS_O_TRUNC, 0600);
        // Without a descriptor there is nothing to write or close, so the round ends here.
        if (fd < 0) {
          ++wrong;
          continue;
        }
        // Another thread holding the same slot would overwrite its descriptor: the text would land
        // in, or be read from, another thread's file.
        char back[32] = {};
        // The steps run from left to right and stop at the first failure: write, go back to the
        // start, read, compare. The texts "thread 0" to "thread 7" all have 8 characters, so the
        // length wouldn't give away a mix-up and the content has to be compared. The zeroed buffer
        // of 32 bytes ends the text that was read.
        if (fs_write(fd, mine.data(), static_cast<int32_t>(mine.size())) != static_cast<int32_t>(mine.size()) ||
            fs_seek(fd, 0, nullptr) != 0.0 || fs_read(fd, back, sizeof back) != static_cast<int32_t>(mine.size()) ||
            mine != back)
          ++wrong;
        if (fs_close(fd) != 0) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(FileLayer, BadDescriptors) {
  char byte;
  // Reading, writing and seeking report 9 for a descriptor that isn't open. Closing makes a
  // distinction: a number beyond the table, such as 1024, gives 22, while an unused slot inside it
  // gives 9.
  EXPECT_EQ(fs_read(-1, &byte, 1), -1);
  EXPECT_EQ(last_error(), 9);
  // 5, 7 and 3 stand for valid but empty slots, so this test relies on few or no engine
  // descriptors being open when it starts.
  EXPECT_EQ(fs_write(5, &byte, 1), -1);
  EXPECT_EQ(last_error(), 9);
  EXPECT_EQ(fs_write(5, &byte, 0), 0) << "a write of length 0 returns at once";
  EXPECT_EQ(fs_close(1024), -1);
  EXPECT_EQ(last_error(), 22);
  EXPECT_EQ(fs_close(7), -1);
  EXPECT_EQ(last_error(), 9);
  EXPECT_EQ(fs_seek(3, 0, nullptr), -1.0);
  EXPECT_EQ(last_error(), 9);
  const int32_t fd = fs_open(dir_.write("once", "").c_str(), FS_O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fs_close(fd), 0);
  // The first close has to empty the slot; otherwise the second would close a system descriptor
  // number that may belong to something else by then.
  EXPECT_EQ(fs_close(fd), -1);
  EXPECT_EQ(last_error(), 9);
}

TEST_F(FileLayer, ReadWriteTruncate) {
  const int32_t fd = fs_open(dir_.file("rw").c_str(), FS_O_RDWR | FS_O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fs_write(fd, "0123456789", 10), 10);
  // The position was 10 after the write and has to become 4. If it stayed at 10, the "X" would
  // land there with a gap of zero bytes before it, and the content would not be "0123X".
  EXPECT_EQ(fs_truncate(fd, 4), 0);
  EXPECT_EQ(fs_write(fd, "X", 1), 1) << "truncate leaves the position at the new size";
  EXPECT_EQ(fs_seek(fd, 0, nullptr), 0.0);
  EXPECT_EQ(read_through(fd), "0123X");
  EXPECT_EQ(fs_truncate(fd, -1), -1);
  EXPECT_EQ(last_error(), 22);
  // A null buffer is refused as an argument error although the descriptor is open and readable.
  EXPECT_EQ(fs_read(fd, nullptr, 4), -1);
  EXPECT_EQ(last_error(), 22);
  EXPECT_EQ(fs_close(fd), 0);
}

// ---- seek with digest ------------------------------------------------------------------------------

std::string sha1_of(const std::string& data) {
  // EVP_MAX_MD_SIZE has room for any OpenSSL digest; the call sets the length, 20 bytes for SHA-1.
  // The result is the raw digest, which may contain zero bytes, so the string is built with its
  // length.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), length);
}

// Owns an OpenSSL context from construction to destruction and lends it to fs_seek, which adds the
// bytes it passes over. The tests then compare the result with a digest computed in one go over
// the expected part of the content.
class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha1(), nullptr); }
  ~Digest() { EVP_MD_CTX_free(ctx_); }
  EVP_MD_CTX* get() { return ctx_; }
  // Ends the computation, so it is called once per object and after the seek. With nothing added,
  // it gives the digest of the empty string.
  std::string final() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_, digest, &length);
    return std::string(reinterpret_cast<char*>(digest), length);
  }

 private:
  EVP_MD_CTX* ctx_;
};

TEST_F(FileLayer, SeekFeedsTheDigestOnTheWay) {
  std::string content(130000, '\0');
  // i * 7 alone repeats every 256 bytes, so i / 255 is added to shift the pattern: index 0 gives
  // 0, index 256 gives 1792 + 1, which is 1 as a byte. Feeding a wrong stretch of the file would
  // then change the digest.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 255);
  dir_.write("big", content);
  const int32_t fd = fs_open(dir_.file("big").c_str(), FS_O_RDONLY | FS_O_BINARY);
  ASSERT_GE(fd, 0);

  Digest from_start;
  EXPECT_EQ(fs_seek(fd, 100000, from_start.get()), 100000.0);
  EXPECT_EQ(from_start.final(), sha1_of(content.substr(0, 100000)));
  // The digest has to be fed by reading, which moves the position by itself. This read shows that
  // the seek still ends exactly at 100000.
  char next[3];
  ASSERT_EQ(fs_read(fd, next, 3), 3);
  EXPECT_EQ(std::string(next, 3), content.substr(100000, 3));

  // From the current position (100003) on, not from the start.
  Digest onwards;
  EXPECT_EQ(fs_seek(fd, 100010, onwards.get()), 100010.0);
  EXPECT_EQ(onwards.final(), sha1_of(content.substr(100003, 7)));

  // An offset behind the position is a plain seek; the digest sees nothing.
  Digest untouched;
  // The position is 100010, so 5 lies behind it and there are no bytes on the way to feed.
  EXPECT_EQ(fs_seek(fd, 5, untouched.get()), 5.0);
  EXPECT_EQ(untouched.final(), sha1_of(""));

  // A negative offset is refused with 22. The result is a double, so failure is -1.0.
  EXPECT_EQ(fs_seek(fd, -1, nullptr), -1.0);
  EXPECT_EQ(last_error(), 22);
  EXPECT_EQ(fs_close(fd), 0);
}

TEST_F(FileLayer, SeekPastTheEndFeedsWhatThereIsThenPositions) {
  dir_.write("small", "0123456789");
  // Needs both directions: the digest reads the content, and the write afterwards shows the
  // position.
  const int32_t fd = fs_open(dir_.file("small").c_str(), FS_O_RDWR);
  ASSERT_GE(fd, 0);
  Digest digest;
  EXPECT_EQ(fs_seek(fd, 50, digest.get()), 50.0);
  EXPECT_EQ(digest.final(), sha1_of("0123456789"));
  EXPECT_EQ(fs_write(fd, "!", 1), 1);
  EXPECT_EQ(fs_close(fd), 0);
  struct stat st;
  ASSERT_EQ(::stat(dir_.file("small").c_str(), &st), 0);
  // Only 10 bytes exist to be fed, but the position still becomes 50. One byte written there makes
  // the size 51, with the gap from 10 to 49 reading as zeros.
  EXPECT_EQ(st.st_size, 51);
}

// ---- status records --------------------------------------------------------------------------------

TEST_F(FileLayer, StatRecordOfAFileAndADirectory) {
  dir_.write("data.txt", "12345");
  ::chmod(dir_.file("data.txt").c_str(), 0644);
  // Taken after the file is written; the margin of 60 seconds below allows for a slow machine and
  // coarse time stamps.
  const std::time_t now = std::time(nullptr);
  fs_stat_record st;
  ASSERT_EQ(fs_stat(dir_.file("data.txt").c_str(), &st), 0);
  // 0x1B6 is octal 666, although the file has mode 0644 on disk. The owner's bits are repeated for
  // the group and the others instead of being taken from the disk.
  EXPECT_EQ(st.mode, FS_MODE_REGULAR | 0x1B6);  // read and write, copied to the lower groups
  EXPECT_EQ(st.drive, -1);
  EXPECT_EQ(st.size, 5.0);
  EXPECT_EQ(st.attributes, FS_ATTR_NORMAL);
  EXPECT_EQ(st.reserved0, 0);
  EXPECT_EQ(st.reserved1, 0);
  EXPECT_EQ(st.reserved2, 0);
  EXPECT_NEAR(static_cast<double>(st.modification_time), static_cast<double>(now), 60);
  EXPECT_NEAR(static_cast<double>(st.access_time), static_cast<double>(now), 60);
  EXPECT_GT(st.creation_time, 0);
  EXPECT_LE(st.creation_time, st.modification_time);

  ASSERT_EQ(fs_stat(dir_.path().c_str(), &st), 0);
  // 0x1FF is octal 777: a directory also counts as executable. Its size reads as 0, whatever the
  // kernel reports for the folder.
  EXPECT_EQ(st.mode, FS_MODE_DIRECTORY | 0x1FF);
  EXPECT_EQ(st.size, 0.0);
  EXPECT_EQ(st.attributes, FS_ATTR_DIRECTORY);

  // A single backslash is the root folder in the engine's path form.
  ASSERT_EQ(fs_stat("\\", &st), 0);
  EXPECT_EQ(st.mode & FS_MODE_TYPE, FS_MODE_DIRECTORY);
}

TEST_F(FileLayer, ExecuteBitFollowsTheExtension) {
  const struct {
    // The names cover the limits of the rule: case doesn't matter, only the last extension counts
    // ("f.exe.txt" is not executable), the dot is required ("exe" is not), a name that is nothing
    // but an extension counts (".exe"), and the extension must match in full ("g.exex" does not).
    const char* name;
    bool executable;
  } cases[] = {{"tool.EXE", true}, {"a.com", true}, {"b.Cmd", true}, {"c.bat", true},  {"d.dll", true},
               {"e.txt", false},   {"exe", false},  {"f.exe.txt", false}, {".exe", true}, {"g.exex", false}};
  for (const auto& c : cases) {
    dir_.write(c.name, "");
    fs_stat_record st;
    ASSERT_EQ(fs_stat(dir_.file(c.name).c_str(), &st), 0);
    EXPECT_EQ((st.mode & FS_MODE_EXEC) != 0, c.executable) << c.name;
    EXPECT_EQ((st.mode & 0x8) != 0, c.executable) << c.name << ": copied to the group bits";
  }
  // For a directory the execute bit 0x40 is added to 0x180 whatever the name is, which gives
  // 0x1C0.
  EXPECT_EQ(fs_mode_from_attributes(0x180, FS_ATTR_DIRECTORY, u"x.txt"), FS_MODE_DIRECTORY | 0x1C0);
  // The type and execute bits of the given mode don't survive: of 0x4140 only the read bit 0x100
  // is kept, because the attributes say regular file and ".txt" isn't executable. In the next line
  // ".BAT" adds 0x40 to 0x100, and the dot in the folder's name has no influence.
  EXPECT_EQ(fs_mode_from_attributes(0x4140, FS_ATTR_NORMAL, u"x.txt"), FS_MODE_REGULAR | 0x100);
  EXPECT_EQ(fs_mode_from_attributes(0x100, FS_ATTR_NORMAL, u"dir.d\\run.BAT"), FS_MODE_REGULAR | 0x140);
}

TEST_F(FileLayer, LinksInStatAndLstat) {
  dir_.write("target.bin", "0123456789");
  ::mkdir(dir_.file("folder").c_str(), 0755);
  // The link has an executable extension and its target doesn't, so the execute bit shows which of
  // the two names was used.
  ASSERT_EQ(::symlink("target.bin", dir_.file("link.exe").c_str()), 0);
  ASSERT_EQ(::symlink("folder", dir_.file("dirlink").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", dir_.file("broken").c_str()), 0);

  fs_stat_record st;
  ASSERT_EQ(fs_lstat(dir_.file("link.exe").c_str(), &st), 0);
  EXPECT_EQ(st.mode & FS_MODE_TYPE, FS_MODE_SYMLINK);
  EXPECT_EQ(st.mode & FS_MODE_EXEC, 0);
  EXPECT_EQ(st.attributes, FS_ATTR_REPARSE_POINT);
  // The kernel would report the length of the link's text, 10 for "target.bin"; the record has 0
  // for a link.
  EXPECT_EQ(st.size, 0.0);
  ASSERT_EQ(fs_stat(dir_.file("link.exe").c_str(), &st), 0);
  EXPECT_EQ(st.mode & FS_MODE_TYPE, FS_MODE_REGULAR);
  EXPECT_EQ(st.mode & FS_MODE_EXEC, 0) << "named as the target is";
  EXPECT_EQ(st.size, 10.0);
  EXPECT_EQ(st.attributes, FS_ATTR_NORMAL);

  // The record describes the link, yet it also says whether the target is a directory, so the
  // target has to be looked at here too.
  ASSERT_EQ(fs_lstat(dir_.file("dirlink").c_str(), &st), 0);
  EXPECT_EQ(st.attributes, FS_ATTR_REPARSE_POINT | FS_ATTR_DIRECTORY);
  ASSERT_EQ(fs_stat(dir_.file("dirlink").c_str(), &st), 0);
  EXPECT_EQ(st.attributes, FS_ATTR_DIRECTORY);

  // For a broken link that look at the target fails, which must not fail fs_lstat itself; only the
  // directory bit is left out. fs_stat follows the link and reports 2.
  ASSERT_EQ(fs_lstat(dir_.file("broken").c_str(), &st), 0);
  EXPECT_EQ(st.attributes, FS_ATTR_REPARSE_POINT);
  EXPECT_EQ(fs_stat(dir_.file("broken").c_str(), &st), -1);
  EXPECT_EQ(last_error(), 2);
}

TEST_F(FileLayer, StatFailures) {
  fs_stat_record st;
  EXPECT_EQ(fs_stat(dir_.file("missing").c_str(), &st), -1);
  EXPECT_EQ(last_error(), 2);
  EXPECT_EQ(fs_stat(dir_.file("missing/below").c_str(), &st), -1);
  EXPECT_EQ(last_error(), 2);
  EXPECT_EQ(fs_stat("", &st), -1);
  EXPECT_EQ(last_error(), 22);
  EXPECT_EQ(fs_stat(dir_.path().c_str(), nullptr), -1);
  EXPECT_EQ(last_error(), 22);
  // The null path is tested on the wide variant, which takes UTF-16 paths and has to check its own
  // argument.
  EXPECT_EQ(fs_lstat_w(nullptr, &st), -1);
  EXPECT_EQ(last_error(), 22);
}

TEST_F(FileLayer, TimesBefore1970ReadAsZeroAndSetTimesKeepsCreation) {
  const std::string path = dir_.write("old", "");
  fs_stat_record before;
  ASSERT_EQ(fs_stat(path.c_str(), &before), 0);
  // The access time comes first and the modification time second; the different values would
  // reveal an exchange of the two.
  ASSERT_EQ(fs_set_times(path.c_str(), 1000000000, 1200000000), 0);
  fs_stat_record st;
  ASSERT_EQ(fs_stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.access_time, 1000000000);
  EXPECT_EQ(st.modification_time, 1200000000);
  struct statx sx;
  // Creation times are compared only where the file system really stores a birth time. Elsewhere
  // there is none that could be kept.
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
    EXPECT_EQ(st.creation_time, before.creation_time);
  }
  // Negative seconds are accepted when setting, since the files can hold times before 1970, but
  // the record reports them as 0.
  ASSERT_EQ(fs_set_times(path.c_str(), -100, -5), 0);
  ASSERT_EQ(fs_stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.access_time, 0);
  EXPECT_EQ(st.modification_time, 0);
  EXPECT_EQ(fs_set_times(dir_.file("missing").c_str(), 1, 1), -1);
  EXPECT_EQ(last_error(), 2);
}

// ---- buffered streams ------------------------------------------------------------------------------

TEST_F(FileLayer, FopenModes) {
  EXPECT_EQ(fs_fopen(dir_.file("missing").c_str(), "r"), nullptr);
  EXPECT_EQ(last_error(), 2);

  std::FILE* f = fs_fopen(dir_.file("text").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("one\n", f);
  std::fclose(f);
  // "t" is accepted next to the append mode and changes nothing in what is written: the line ends
  // stay single characters.
  f = fs_fopen(dir_.file("text").c_str(), "at");
  ASSERT_NE(f, nullptr);
  std::fputs("two\n", f);
  std::fclose(f);
  EXPECT_EQ(dir_.read("text"), "one\ntwo\n");

  f = fs_fopen(dir_.file("text").c_str(), "rb+");
  ASSERT_NE(f, nullptr);
  std::fputs("ONE", f);
  // The C standard requires a seek between writing and reading on the same stream. The three new
  // letters replace "one" and keep its line end, because "rb+" opens without truncating.
  std::fseek(f, 0, SEEK_SET);
  char line[16] = {};
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "ONE\n");
  std::fclose(f);

  f = fs_fopen(dir_.file("text").c_str(), "w+b");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_EQ(dir_.read("text"), "");

  // These fail for different reasons: an unknown first letter, an unknown later one, an empty
  // mode, and an unknown letter after otherwise known ones. The file exists, so 22 can only come
  // from the mode.
  for (const char* bad : {"x", "rz", "", "r++q", "wbtq"}) {
    EXPECT_EQ(fs_fopen(dir_.file("text").c_str(), bad), nullptr) << bad;
    EXPECT_EQ(last_error(), 22) << bad;
  }
  // Marks the limit of the mode's length: "r" with 31 letters makes 32 characters and is refused,
  // while 31 characters in the next case are accepted.
  EXPECT_EQ(fs_fopen(dir_.file("text").c_str(), ("r" + std::string(31, 'b')).c_str()), nullptr);
  EXPECT_EQ(last_error(), 22);
  EXPECT_NE(f = fs_fopen(dir_.file("text").c_str(), ("r" + std::string(30, 'b')).c_str()), nullptr);
  if (f) std::fclose(f);
}

// ---- rename, unlink, rmdir, mkdir ------------------------------------------------------------------

TEST_F(FileLayer, RenameReplacesAReadOnlyTargetAtomically) {
  dir_.write("new", "fresh");
  dir_.write("target", "stale");
  ::chmod(dir_.file("target").c_str(), 0444);
  // On Linux the right to replace a file comes from its folder, so the target's read-only mode
  // need not be cleared first.
  ASSERT_EQ(fs_rename(dir_.file("new").c_str(), dir_.file("target").c_str()), 0);
  EXPECT_EQ(dir_.read("target"), "fresh");
  EXPECT_FALSE(exists(dir_.file("new")));
}

TEST_F(FileLayer, FailedRenameLeavesTheTargetAsItWas) {
  dir_.write("target", "keep");
  ::chmod(dir_.file("target").c_str(), 0444);
  // An implementation that cleared the read-only mode before renaming would leave the target
  // writable after this failure, so the attribute is checked as well as the content.
  EXPECT_EQ(fs_rename(dir_.file("missing").c_str(), dir_.file("target").c_str()), -1);
  EXPECT_EQ(last_error(), 2);
  EXPECT_EQ(dir_.read("target"), "keep");
  fs_stat_record st;
  ASSERT_EQ(fs_stat(dir_.file("target").c_str(), &st), 0);
  EXPECT_EQ(st.attributes, FS_ATTR_READONLY);
}

TEST_F(FileLayer, RenameNeverReplacesADirectory) {
  ::mkdir(dir_.file("a").c_str(), 0755);
  ::mkdir(dir_.file("b").c_str(), 0755);
  dir_.write("file", "x");
  // rename(2) would let a directory replace an empty directory, so the layer has to refuse this
  // itself. For a file over a directory the kernel's EISDIR would translate to 13, yet 17 is
  // expected here as well.
  EXPECT_EQ(fs_rename(dir_.file("a").c_str(), dir_.file("b").c_str()), -1);
  EXPECT_EQ(last_error(), 17);
  EXPECT_EQ(fs_rename(dir_.file("file").c_str(), dir_.file("b").c_str()), -1);
  EXPECT_EQ(last_error(), 17);
  EXPECT_TRUE(exists(dir_.file("a")));
  EXPECT_TRUE(exists(dir_.file("file")));
  EXPECT_EQ(fs_rename(dir_.file("a").c_str(), dir_.file("c").c_str()), 0);
  EXPECT_TRUE(exists(dir_.file("c")));
}

TEST_F(FileLayer, UnlinkRemovesFilesAndLinksOnly) {
  dir_.write("ro", "x");
  ::chmod(dir_.file("ro").c_str(), 0444);
  EXPECT_EQ(fs_unlink(dir_.file("ro").c_str()), 0);
  EXPECT_FALSE(exists(dir_.file("ro")));
  EXPECT_EQ(fs_unlink(dir_.file("ro").c_str()), -1);
  EXPECT_EQ(last_error(), 2);

  ::mkdir(dir_.file("folder").c_str(), 0755);
  ASSERT_EQ(::symlink("folder", dir_.file("dirlink").c_str()), 0);
  // The link itself is removed, although it leads to a directory; the folder behind it stays.
  EXPECT_EQ(fs_unlink(dir_.file("dirlink").c_str()), 0);
  EXPECT_FALSE(exists(dir_.file("dirlink")));
  EXPECT_TRUE(exists(dir_.file("folder")));
}

TEST_F(FileLayer, FailedUnlinkKeepsTheAttributes) {
  const std::string folder = dir_.file("folder");
  ::mkdir(folder.c_str(), 0755);
  const bool xattrs = xattrs_supported(dir_);
  // Read-only is the one attribute that can be kept without extended attributes, so the test asks
  // for no more than the file system can store.
  const uint32_t wanted = xattrs ? (FS_ATTR_READONLY | FS_ATTR_HIDDEN | FS_ATTR_SYSTEM) : FS_ATTR_READONLY;
  ASSERT_EQ(fs_set_attributes(folder.c_str(), wanted), 0);
  struct stat before;
  ASSERT_EQ(::stat(folder.c_str(), &before), 0);
  EXPECT_EQ(fs_unlink(folder.c_str()), -1);
  EXPECT_EQ(last_error(), 13);
  fs_stat_record st;
  ASSERT_EQ(fs_stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.attributes, FS_ATTR_DIRECTORY | wanted);
  struct stat after;
  ASSERT_EQ(::stat(folder.c_str(), &after), 0);
  // The change time moves with every change to the mode or the extended attributes. Equal values
  // show that the attributes weren't cleared for the attempt and then restored, which comparing
  // the attributes alone wouldn't reveal.
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec) << "nothing was written to the folder";
  ::chmod(folder.c_str(), 0755);
}

TEST_F(FileLayer, RmdirAndMkdir) {
  const std::string folder = dir_.file("d");
  EXPECT_EQ(fs_mkdir(folder.c_str(), 0700), 0);
  EXPECT_EQ(fs_mkdir(folder.c_str(), 0700), -1);
  EXPECT_EQ(last_error(), 17);
  EXPECT_EQ(fs_mkdir(dir_.file("x/y").c_str(), 0700), -1);
  EXPECT_EQ(last_error(), 2);
  dir_.write("d/inner", "");
  // The wide function takes UTF-16. Copying character by character is enough for a folder path in
  // plain ASCII.
  std::u16string wide;
  for (char c : folder) wide += static_cast<char16_t>(c);
  EXPECT_EQ(fs_rmdir_w(wide.c_str()), -1);
  EXPECT_EQ(last_error(), 41);
  ::unlink(dir_.file("d/inner").c_str());
  ASSERT_EQ(::symlink("d", dir_.file("link").c_str()), 0);
  // The folder's path ends in "d"; dropping that letter and adding "link" gives the link's path.
  // rmdir(2) fails on a link, so the layer has to remove the link by other means.
  EXPECT_EQ(fs_rmdir_w((wide.substr(0, wide.size() - 1) + u"link").c_str()), 0);
  EXPECT_TRUE(exists(folder)) << "removing a link to a directory keeps the directory";
  EXPECT_EQ(fs_rmdir_w(wide.c_str()), 0);
  EXPECT_FALSE(exists(folder));
}

// ---- access ----------------------------------------------------------------------------------------

TEST_F(FileLayer, AccessOfAReadOnlyFileForWritingChangesNothing) {
  const std::string path = dir_.write("ro", "x");
  ::chmod(path.c_str(), 0444);
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // A read-only file of the caller's own passes the test for writing, although opening it for
  // writing gives 13. For someone else's file the same test fails, as a later test shows.
  EXPECT_EQ(fs_access(path.c_str(), 1), 0);
  EXPECT_EQ(fs_access(path.c_str(), 2), 0);
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  // As with the failed unlink, an unchanged change time shows that the mode was not switched back
  // and forth during the test.
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec) << "the attributes were not touched";

  EXPECT_EQ(fs_access(dir_.file("missing").c_str(), 0), -1);
  EXPECT_EQ(last_error(), 2);
  EXPECT_EQ(fs_access(dir_.path().c_str(), 2), 0);
}

TEST_F(FileLayer, AccessSeesOpensInThisProcessAndTheirDenyBits) {
  const std::string path = dir_.write("f", "x");
  const int32_t reader = fs_open(path.c_str(), FS_O_RDONLY);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(fs_access(path.c_str(), 1), 0);
  // The mode may carry deny bits, which are checked against existing opens as a real open would do
  // it. The reader denies nothing, so plain writing passes, but denying read conflicts with it.
  EXPECT_EQ(fs_access(path.c_str(), 1 | FS_O_DENY_READ), 1) << "denying read to a file being read";
  EXPECT_EQ(fs_close(reader), 0);
  const int32_t exclusive = fs_open(path.c_str(), FS_O_RDONLY | FS_O_DENY_WRITE);
  ASSERT_GE(exclusive, 0);
  // The open denies writing only, so mode 0 passes and mode 1 is busy.
  EXPECT_EQ(fs_access(path.c_str(), 0), 0);
  EXPECT_EQ(fs_access(path.c_str(), 1), 1);
  EXPECT_EQ(fs_close(exclusive), 0);
}

TEST_F(FileLayer, AccessForSomeoneElsesReadOnlyFileIsDenied) {
  const std::string path = dir_.write("theirs", "x");
  ::chmod(path.c_str(), 0444);
  ::chmod(dir_.path().c_str(), 0755);
  // The steps return numbers of their own instead of using test macros, so that the result tells
  // which one failed: 10 for reading, 11 for writing that was not denied, 12 for a wrong error
  // number.
  const int result = runUnprivileged([&] {
    if (fs_access(path.c_str(), 0) != 0) return 10;
    if (fs_access(path.c_str(), 1) != -1) return 11;
    if (last_error() != 13) return 12;
    return 0;
  });
  if (result == kCannotDropPrivileges) GTEST_SKIP() << "cannot drop privileges";
  EXPECT_EQ(result, 0);
}

// ---- attributes ------------------------------------------------------------------------------------

TEST_F(FileLayer, SetAttributesChangesOnlyTheSettableBits) {
  const std::string path = dir_.write("f", "x");
  fs_stat_record st;
  ASSERT_EQ(fs_set_attributes(path.c_str(), FS_ATTR_READONLY | FS_ATTR_DIRECTORY), 0);
  ASSERT_EQ(fs_stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.attributes, FS_ATTR_READONLY) << "the directory bit is not settable";
  // The attribute is more than a stored flag: it makes an open for writing fail.
  EXPECT_EQ(fs_open(path.c_str(), FS_O_WRONLY), -1);
  ASSERT_EQ(fs_set_attributes(path.c_str(), FS_ATTR_NORMAL), 0);
  ASSERT_EQ(fs_stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.attributes, FS_ATTR_NORMAL);
  EXPECT_EQ(fs_set_attributes(dir_.file("missing").c_str(), FS_ATTR_HIDDEN), -1);
  EXPECT_EQ(last_error(), 2);

  // The skip comes only here because the read-only part above works with the file's mode and needs
  // no extended attributes.
  if (!xattrs_supported(dir_)) GTEST_SKIP() << "no user extended attributes here";
  ASSERT_EQ(fs_set_attributes(path.c_str(), FS_ATTR_HIDDEN | FS_ATTR_ARCHIVE | FS_ATTR_READONLY), 0);
  ASSERT_EQ(fs_stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.attributes, FS_ATTR_HIDDEN | FS_ATTR_ARCHIVE | FS_ATTR_READONLY);
  ASSERT_EQ(fs_set_attributes(path.c_str(), FS_ATTR_SYSTEM), 0);
  ASSERT_EQ(fs_stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.attributes, FS_ATTR_SYSTEM) << "the given value replaces the settable bits";
  ASSERT_EQ(fs_set_attributes(path.c_str(), 0x80), 0);
  ASSERT_EQ(fs_stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.attributes, FS_ATTR_NORMAL);
  char value[16];
  // Once no stored attribute is left, the extended attribute has to be removed, not kept with an
  // empty value.
  EXPECT_LT(::getxattr(path.c_str(), FS_ATTR_XATTR, value, sizeof value), 0) << "no attribute left behind";
}

// ---- errors ----------------------------------------------------------------------------------------

TEST(FileLayerErrors, WindowsCodesTable) {
  // The pairs include the edges of ranges: 188 and 202 both give 8 while 203 doesn't, and 36 gives
  // 13 while 37 doesn't. A code without a counterpart is returned with 100000 added, so 203
  // becomes 100203 and 0 becomes 100000, which keeps it apart from the runtime numbers.
  const std::pair<int32_t, int32_t> cases[] = {
      {32, 170}, {33, 170}, {190, 8},   {188, 8},   {202, 8}, {203, 100203}, {25, 13},   {19, 13},  {36, 13},
      {37, 100037}, {1300, 1}, {6, 9},  {4000, 104000}, {2, 2}, {3, 2},      {5, 13},    {80, 17},  {183, 17},
      {145, 41},  {112, 28}, {120, 40}, {87, 22},   {4, 24},  {0, 100000},   {1816, 12}, {206, 2},  {167, 170},
  };
  for (const auto& c : cases) EXPECT_EQ(err_from_windows(c.first), c.second) << c.first;
}

TEST(FileLayerErrors, ErrnoBecomesTheDesignedNumbers) {
  // The results are not Linux errno values, even where some agree. ENOTEMPTY is 39 on Linux and
  // becomes 41, ENOSYS is 38 and becomes 40, and several causes share one number. Callers have to
  // compare with these numbers, not with the errno constants.
  const std::pair<int, int32_t> cases[] = {
      {ENOENT, 2},  {ENOTDIR, 2}, {EACCES, 13}, {EPERM, 13},   {EISDIR, 13},   {EROFS, 13},
      {EEXIST, 17}, {EXDEV, 18},  {EINVAL, 22}, {EMFILE, 24},  {ENFILE, 24},   {ENOSPC, 28},
      {EBADF, 9},   {ENOMEM, 12}, {ENOTEMPTY, 41}, {EBUSY, 170}, {ETXTBSY, 170}, {ENOSYS, 40},
      {ENAMETOOLONG, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(fs_error_from_errno(c.first), c.second) << c.first;
  // fs_fail records the number and returns -1, so a function can fail with a single return
  // statement.
  EXPECT_EQ(fs_fail(41), -1);
  EXPECT_EQ(last_error(), 41);
}

// ---- the file-operations table and the stream modes ------------------------------------------------

TEST_F(FileLayer, DefaultTableUsesTheLayer) {
  // Only the address matters: it is the context the table must store and pass on to each of its
  // functions.
  int owner = 0;
  tecl_file_ops ops;
  session_default_file_ops(&ops, &owner);
  EXPECT_EQ(ops.context, &owner);
  const std::string path = dir_.file("through-table");
  const int32_t fd = ops.open(ops.context, path.c_str(), FS_O_RDWR | FS_O_CREAT | FS_O_BINARY, 0444);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ops.write(ops.context, fd, "hello world", 11), 11);
  EXPECT_EQ(ops.truncate(ops.context, fd, 5), 0);
  // After the truncation the content is "hello". From position 1 only 4 bytes are left, so the
  // read returns 4 and not the 8 asked for.
  EXPECT_EQ(ops.seek(ops.context, fd, 1, nullptr), 1.0);
  char buffer[8];
  EXPECT_EQ(ops.read(ops.context, fd, buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), "ello");
  EXPECT_EQ(ops.close(ops.context, fd), 0);
  fs_stat_record st;
  ASSERT_EQ(ops.stat(ops.context, path.c_str(), &st), 0);
  EXPECT_EQ(st.size, 5.0);
  EXPECT_EQ(st.attributes, FS_ATTR_READONLY) << "the mode reached the open";
  // The mode argument may be left out when the flags create nothing.
  const int32_t plain = ops.open(ops.context, path.c_str(), FS_O_RDONLY);
  ASSERT_GE(plain, 0);
  EXPECT_EQ(ops.close(ops.context, plain), 0);
}

TEST(FileLayerStreamModes, PrivilegesCannotBeEnabled) {
  // This function returns 1 for success and 0 for failure, unlike the others, which return 0 and
  // -1. Turning a privilege off or asking for none succeeds; only enabling one fails.
  EXPECT_EQ(fs_set_privileges(FS_PRIV_BACKUP, 0), 1);
  EXPECT_EQ(fs_set_privileges(0, 1), 1);
  EXPECT_EQ(fs_set_privileges(FS_PRIV_BACKUP | FS_PRIV_RESTORE, 1), 0);
  EXPECT_EQ(last_error(), 40);
  // The failure is recorded in both kinds, and they agree with the translation table, where the
  // Windows code 120 becomes 40.
  EXPECT_EQ(err_number(err_get_last(ERR_KIND_WINDOWS)), 120);
  EXPECT_EQ(fs_stream_mode_check(FS_O_RDONLY), 0);
  // The check returns the error number itself, or 0 for ordinary flags. Invalid combinations give
  // 22 before support is considered; only a valid stream mode gets as far as 40.
  EXPECT_EQ(fs_stream_mode_check(FS_O_READ_STREAM | FS_O_WRITE_STREAM), 22);
  EXPECT_EQ(fs_stream_mode_check(FS_O_RAW | FS_O_RAW_DIRECTORY), 22);
  EXPECT_EQ(fs_stream_mode_check(FS_O_WRONLY | FS_O_WRITE_STREAM), 40);
}

}  // namespace
