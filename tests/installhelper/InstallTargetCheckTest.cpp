// The checks of an installation's folder: the free space of its file system decides first (unknown
// space decides nothing), then the write probe, which makes a missing folder and leaves no file.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "installhelper/InstallTargetCheck.h"
#include "platform/Utf16Codec.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Unprivileged.h"

namespace {

namespace fs = std::filesystem;

// The names of the entries created and deleted in `folder` while `body` ran, as "+name" and "-name".
std::vector<std::string> entriesTouched(const std::string& folder, const std::function<void()>& body) {
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch < 0 || ::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_DELETE) < 0)
    throw std::runtime_error("cannot watch " + folder);
  body();
  std::vector<std::string> touched;
  alignas(inotify_event) char buffer[4096];
  for (ssize_t length; (length = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      touched.push_back(std::string(event->mask & IN_CREATE ? "+" : "-") + event->name);
      at += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watch);
  return touched;
}

TEST(InstallTargetCheck, FreeSpaceDecidesFirstThenTheWriteProbe) {
  constexpr std::uint64_t limit = kMinimumFreeBytes;
  struct Case {
    const char* what;
    std::uint64_t free;
    int readFailure;
    bool folderThere;
    bool ok;
    const char* message;
    bool folderMade;
  };
  const Case cases[] = {
      {"one byte more than 50 MiB", limit + 1, 0, true, true, "", true},
      {"a missing folder is made", 1ull << 40, 0, false, true, "", true},
      {"exactly 50 MiB", limit, 0, true, false, kNotEnoughSpaceText, true},
      {"nothing free, nothing made", 0, 0, false, false, kNotEnoughSpaceText, false},
      {"space unknown: the probe decides", 0, EIO, false, true, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder root;
    const std::string folder = root.file("Tessarin");
    if (c.folderThere) fs::create_directory(folder);
    std::vector<std::string> asked;
    const FreeSpaceReader reader = [&](const std::string& path, std::uint64_t& bytes) {
      asked.push_back(path);
      if (c.readFailure == 0) bytes = c.free;
      return c.readFailure;
    };
    const InstallTargetCheck check = checkInstallTarget(platform::utf8ToUtf16(folder), reader);
    EXPECT_EQ(check.ok, c.ok);
    EXPECT_EQ(check.message, c.message);
    EXPECT_EQ(asked, std::vector<std::string>{folder}) << "the folder's own file system, not its root";
    EXPECT_EQ(fs::is_directory(folder), c.folderMade);
    if (c.folderMade) {
      EXPECT_TRUE(fs::is_empty(folder)) << "the probe is gone";
    }
  }

  // A reader that throws: the caller decides what that means.
  TempFolder root;
  EXPECT_THROW(checkInstallTarget(platform::utf8ToUtf16(root.path()),
                                  [](const std::string&, std::uint64_t&) -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
}

TEST(InstallTargetCheck, TheProbeIsCreatedAndDeletedInTheFolder) {
  TempFolder root;
  // Left over from an earlier run that was cut short: written over and deleted as well.
  root.write(kWriteProbeName, "left over");
  const auto probe = [&] { EXPECT_TRUE(isDirWriteable(root.path())); };
  const std::vector<std::string> touched = entriesTouched(root.path(), probe);
  EXPECT_EQ(touched, std::vector<std::string>{std::string("-") + kWriteProbeName});
  EXPECT_FALSE(fs::exists(root.file(kWriteProbeName)));

  const std::vector<std::string> again = entriesTouched(root.path(), probe);
  EXPECT_EQ(again, (std::vector<std::string>{std::string("+") + kWriteProbeName, std::string("-") + kWriteProbeName}));

  // A file where the folder should be.
  EXPECT_FALSE(isDirWriteable(root.write("file", "x")));
}

// A user who may not write there (an unprivileged child when the tests run as root).
TEST(InstallTargetCheck, AFolderTheUserMayNotWriteFailsWithThePermissionText) {
  TempFolder root;
  ::chmod(root.path().c_str(), 0755);
  const std::string locked = root.file("locked");
  ASSERT_EQ(::mkdir(locked.c_str(), 0555), 0);
  ASSERT_EQ(::mkdir((locked + "/Tessarin").c_str(), 0555), 0);
  const int result = runUnprivileged([&] {
    const FreeSpaceReader plenty = [](const std::string&, std::uint64_t& bytes) {
      bytes = 1ull << 40;
      return 0;
    };
    const InstallTargetCheck missing = checkInstallTarget(platform::utf8ToUtf16(locked + "/Tessarin/new"), plenty);
    const InstallTargetCheck existing = checkInstallTarget(platform::utf8ToUtf16(locked + "/Tessarin"), plenty);
    for (const InstallTargetCheck* check : {&missing, &existing})
      if (check->ok || check->message != kNoPermissionText) return 1;
    return 0;
  });
  if (result == kCannotDropPrivileges) GTEST_SKIP() << "cannot run as an unprivileged user here";
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(fs::exists(locked + "/Tessarin/new"));
}

}  // namespace
