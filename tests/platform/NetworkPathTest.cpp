#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/NetworkPath.h"
#include "tests/support/TempFolder.h"

namespace {

constexpr std::uint32_t kNfs = 0x6969, kCifs = 0xFF534D42, kSmb2 = 0xFE534D42, kFuse = 0x65735546;
constexpr std::uint32_t kExt4 = 0xEF53, kTmpfs = 0x01021994, kOverlay = 0x794C7630;

// A probe that answers from a table of paths and records what it was asked.
struct TableProbe {
  std::map<std::string, std::uint32_t> answers;
  std::vector<std::string> asked;
  platform::FileSystemTypeProbe function() {
    return [this](const std::string& path) -> std::optional<std::uint32_t> {
      asked.push_back(path);
      const auto found = answers.find(path);
      if (found == answers.end()) return std::nullopt;
      return found->second;
    };
  }
};

TEST(NetworkPathTest, UncTextsAndFileSystemTypes) {
  struct Case {
    std::string text;
    std::map<std::string, std::uint32_t> answers;
    bool network;
    std::vector<std::string> asked;  // what the file system was asked, in order
  };
  const Case cases[] = {
      // UNC texts need no answer of the file system.
      {"//srv/share/x", {}, true, {}},
      {"\\\\srv\\share\\x", {}, true, {}},
      {"\\\\srv/share", {}, true, {}},
      // Not UNC: no host, no share, or a third separator; then the file system decides.
      {"//srv", {}, false, {"//srv", "/"}},
      {"//srv/", {{"//srv/", kExt4}}, false, {"//srv/"}},
      {"///srv/share", {{"///srv/share", kExt4}}, false, {"///srv/share"}},
      // Each network type, and local ones.
      {"/mnt/nfs/up", {{"/mnt/nfs/up", kNfs}}, true, {"/mnt/nfs/up"}},
      {"/mnt/cifs/up", {{"/mnt/cifs/up", kCifs}}, true, {"/mnt/cifs/up"}},
      {"/mnt/smb/up", {{"/mnt/smb/up", kSmb2}}, true, {"/mnt/smb/up"}},
      {"/mnt/sshfs/up", {{"/mnt/sshfs/up", kFuse}}, true, {"/mnt/sshfs/up"}},
      {"/dev/shm/up", {{"/dev/shm/up", kTmpfs}}, false, {"/dev/shm/up"}},
      {"/home/u/up", {{"/home/u/up", kOverlay}}, false, {"/home/u/up"}},
      // A folder not there yet: its nearest parent that answers.
      {"/mnt/nfs/new/deeper/", {{"/mnt/nfs", kNfs}}, true, {"/mnt/nfs/new/deeper/", "/mnt/nfs/new", "/mnt/nfs"}},
      {"/data//new", {{"/", kExt4}}, false, {"/data//new", "/data", "/"}},
      {"relative/up", {{".", kNfs}}, true, {"relative/up", "relative", "."}},
      // Nothing answers at all: local.
      {"/gone/away", {}, false, {"/gone/away", "/gone", "/"}},
      {"", {}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    TableProbe probe{c.answers, {}};
    EXPECT_EQ(platform::isNetworkPath(c.text, probe.function()), c.network);
    EXPECT_EQ(probe.asked, c.asked);
  }
}

TEST(NetworkPathTest, RealFileSystemsOfThisMachineAreLocal) {
  TempFolder folder;
  EXPECT_TRUE(platform::fileSystemTypeOf(folder.path()).has_value());
  EXPECT_FALSE(platform::fileSystemTypeOf(folder.path() + "/missing").has_value());
  EXPECT_FALSE(platform::isNetworkPath(folder.path()));
  EXPECT_FALSE(platform::isNetworkPath(folder.path() + "/not/made/yet"));
  EXPECT_EQ(platform::fileSystemTypeOf("/proc"), std::optional<std::uint32_t>(0x9fa0));
}

}  // namespace
