// Folder copies make durable what they wrote, and nothing else: every file and folder they made is
// flushed (fsync) and the file system as a whole never is (syncfs and sync wait for every other
// program's pending writes: a launch spent 1.8 s in one). The flushes are seen through this test
// program's own fsync, syncfs and sync, which count what they are given and pass it on.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "common/FileStatWin.h"
#include "platform/FileCopy.h"
#include "tests/support/TempFolder.h"

namespace {

using Identity = std::pair<dev_t, ino_t>;

std::atomic<bool> recording{false};
std::atomic<int> wholeFileSystemFlushes{0};
std::mutex flushedMutex;
std::set<Identity> flushed;

Identity identityOf(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return {0, 0};
  return {status.st_dev, status.st_ino};
}

void noteFlushed(int fd) {
  struct stat status {};
  if (!recording || ::fstat(fd, &status) != 0) return;
  std::lock_guard<std::mutex> lock(flushedMutex);
  flushed.insert({status.st_dev, status.st_ino});
}

template <typename Function> Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
  noteFlushed(fd);
  static const auto real = next<int (*)(int)>("fsync");
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  noteFlushed(fd);
  static const auto real = next<int (*)(int)>("fdatasync");
  return real(fd);
}

extern "C" int syncfs(int fd) {
  if (recording) ++wholeFileSystemFlushes;
  static const auto real = next<int (*)(int)>("syncfs");
  return real(fd);
}

extern "C" void sync() {
  if (recording) ++wholeFileSystemFlushes;
  static const auto real = next<void (*)()>("sync");
  real();
}

namespace {

namespace stdfs = std::filesystem;

class FolderCopyDurability : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(flushedMutex);
      flushed.clear();
    }
    wholeFileSystemFlushes = 0;
    for (const char* name : {"tree/a.txt", "tree/sub/b.txt", "tree/sub/deeper/c.txt"}) {
      stdfs::create_directories(stdfs::path(temp.file(name)).parent_path());
      temp.write(name, std::string("content of ") + name);
    }
    recording = true;
  }
  void TearDown() override { recording = false; }

  // The entries of `root` (itself included) that no fsync was given.
  std::set<std::string> notFlushed(const std::string& root) {
    std::set<std::string> missing;
    std::lock_guard<std::mutex> lock(flushedMutex);
    if (!flushed.count(identityOf(root))) missing.insert(".");
    for (const auto& entry : stdfs::recursive_directory_iterator(root))
      if (!flushed.count(identityOf(entry.path().string())))
        missing.insert(stdfs::relative(entry.path(), root).string());
    return missing;
  }
  bool wasFlushed(const std::string& path) {
    std::lock_guard<std::mutex> lock(flushedMutex);
    return flushed.count(identityOf(path)) != 0;
  }

  TempFolder temp;
};

TEST_F(FolderCopyDurability, ACopyFlushesEachFileAndFolderItMadeAndNeverTheWholeFileSystem) {
  struct Case {
    const char* name;
    bool replacing;
    bool destinationThere;  // with an older copy of the tree in it
  };
  for (const Case& c : {Case{"copyFolder", false, false}, Case{"copyFolderReplacing", true, false},
                        Case{"copyFolderReplacing over a copy", true, true}}) {
    SCOPED_TRACE(c.name);
    const std::string destination = temp.file(std::string("copies/") + c.name);
    if (c.destinationThere) {
      stdfs::create_directories(destination + "/sub");
      temp.write(std::string("copies/") + c.name + "/sub/b.txt", "older");
    }
    {
      std::lock_guard<std::mutex> lock(flushedMutex);
      flushed.clear();
    }
    wholeFileSystemFlushes = 0;
    fileops::FileStatWin tree{fileops::FilePath(temp.file("tree"))};
    ASSERT_TRUE(c.replacing ? tree.copyFolderReplacing(fileops::FilePath(destination))
                            : tree.copyFolder(fileops::FilePath(destination)));
    EXPECT_EQ(temp.read(std::string("copies/") + c.name + "/sub/b.txt"), "content of tree/sub/b.txt");
    EXPECT_EQ(wholeFileSystemFlushes.load(), 0);
    EXPECT_EQ(notFlushed(destination), std::set<std::string>{});
    EXPECT_TRUE(wasFlushed(temp.file("copies"))) << "the folder that holds the copy's name";
    EXPECT_FALSE(wasFlushed(temp.file("tree/a.txt"))) << "only what the copy wrote";
  }
}

// A file replaced by a copy (the install helper's rollback, a moved exclusion list) is on disk before
// its new name is: the copy that the rename puts in place was flushed.
TEST_F(FolderCopyDurability, AReplacingCopyIsFlushedBeforeItIsRenamedIntoPlace) {
  const std::string target = temp.write("target.txt", "old");
  ASSERT_EQ(platform::replaceWithCopy(temp.file("tree/a.txt"), target), 0);
  EXPECT_EQ(temp.read("target.txt"), "content of tree/a.txt");
  EXPECT_TRUE(wasFlushed(target));
  EXPECT_TRUE(wasFlushed(temp.path())) << "the folder of the new name";
  EXPECT_EQ(wholeFileSystemFlushes.load(), 0);
}

}  // namespace
