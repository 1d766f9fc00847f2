// The stores of the application folder that hold lists and manifests (the exclusion lists, the
// transfer manifests, and the files written through FileWriter: the statistics files among them),
// each written by its own writer: a writer killed at any moment leaves the old content or the new one
// whole, and a write the disk refuses (the file size limit of the process, with SIGXFSZ ignored)
// keeps the old content and names its cause.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <functional>
#include <memory>
#include <string>

#include "autodelivery/AutoDeliveryExclusionFileWriter.h"
#include "client/TransferEventPublisher.h"
#include "common/AppEnvironment.h"
#include "common/FileWriter.h"
#include "tests/client_support/ClientServices.h"
#include "tests/client_support/FakeTransfer.h"
#include "tests/support/KilledWriter.h"
#include "tests/support/LineCapture.h"
#include "tests/support/TestSubscription.h"

namespace {

// A list of `count` entries in the lists' own layout, `tag` making each list differ.
std::string listText(int count, const std::string& tag) {
  std::string text = "[\n";
  for (int i = 0; i < count; ++i) {
    text += "   {\n      \"modifyTime\" : \"1700000000\",\n      \"name\" : \"" + tag + "/file-" + std::to_string(i) +
            ".bin\",\n      \"size\" : \"4096\",\n      \"status\" : \"SUCCESS\",\n      \"type\" : \"F\"\n   }";
    text += i + 1 < count ? ",\n" : "\n";
  }
  return text + "]\n";
}

struct Store {
  const char* name;
  std::string path;                                 // the file the writer replaces
  std::function<bool(const std::string&)> write;    // false when the writer reports a failure
  const char* failureLine;                          // what the error line holds besides the cause
};

class StoreWritersTest : public ::testing::Test {
 protected:
  StoreWritersTest() {
    services.folder.write("placeholder", "");
    const auto subscription = makeTestSubscription(services.folder.file("Incoming"), "DOWNLOAD", "acme", "ad-1");
    stores = {
        {"FileWriter", services.folder.file("perf/plain.txt"),
         [this](const std::string& text) {
           FileWriter writer(text, fileops::FilePath(services.folder.file("perf")));
           writer.setFileName("plain", ".txt");
           return writer.write(true);
         },
         "Cannot write to file: "},
        {"exclusion list", services.folder.file("Exclusion/ad-1.json"),
         [this, subscription](const std::string& text) {
           AutoDeliveryExclusionFileWriter(AppEnvironment::create(fileops::FilePath(services.folder.path())))
               .writeExclusionList(subscription, text);
           return !capture.hasLineContaining("Cannot write to file");
         },
         "Cannot write to file: "},
        {"transfer manifest", services.folder.file("Manifest/temp/fake-transfer.json"),
         [this](const std::string& text) { return !publisher->saveManifest("fake-transfer", text).empty(); },
         "Cannot write to file: "},
    };
    fake->setResult("getTransferId", "fake-transfer");
    publisher = std::make_shared<client::TransferEventPublisher>(fake, "{}");
  }

  client_test::ClientServices services;
  std::shared_ptr<client_test::FakeTransfer> fake = std::make_shared<client_test::FakeTransfer>();
  std::shared_ptr<client::TransferEventPublisher> publisher;
  LineCapture capture;
  std::vector<Store> stores;
};

TEST_F(StoreWritersTest, AWriterKilledAtAnyMomentLeavesTheOldOrTheNewContentWhole) {
  const std::string contents[2] = {listText(2500, "first"), listText(2600, "second")};
  unsigned seed = 4711;
  for (const Store& store : stores) {
    SCOPED_TRACE(store.name);
    const killed_writer::Outcome outcome = killed_writer::killAtRandomMoments(
        store.path, [&store](const std::string& text) { store.write(text); }, contents, 200, seed++);
    EXPECT_EQ(outcome.rounds, 200);
    EXPECT_EQ(outcome.broken, 0) << "first: " << outcome.firstBroken;
  }
}

TEST_F(StoreWritersTest, AWriteTheDiskRefusesKeepsTheOldContentAndNamesItsCause) {
  const std::string old = listText(100, "old");
  const std::string large = listText(3000, "new");  // some 450 kB
  // Left as found: the signal's disposition here, the limit after each write.
  struct Restore {
    void (*handler)(int) = ::signal(SIGXFSZ, SIG_IGN);
    ~Restore() { ::signal(SIGXFSZ, handler); }
  } restore;
  for (const Store& store : stores) {
    SCOPED_TRACE(store.name);
    ASSERT_TRUE(store.write(old));
    capture.clear();
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit small = before;
    small.rlim_cur = 64 << 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool written = store.write(large);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
    EXPECT_FALSE(written);
    const std::string kept = killed_writer::readAll(store.path);
    EXPECT_TRUE(kept == old) << kept.size() << " bytes, not the old " << old.size();
    EXPECT_TRUE(capture.hasLineContaining(std::string(store.failureLine) + store.path + ", File too large"))
        << ::testing::PrintToString(capture.lines());
    capture.clear();
    ASSERT_TRUE(store.write(large)) << "the store is usable again";
    EXPECT_TRUE(killed_writer::readAll(store.path) == large);
  }
}

}  // namespace
