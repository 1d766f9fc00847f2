#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "autodelivery/BroadcastSignalPool.h"
#include "autodelivery/WinNetworkFolderListener.h"
#include "tests/autodelivery/UploadRig.h"
#include "tests/support/LineCapture.h"
#include "tests/support/PollUntil.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Unprivileged.h"

namespace {

namespace fs = std::filesystem;
using drivers::Config;
using drivers::Files;
using drivers::UploadRig;
using Answer = ScriptedCmdChannel::Answer;

class AutoDeliveryUploadTest : public ::testing::Test, protected UploadRig {};

// One batch by its outcome, on a started driver of an empty folder.
TEST_F(AutoDeliveryUploadTest, OutcomesOfOneBatch) {
  struct Case {
    const char* name;
    bool inProgress;
    Config config;
    std::vector<Answer> create, start;
    bool taken;
    std::vector<std::string> lines;
    std::vector<std::uint32_t> delays;  // 30: the late end of a failed cycle; 3600: the started transfer's watch
    bool deferred;
  };
  const std::string failed = "Start upload transfer failed. Notifying transfer complete";
  const Case cases[] = {
      {"a batch on its way", true, Config::Given, {}, {}, false, {"Last transfer is not complete yet."}, {}, false},
      {"no configuration", false, Config::None, {}, {}, false, {"Cannot get upload transfer config"}, {30}, false},
      {"deferred", false, Config::Deferred, {}, {}, false,
       {"Upload autodelivery transfer deferred, portal-side configuration error \"no.folder.access\". Verify "
        "autodelivery folders are present and valid"},
       {30}, true},
      {"refused", false, Config::Given, {Answer::Error}, {}, false, {failed}, {30}, false},
      {"timed out", false, Config::Given, {Answer::Ok}, {Answer::Timeout}, false, {failed}, {3600, 30}, false},
      {"no answer within the limit", false, Config::Given, {Answer::Hold}, {}, false,
       {"Cannot create or start transfer because TessarinClient did not send any response.", failed}, {30}, false},
      {"started", false, Config::Given, {Answer::Ok}, {Answer::Ok}, true,
       {"Create and start transfer succeeded", "Start upload transfer successful"}, {3600}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UploadRig rig;  // fresh services for each case
    AutoDeliveryTransferGenerator::Options options;
    options.createAndStartLimit = std::chrono::milliseconds(0);
    rig.make(options);
    rig.configCall->script = {c.config};
    rig.channel.script(CommandNames::CREATE_TRANSFER, c.create);
    rig.channel.script(CommandNames::START_TRANSFER, c.start);
    rig.driver->start();
    if (c.inProgress) rig.driver->setTransferInProgress();
    LineCapture capture;
    HotFolderGenerator::FileList batch{fileops::FilePath(rig.root + "/a.txt")};
    EXPECT_EQ(rig.driver->transferFiles(batch, true), c.taken);
    for (const auto& line : c.lines)
      EXPECT_TRUE(capture.hasLineEndingWith(rig.driver->getLogPrefix() + line)) << line;
    EXPECT_EQ(capture.hasLineContaining("Getting transfer config for upload..."), !c.inProgress);
    EXPECT_EQ(rig.configCall->calls().size(), c.inProgress ? 0u : 1u);
    EXPECT_EQ(rig.tasks.delays(), c.delays);
    EXPECT_EQ(rig.monitorDone(), 0u);  // no cycle ends at once
    EXPECT_EQ(rig.driver->hotFolder()->isDeferred(), c.deferred);
    EXPECT_FALSE(rig.driver->isIdle());
  }
}

TEST_F(AutoDeliveryUploadTest, TheFirstTimeSyncSendsTheFolderFilesOnceItsTreeHasSettled) {
  write("a.txt");
  write("sub/b.txt");
  channel.setDefault(CommandNames::CREATE_TRANSFER, Answer::Ok);
  channel.setDefault(CommandNames::START_TRANSFER, Answer::Ok);
  make();
  // A writer still holds a file, then writes more: the folder waits for both.
  const int fd = ::open((root + "/sub/b.txt").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  LineCapture capture;
  driver->start();
  EXPECT_TRUE(capture.hasLineEndingWith("Doing first-time sync of folder: " + root));
  EXPECT_EQ(journal.entries(), Files{"monitor start " + root});  // the folder as the subscription names it
  ASSERT_TRUE(tasks.runNext());  // held open
  ASSERT_EQ(::write(fd, "more", 4), 4);
  ::close(fd);
  ASSERT_TRUE(tasks.runNext());  // grown since the last check
  EXPECT_TRUE(configCall->calls().empty());
  EXPECT_EQ(capture.countLinesContaining("Folder still being written, its first-time sync waits: " + root), 2u);
  runNextUntilAsked(1);
  EXPECT_EQ(configCall->calls(), std::vector<Files>{paths({"a.txt", "sub/b.txt"})});
  ASSERT_TRUE(pollUntil([&] { return capture.hasLineContaining("Start upload transfer successful"); }));
  const Json::Value engine = created(0)["transferConfig"];
  EXPECT_EQ(engine["com.tessarin.interactivetransfer.engine.restarts"].asString(), "2147483646");
}

TEST_F(AutoDeliveryUploadTest, AFolderOfExcludedFilesOnlyIsNotSynced) {
  write("Thumbs.db");
  write(".DS_Store");
  make();
  LineCapture capture;
  driver->start();
  EXPECT_TRUE(capture.hasLineEndingWith("Folder " + root + " is empty. No need to sync"));
  EXPECT_TRUE(tasks.tasks().empty());
  // An empty subfolder is something to sync.
  fs::create_directory(root + "/empty");
  EXPECT_TRUE(driver->hasFilesToSync());
}

// The first-time sync of a folder that holds every kind of entry delivers its regular files and its
// empty folder only: no link (to a file or a folder outside, dangling, to "/", to the folder itself)
// is followed or offered, and no FIFO, socket or device; each of those is named in one line. The
// whole-folder check ends at once and the files go at their own sizes. A sync delivered in full is not
// sent again: the next cycles' starts, over three minutes of the scheduler, offer nothing.
TEST_F(AutoDeliveryUploadTest, TheFirstTimeSyncDeliversOnlyRegularFilesAndFoldersAndOnce) {
  TempFolder outside;
  outside.write("secret", "outside content");
  write("a.txt", "seven b");
  write("sub/b.txt", "three");
  fs::create_directories(root + "/sub/empty");
  struct Entry {
    const char* name;
    std::function<bool(const std::string& path)> make;
  };
  const Entry leftOut[] = {
      {"file-link", [&](const std::string& p) { return ::symlink(outside.file("secret").c_str(), p.c_str()) == 0; }},
      {"folder-link", [&](const std::string& p) { return ::symlink(outside.path().c_str(), p.c_str()) == 0; }},
      {"dangling-link", [&](const std::string& p) { return ::symlink((root + "/nowhere").c_str(), p.c_str()) == 0; }},
      {"root-link", [](const std::string& p) { return ::symlink("/", p.c_str()) == 0; }},
      {"loop-link", [](const std::string& p) { return ::symlink(".", p.c_str()) == 0; }},
      {"sub/pipe", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
      {"sub/socket", [](const std::string& p) { return ::mknod(p.c_str(), S_IFSOCK | 0600, 0) == 0; }},
      {"device", [](const std::string& p) { return ::mknod(p.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0; }},
  };
  std::vector<std::string> made;
  for (const Entry& entry : leftOut)
    if (entry.make(root + "/" + entry.name)) made.push_back(entry.name);
  ASSERT_GE(made.size(), 7u);  // the device needs the right to make one
  channel.setDefault(CommandNames::CREATE_TRANSFER, Answer::Ok);
  channel.setDefault(CommandNames::START_TRANSFER, Answer::Ok);
  make();
  LineCapture capture;
  driver->start();
  const auto began = std::chrono::steady_clock::now();
  runNextUntilAsked(1);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_EQ(configCall->calls(), std::vector<Files>{paths({"a.txt", "sub/b.txt", "sub/empty"})});
  EXPECT_EQ(configCall->sizes(), (std::vector<std::vector<std::uint64_t>>{{7, 5, 0}}));
  for (const std::string& name : made)
    EXPECT_EQ(capture.countLinesContaining("Not a regular file or folder, left out of the transfer: " + root + "/" + name), 1u)
        << name;
  ASSERT_TRUE(pollUntil([&] { return capture.hasLineContaining("Start upload transfer successful"); }));
  complete(driver->getId(), "T1", "SUCCESS");
  EXPECT_EQ(monitorDone(), 1u);
  // Three minutes of cycles: every task the scheduler holds runs, and the adapter starts the driver
  // again after each 30 s.
  for (int cycle = 0; cycle < 6; ++cycle) {
    tasks.runPending();
    driver->start();
  }
  EXPECT_EQ(configCall->calls().size(), 1u);
}

// A FIFO that took the place of a pending file is left out with one line; the file of the same batch
// is delivered.
TEST_F(AutoDeliveryUploadTest, AFifoInABatchIsLeftOutAndTheRestDelivered) {
  channel.setDefault(CommandNames::CREATE_TRANSFER, Answer::Ok);
  channel.setDefault(CommandNames::START_TRANSFER, Answer::Ok);
  make();
  driver->start();
  write("a.txt");
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0600), 0);
  LineCapture capture;
  ready({"pipe", "a.txt"});
  EXPECT_EQ(configCall->calls(), std::vector<Files>{paths({"a.txt"})});
  ASSERT_TRUE(pollUntil([&] { return capture.hasLineContaining("Start upload transfer successful"); }));
  EXPECT_EQ(capture.countLinesContaining("Not a regular file or folder, left out of the transfer: " + root + "/pipe"), 1u);
  EXPECT_FALSE(capture.hasLineContaining("serializeFilesToJson failed"));
}

TEST_F(AutoDeliveryUploadTest, AfterADeferralOnlyNewFilesAreOffered) {
  write("a.txt");
  channel.setDefault(CommandNames::CREATE_TRANSFER, Answer::Ok);
  channel.setDefault(CommandNames::START_TRANSFER, Answer::Ok);
  make();
  configCall->script = {Config::Deferred};
  driver->start();
  runNextUntilAsked(1);
  ASSERT_TRUE(pollUntil([&] { return tasks.pendingCount() == 1; }));
  EXPECT_TRUE(driver->hotFolder()->isDeferred());
  ASSERT_TRUE(tasks.runNext());  // the late end of the cycle
  EXPECT_EQ(monitorDone(), 1u);
  driver->start();  // the adapter's answer: nothing is offered while deferred
  EXPECT_EQ(configCall->calls().size(), 1u);
  LineCapture capture;
  write("new.txt");
  ready({"new.txt"});
  EXPECT_EQ(configCall->calls().back(), paths({"a.txt", "new.txt"}));  // the kept sync first
  ASSERT_TRUE(pollUntil([&] { return capture.hasLineContaining("Start upload transfer successful"); }));
  EXPECT_FALSE(driver->hotFolder()->isDeferred());
}

TEST_F(AutoDeliveryUploadTest, AFailedBatchIsOfferedAgainOnlyAfterTheDelay) {
  make();
  driver->start();
  configCall->script = {Config::None};
  write("a.txt");
  ready({"a.txt"});
  ASSERT_TRUE(pollUntil([&] { return tasks.pendingCount() == 1; }));
  EXPECT_EQ(tasks.delays(), std::vector<std::uint32_t>{30});
  EXPECT_EQ(monitorDone(), 0u);
  // Until the cycle has ended, a new file waits with the failed one.
  write("b.txt");
  monitor->pool()->broadcast(HotFolderGenerator::kReadySignal, HotFolderGenerator::FileList{root + "/b.txt"});
  ASSERT_TRUE(pollUntil([&] { return driver->hotFolder()->pendingFiles().size() == 2; }));
  ASSERT_TRUE(tasks.runNext());
  EXPECT_EQ(monitorDone(), 1u);
  channel.setDefault(CommandNames::CREATE_TRANSFER, Answer::Error);
  driver->start();
  EXPECT_EQ(configCall->calls().back(), paths({"a.txt", "b.txt"}));
}

// The portal goes away between the configuration call and the transfer id call, and comes back: a
// delivery it gave no id for is not started (it would hear neither its start nor its end, and the file
// would count as delivered), the failure is said, and the file is offered again with the next cycle,
// which the portal follows.
TEST_F(AutoDeliveryUploadTest, ADeliveryThePortalGaveNoIdForIsNotStartedAndIsOfferedAgain) {
  make();
  channel.setDefault(CommandNames::CREATE_TRANSFER, Answer::Ok);
  channel.setDefault(CommandNames::START_TRANSFER, Answer::Ok);
  driver->start();
  idCall->ids = {"", "PL-7"};
  LineCapture capture;
  write("a.txt");
  ready({"a.txt"});
  ASSERT_TRUE(pollUntil([&] { return tasks.pendingCount() == 1; }));
  EXPECT_EQ(tasks.delays(), std::vector<std::uint32_t>{30});
  for (const auto& request : channel.requests())
    EXPECT_NE(request->getCommandName(), CommandNames::CREATE_TRANSFER) << "started without a portal id";
  EXPECT_TRUE(capture.hasLineContaining(driver->getLogPrefix() + "The portal gave no transfer id for the delivery"));
  EXPECT_EQ(driver->hotFolder()->pendingFiles().size(), 1u);

  ASSERT_TRUE(tasks.runNext());
  EXPECT_EQ(monitorDone(), 1u);
  driver->start();
  EXPECT_EQ(configCall->calls().back(), paths({"a.txt"}));
  ASSERT_TRUE(pollUntil([&] {
    for (const auto& request : channel.requests())
      if (request->getCommandName() == CommandNames::CREATE_TRANSFER) return true;
    return false;
  }));
  std::string created;
  for (const auto& request : channel.requests())
    if (request->getCommandName() == CommandNames::CREATE_TRANSFER) created = request->getPayload();
  EXPECT_NE(created.find("\"plId\":\"PL-7\""), std::string::npos) << created;
  EXPECT_EQ(idCall->calls, 2);
}

TEST(AutoDeliveryUpload, AStartedBatchIsTheDriversOnlyWhenItSucceeds) {
  struct Case {
    const char* state;
    bool sentAgain;
  };
  for (const Case c : {Case{"SUCCESS", false}, Case{"CANCELLED", true}, Case{"FAILURE", true}, Case{"", true}}) {
    SCOPED_TRACE(std::string("state '") + c.state + "'");
    UploadRig rig;
    rig.channel.setDefault(CommandNames::CREATE_TRANSFER, Answer::Ok);
    rig.channel.setDefault(CommandNames::START_TRANSFER, Answer::Ok);
    rig.make();
    rig.driver->start();
    LineCapture capture;
    rig.write("a.txt");
    rig.ready({"a.txt"});
    ASSERT_TRUE(pollUntil([&] { return capture.hasLineContaining("Start upload transfer successful"); }));
    rig.complete(rig.driver->getId(), "T1", c.state);
    EXPECT_EQ(rig.monitorDone(), c.sentAgain ? 0u : 1u);
    rig.tasks.runPending();  // a failed cycle ends late
    EXPECT_EQ(rig.monitorDone(), 1u);
    rig.driver->start();
    EXPECT_EQ(rig.configCall->calls().size(), c.sentAgain ? 2u : 1u);
    if (c.sentAgain) {
      EXPECT_EQ(rig.configCall->calls().back(), rig.paths({"a.txt"}));
    }
  }
}

// A failed transfer hands back only the files that did not reach the server, by what its completion
// names (a path, or a name below the watched folder); a completion that names nothing hands back all.
TEST_F(AutoDeliveryUploadTest, AFailedTransferHandsBackOnlyWhatDidNotReachTheServer) {
  struct Case {
    const char* name;
    std::string delivered;  // "{root}": the watched folder
    Files again;
  };
  const Case cases[] = {
      {"by path and by name", R"(["{root}/a.txt","sub/b.txt"])", {"c.txt"}},
      {"a name that is no entry of it", R"(["elsewhere/a.txt","c"])", {"a.txt", "sub/b.txt", "c.txt"}},
      {"nothing delivered", "[]", {"a.txt", "sub/b.txt", "c.txt"}},
      {"no list", "", {"a.txt", "sub/b.txt", "c.txt"}},
      {"a list that is no list", R"({"a.txt":1})", {"a.txt", "sub/b.txt", "c.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UploadRig rig;
    rig.channel.setDefault(CommandNames::CREATE_TRANSFER, Answer::Ok);
    rig.channel.setDefault(CommandNames::START_TRANSFER, Answer::Ok);
    rig.make();
    rig.driver->start();
    for (const char* name : {"a.txt", "sub/b.txt", "c.txt"}) rig.write(name);
    LineCapture capture;
    rig.ready({"a.txt", "sub/b.txt", "c.txt"});
    ASSERT_TRUE(pollUntil([&] { return capture.hasLineContaining("Start upload transfer successful"); }));
    std::string delivered = c.delivered;
    if (const auto at = delivered.find("{root}"); at != std::string::npos) delivered.replace(at, 6, rig.root);
    rig.complete(rig.driver->getId(), "T1", "FAILURE", delivered);
    rig.tasks.runPending();
    rig.driver->start();
    ASSERT_EQ(rig.configCall->calls().size(), 2u);
    EXPECT_EQ(rig.configCall->calls().back(), rig.paths(c.again));
  }
}

// A shutdown while a batch waits for the transfer client's answers ends the wait at once (not after the
// 60 s limit), as a failed start whose batch the pipeline keeps.
TEST_F(AutoDeliveryUploadTest, AShutdownEndsTheWaitForCreateAndStart) {
  for (const bool immediately : {true, false}) {
    SCOPED_TRACE(immediately ? "shutdownImmediately" : "shutdownLater");
    UploadRig rig;
    rig.channel.setDefault(CommandNames::CREATE_TRANSFER, Answer::Hold);
    rig.make();
    rig.driver->start();
    std::atomic<bool> done{false};
    bool taken = true;
    std::thread batch([&] {
      HotFolderGenerator::FileList files{fileops::FilePath(rig.root + "/a.txt")};
      taken = rig.driver->transferFiles(files, false);
      done = true;
    });
    ASSERT_TRUE(pollUntil([&] { return rig.sent(CommandNames::CREATE_TRANSFER).size() == 1; }));
    if (immediately)
      rig.driver->shutdownImmediately();
    else
      rig.driver->shutdownLater();
    EXPECT_TRUE(pollUntil([&] { return done.load(); }));
    batch.join();
    EXPECT_FALSE(taken);
    // After shutdownImmediately no cycle ends any more; after shutdownLater the failed one ends late.
    EXPECT_EQ(rig.tasks.pendingCount(), immediately ? 0u : 1u);
  }
}

TEST_F(AutoDeliveryUploadTest, AStalledTransferHandsItsBatchBack) {
  std::atomic<std::int64_t> minutes{0};
  const auto origin = std::chrono::steady_clock::now();
  AutoDeliveryTransferGenerator::Options options;
  options.clock = [&] { return origin + std::chrono::minutes(minutes.load()); };
  channel.setDefault(CommandNames::CREATE_TRANSFER, Answer::Ok);
  channel.setDefault(CommandNames::START_TRANSFER, Answer::Ok);
  channel.setDefault(CommandNames::CANCEL_TRANSFER, Answer::Ok);
  make(options);
  driver->start();
  LineCapture capture;
  write("a.txt");
  ready({"a.txt"});
  ASSERT_TRUE(pollUntil([&] { return capture.hasLineContaining("Start upload transfer successful"); }));
  EXPECT_EQ(tasks.pendingCount(), 1u);  // the watch
  minutes = 60;
  ASSERT_TRUE(tasks.runNext());
  EXPECT_EQ(sent(CommandNames::CANCEL_TRANSFER).size(), 1u);
  EXPECT_EQ(drivers::names(driver->hotFolder()->pendingFiles()), paths({"a.txt"}));
  ASSERT_TRUE(tasks.runNext());  // the late end of the cycle
  EXPECT_EQ(monitorDone(), 1u);
  channel.setDefault(CommandNames::CREATE_TRANSFER, Answer::Error);
  driver->start();
  EXPECT_EQ(configCall->calls().back(), paths({"a.txt"}));
}

TEST_F(AutoDeliveryUploadTest, AFolderWhoseListingIsRefusedGetsNoPipeline) {
  fs::permissions(temp.path(), fs::perms::all);
  fs::permissions(root, fs::perms::none);
  make();
  const int result = runUnprivileged([&] {
    LineCapture capture;
    driver->start();
    if (!capture.hasLineEndingWith(driver->getLogPrefix() + "Upload folder is unavailable: " + root)) return 10;
    return driver->hotFolder() ? 11 : 0;
  });
  fs::permissions(root, fs::perms::owner_all);
  if (result == kCannotDropPrivileges) GTEST_SKIP() << "cannot give up root";
  EXPECT_EQ(result, 0);
  driver.reset();
}

}  // namespace
