// The checked copy of a program: made only in a folder of its own, its bytes held in a sealed memory
// file that the checks read and the start runs, so that whatever is renamed over the source or over
// the copy's path, or written into the copy through any path or descriptor, never runs.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/VerifiedProgramCopy.h"
#include "tests/support/FileText.h"
#include "tests/support/PollUntil.h"
#include "tests/support/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using platform::VerifiedProgramCopy;

mode_t modeOf(const std::string& path) {
  struct stat status {};
  ::lstat(path.c_str(), &status);
  return status.st_mode & 07777;
}

// A script that writes `text` into `marker`.
std::string script(const std::string& marker, const std::string& text) {
  return "#!/bin/sh\nprintf '%s' '" + text + "' > '" + marker + "'\n";
}

std::string readAll(const VerifiedProgramCopy& copy) {
  std::string bytes;
  EXPECT_EQ(copy.read([&](const unsigned char* block, std::size_t size) {
    bytes.append(reinterpret_cast<const char*>(block), size);
    return true;
  }),
            0);
  return bytes;
}

}  // namespace

TEST(VerifiedProgramCopy, TheCopyIsPrivateAndReadsBackItsBytes) {
  TempFolder root;
  const std::string bytes = script(root.file("marker"), "checked") + std::string(200000, '#') + "\n";
  root.write("source", bytes);
  VerifiedProgramCopy copy;
  ASSERT_EQ(copy.make(root.file("source"), root.file("private"), "installer.exe"), 0);
  EXPECT_EQ(copy.path(), root.file("private") + "/installer.exe");
  EXPECT_EQ(modeOf(root.file("private")), 0700u);
  EXPECT_EQ(modeOf(copy.path()), 0700u);
  EXPECT_EQ(readAll(copy), bytes);
  // What the checks read is the descriptor's file, not whatever the path names later.
  root.write("other", "other bytes");
  ASSERT_EQ(::rename(root.file("other").c_str(), copy.path().c_str()), 0);
  EXPECT_EQ(readAll(copy), bytes);
  copy.removeFolder();
  EXPECT_FALSE(fs::exists(root.file("private")));
}

// Anything already at the folder's path, a source that is no regular file, or a name that is no file
// name refuses the copy; nothing is read or written through a link.
TEST(VerifiedProgramCopy, AnythingInTheWayRefusesTheCopy) {
  struct Case {
    const char* what;
    std::function<void(TempFolder&)> prepare;
    std::string source;  // a name in the test's folder
    std::string name;
    int error;
  };
  const Case cases[] = {
      {"a folder already there", [](TempFolder& root) { fs::create_directory(root.file("private")); }, "source",
       "installer.exe", EEXIST},
      {"a link to a folder there", [](TempFolder& root) {
         fs::create_directory(root.file("elsewhere"));
         ::chmod(root.file("elsewhere").c_str(), 0700);
         fs::create_directory_symlink(root.file("elsewhere"), root.file("private"));
       },
       "source", "installer.exe", EEXIST},
      {"a dangling link there", [](TempFolder& root) { fs::create_symlink(root.file("nowhere"), root.file("private")); },
       "source", "installer.exe", EEXIST},
      {"a source that is a folder", [](TempFolder& root) { fs::create_directory(root.file("folder")); }, "folder",
       "installer.exe", EINVAL},
      {"a source that is a FIFO", [](TempFolder& root) { ::mkfifo(root.file("fifo").c_str(), 0600); }, "fifo",
       "installer.exe", EINVAL},
      {"a missing source", [](TempFolder&) {}, "missing", "installer.exe", ENOENT},
      {"a name with a slash", [](TempFolder&) {}, "source", "../installer.exe", EINVAL},
      {"the name ..", [](TempFolder&) {}, "source", "..", EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder root;
    root.write("source", "#!/bin/sh\n");
    c.prepare(root);
    VerifiedProgramCopy copy;
    EXPECT_EQ(copy.make(root.file(c.source), root.file("private"), c.name), c.error);
    EXPECT_NE(copy.read([](const unsigned char*, std::size_t) { return true; }), 0);
    EXPECT_NE(copy.start({"installer"}), 0);
    EXPECT_FALSE(fs::exists(root.file("elsewhere/installer.exe")));
  }
}

// The started program is the file the checks read: a script renamed over the copy's path and over the
// source after the check does not run; a program that is no script runs from the descriptor as well.
TEST(VerifiedProgramCopy, TheStartRunsTheCheckedFileWhateverItsPathNamesNow) {
  struct Case {
    const char* what;
    bool script;
  };
  for (const Case c : {Case{"a script", true}, Case{"a compiled program", false}}) {
    SCOPED_TRACE(c.what);
    TempFolder root;
    const std::string marker = root.file("ran");
    std::vector<std::string> arguments;
    if (c.script) {
      root.write("source", script(marker, "checked"));
      arguments = {"installer"};
    } else {
      fs::copy_file("/bin/sh", root.file("source"));
      arguments = {"sh", "-c", "printf checked > '" + marker + "'"};
    }
    VerifiedProgramCopy copy;
    ASSERT_EQ(copy.make(root.file("source"), root.file("private"), "installer.exe"), 0);
    for (const std::string& target : {copy.path(), root.file("source")}) {
      root.write("swap", script(marker, "swapped"));
      ::chmod(root.file("swap").c_str(), 0755);
      ASSERT_EQ(::rename(root.file("swap").c_str(), target.c_str()), 0);
    }
    ASSERT_EQ(copy.start(arguments), 0);
    ASSERT_TRUE(pollUntil([&] { return test_files::read(marker).size() == 7; }));
    EXPECT_EQ(test_files::read(marker), "checked");
  }
}

namespace {

// The descriptors of this process whose file's name holds `name`, as "/proc/self/fd/N": what another
// process of the same user reaches through /proc/<pid>/fd.
std::vector<std::string> descriptorsNamed(const std::string& name) {
  std::vector<std::string> found;
  DIR* folder = ::opendir("/proc/self/fd");
  while (const dirent* entry = folder ? ::readdir(folder) : nullptr) {
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    char target[4096];
    const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
    if (length > 0 && std::string(target, static_cast<std::size_t>(length)).find(name) != std::string::npos)
      found.push_back(path);
  }
  if (folder) ::closedir(folder);
  return found;
}

// Tries to change the file at `path` (opened afresh for writing) in each way a writer may.
void rewriteInPlace(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t ignored = ::pwrite(fd, bytes.data(), bytes.size(), 0);
  (void)ignored;
  ignored = ::ftruncate(fd, static_cast<off_t>(bytes.size()));
  void* mapped = ::mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapped != MAP_FAILED) {
    std::copy(bytes.begin(), bytes.end(), static_cast<char*>(mapped));
    ::munmap(mapped, bytes.size());
  }
  ::close(fd);
}

}  // namespace

// A writer of the same user that rewrites the copy in place after the check, by the copy's path or
// through the copy's descriptor (as /proc offers it to this user's processes), by writing, truncating
// or mapping it, changes neither what the checks read nor what starts.
TEST(VerifiedProgramCopy, WritesIntoTheCopyAfterTheCheckChangeNothingThatRuns) {
  struct Case {
    const char* what;
    bool throughDescriptor;
  };
  for (const Case c : {Case{"by the copy's path", false}, Case{"through the copy's descriptor", true}}) {
    SCOPED_TRACE(c.what);
    TempFolder root;
    const std::string marker = root.file("ran");
    const std::string checked = script(marker, "checked") + "#\n";
    root.write("source", checked);
    VerifiedProgramCopy copy;
    ASSERT_EQ(copy.make(root.file("source"), root.file("private"), "installer-copy.exe"), 0);
    ASSERT_EQ(readAll(copy), checked);
    const std::string other = script(marker, "swapped") + "#\n";
    ASSERT_EQ(other.size(), checked.size());
    const std::vector<std::string> targets =
        c.throughDescriptor ? descriptorsNamed("installer-copy.exe") : std::vector<std::string>{copy.path()};
    ASSERT_FALSE(targets.empty());
    for (const std::string& target : targets) rewriteInPlace(target, other);
    if (!c.throughDescriptor) {
      EXPECT_EQ(test_files::read(copy.path()), other);  // the writer did reach the file on disk
    }
    EXPECT_EQ(readAll(copy), checked);
    ASSERT_EQ(copy.start({"installer"}), 0);
    ASSERT_TRUE(pollUntil([&] { return test_files::read(marker).size() == 7; }));
    EXPECT_EQ(test_files::read(marker), "checked");
  }
}
