// The first-time sync of a watched upload folder end to end below the portal: the folder's readiness
// checks list it (AppFileEventGenerator::awaitWholeFolder, on the real folder), and the transfer
// client's upload class (client::CustomCompareUpload, with the watched folder as its strip prefix, as
// the client's transfer manager sets it for a watched upload) sends that list through the transfer
// library and the real engine to the test transfer server, which stores what it receives.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "autodelivery/BroadcastSignalPool.h"
#include "autodelivery/WinAppFileEventGenerator.h"
#include "client/CustomCompareUpload.h"
#include "config/JsonConfig.h"
#include "modules/base/ServiceContainer.h"
#include "tests/autodelivery/RecordingTaskScheduler.h"
#include "tests/engine/transfer_server/TransferServer.h"
#include "tests/sdk_engine/EngineLibraryTest.h"
#include "tests/support/Collector.h"
#include "tests/support/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using PathList = AppFileEventGenerator::PathList;
const std::string P = "com.tessarin.interactivetransfer.engine.";

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A file's content as a short text: its size and a hash of its bytes.
std::string digest(const std::string& bytes) {
  return std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>()(bytes));
}

// Every entry below root: a file's digest, "folder" for a directory, "other" for anything else.
std::map<std::string, std::string> treeOf(const std::string& root) {
  std::map<std::string, std::string> tree;
  if (!fs::is_directory(root)) return tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    if (entry.is_symlink() || (!entry.is_directory() && !entry.is_regular_file()))
      tree[name] = "other";
    else
      tree[name] = entry.is_directory() ? "folder" : digest(read(entry.path().string()));
  }
  return tree;
}

// A socket file at `path` (bound, then closed: the name stays).
bool makeSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof address.sun_path) return false;
  path.copy(address.sun_path, path.size());
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

class WatchedSyncOnRealEngine : public EngineLibraryTest {
 protected:
  WatchedSyncOnRealEngine() {
    config.load();
    ServiceContainer::registerInstance<IJsonConfig>(&config);
  }
  ~WatchedSyncOnRealEngine() override { ServiceContainer::unregister<IJsonConfig>(); }

  // The sync's list, as the readiness checks broadcast it once the folder has settled.
  PathList syncList(const std::string& folder) {
    auto pool = std::make_shared<ts::ptl::BroadcastSignalPool>();
    Collector<PathList> lists;
    pool->connect(3, [&](const PathList& paths) { lists.add(paths); });
    RecordingTaskScheduler tasks;
    {
      WinAppFileEventGenerator checks(pool, tasks, fileops::FilePath(folder));
      checks.awaitWholeFolder(fileops::FilePath(folder));
      EXPECT_TRUE(tasks.runNext());
    }
    pool->remove(3);
    PathList all;
    for (const PathList& list : lists.values()) all.insert(all.end(), list.begin(), list.end());
    return all;
  }

  TempFolder configFolder;
  JsonConfig config{fileops::FilePath(configFolder.write("TessarinClient.json", "{}"))};
};

// A watched folder that holds every kind of entry: the regular files (one of 1 MiB), a nested folder
// and an empty folder arrive, each file stored once; a link to a file outside, a link to a folder
// outside, a dangling link, a FIFO, a socket and a device node (where this user may make one) are
// neither stored nor offered to the server, and the transfer completes with no file in error (so it
// is not handed back to be sent again).
TEST_F(WatchedSyncOnRealEngine, OnlyTheFolderRegularFilesAndFoldersAreStoredOnce) {
  TempFolder watched, outside, serverRoot;
  const std::string root = watched.path() + "/up";
  fs::create_directories(root + "/sub/empty");
  const std::string big(1 << 20, 'b');
  watched.write("up/report.bin", big);
  watched.write("up/sub/inner.txt", "inner");
  outside.write("secret.txt", "outside the folder");
  outside.write("dir/hidden.txt", "outside the folder too");
  struct Entry {
    const char* name;
    std::function<bool(const std::string&)> make;
  };
  const Entry leftOut[] = {
      {"file-link", [&](const std::string& p) { return ::symlink(outside.file("secret.txt").c_str(), p.c_str()) == 0; }},
      {"folder-link", [&](const std::string& p) { return ::symlink(outside.file("dir").c_str(), p.c_str()) == 0; }},
      {"dangling-link", [&](const std::string& p) { return ::symlink((root + "/none").c_str(), p.c_str()) == 0; }},
      {"pipe", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
      {"socket", makeSocket},
      {"sub/device", [](const std::string& p) { return ::mknod(p.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0; }},
  };
  std::size_t made = 0;
  for (const Entry& entry : leftOut) made += entry.make(root + "/" + entry.name) ? 1 : 0;
  ASSERT_GE(made, 5u);  // the device needs the right to make one

  const PathList list = syncList(root);
  std::vector<std::string> files;
  for (const auto& path : list) files.push_back(path.getUtf8String());

  TransferServerOptions options;
  options.root = serverRoot.path();
  TransferServer server(options);
  {
    client::CustomCompareUpload upload;
    upload.setUser("tester");
    upload.setPassword("secret");
    upload.setCaCertificate(server.caCertificatePem());
    upload.setProperty(P + "url_list", "cvtcp://localhost:" + std::to_string(server.port()));
    upload.setProperty(P + "destination_dir", "/in");
    upload.setMaxRestarts(0);
    upload.setStripTargetPrefix(root);
    upload.setFiles(files);
    ASSERT_EQ(upload.start(), 0);
    upload.waitForCompletion();
    EXPECT_EQ(upload.getState(), Plx::COMPLETED);
    EXPECT_EQ(upload.getStatistics().filesInError, 0u);
  }
  const std::map<std::string, std::string> expected = {
      {"report.bin", digest(big)}, {"sub", "folder"}, {"sub/empty", "folder"}, {"sub/inner.txt", digest("inner")}};
  EXPECT_EQ(treeOf(serverRoot.file("in")), expected);
  std::map<std::string, int> stored;
  std::vector<std::string> refused;
  for (const TranscriptEntry& entry : server.transcript().entries()) {
    if (entry.kind != EntryKind::event) continue;
    if (entry.text.rfind("stored ", 0) == 0) ++stored[entry.text.substr(7)];
    if (entry.text.rfind("refused ", 0) == 0) refused.push_back(entry.text);
  }
  for (const auto& [name, count] : stored) EXPECT_EQ(count, 1) << name;
  EXPECT_TRUE(refused.empty()) << ::testing::PrintToString(refused);
  EXPECT_TRUE(server.faults().empty());
}

}  // namespace
