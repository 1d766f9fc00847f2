/*
 * Checks the start and stop of the SDK library, which is state shared by the whole process,
 * against a fake engine that counts the calls made to it. Each lifecycle test drives create,
 * attachThread and cleanup in some order and then compares the counters, the catalog index, the
 * thread slot or the installed HTTP helper. The fixture resets the counters first and shuts the
 * library down last, so that tests do not depend on one another. The final test covers plain value
 * types and needs no fixture.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "engine/platform/msg_catalog.h"
#include "engine/platform/sys_thread.h"
#include "sdk/CppHttpHelper.h"
#include "sdk/FileManifestEntry.h"
#include "sdk/NetworkInfoProvider.h"
#include "sdk/TransferLibrary.h"
#include "sdk/ValidationException.h"
#include "tests/sdk/support/FakeEngine.h"

namespace {

using Plx::TransferLibrary;

class TransferLibraryLifecycle : public ::testing::Test {
 protected:
  void SetUp() override { fake_engine::reset(); }
  void TearDown() override {
    // May run even when the test has already cleaned up, since a second cleanup does nothing.
    TransferLibrary::cleanup();
    // A helper installed by a test is a local of its body and is gone by now, so the slot must not
    // keep pointing at it, even when an ASSERT ended the test early.
    Plx::setHttpHelper(nullptr);
  }
  static fake_engine::Calls& calls() { return fake_engine::calls(); }
  // Some code of the built-in catalog, to see whether its index is built.
  static const msg_catalog_entry* anyCatalogEntry() { return msg_catalog_find(msg_catalog_entries[0].code); }
};

// Its answers are not used; the test only compares its address.
class NullHelper : public Plx::HttpHelper {
 public:
  Plx::HttpResponse get(const Plx::HttpRequest&) override { return {}; }
  Plx::HttpResponse post(const Plx::HttpRequest&) override { return {}; }
};

// create does not count its callers: after two creates, a single cleanup stops the engine, and
// further cleanups change nothing.
TEST_F(TransferLibraryLifecycle, TwoCreatesAndOneCleanupStartAndStopTheEngineOnce) {
  TransferLibrary::create();
  TransferLibrary::create();
  EXPECT_EQ(1, calls().sock_service_init.load());
  EXPECT_EQ(1, calls().tecl_global_init.load());
  EXPECT_EQ(1, calls().net_load_host_list.load());
  EXPECT_EQ(1, calls().net_load_host_list_forced.load());
  EXPECT_TRUE(calls().host_list_caller_registered.load());
  EXPECT_NE(nullptr, anyCatalogEntry());
  // A slot of 0 or above means that the calling thread is registered with the engine.
  EXPECT_GE(sys_thread_self(), 0);
  EXPECT_EQ(0, calls().sock_service_term.load());

  TransferLibrary::cleanup();
  EXPECT_EQ(1, calls().sock_service_term.load());
  EXPECT_EQ(1, calls().tecl_global_term.load());
  EXPECT_EQ(nullptr, anyCatalogEntry());
  TransferLibrary::cleanup();
  EXPECT_EQ(1, calls().sock_service_term.load());
  EXPECT_EQ(1, calls().tecl_global_term.load());

  // A later cycle starts the engine again.
  TransferLibrary::create();
  EXPECT_EQ(2, calls().sock_service_init.load());
  EXPECT_EQ(2, calls().tecl_global_init.load());
}

// The first round tries to attach before any create, the second after a full create and cleanup;
// both must be refused.
TEST_F(TransferLibraryLifecycle, AttachThreadOutsideCreateAndCleanupThrowsAnEmptyError) {
  for (int round = 0; round < 2; ++round) {
    try {
      TransferLibrary::attachThread();
      ADD_FAILURE() << round;
    } catch (const Plx::TransferLibraryNotInitializedError& e) {
      EXPECT_STREQ("", e.what());
    }
    TransferLibrary::create();
    TransferLibrary::cleanup();
  }
  // One load for each create, so the refused attaches never got as far as the host list.
  EXPECT_EQ(2, calls().net_load_host_list.load());  // the two creates only
}

TEST_F(TransferLibraryLifecycle, AttachThreadReloadsTheHostListOnAnyThread) {
  TransferLibrary::create();
  const int32_t mainSlot = sys_thread_self();
  TransferLibrary::attachThread();
  // One forced load came from create and one from attachThread.
  EXPECT_EQ(2, calls().net_load_host_list_forced.load());
  // The creating thread keeps its engine slot.
  EXPECT_EQ(mainSlot, sys_thread_self());

  int32_t slotAfter = 0;
  bool registered = false;
  std::thread host([&] {
    TransferLibrary::attachThread();
    // Read on the new thread straight after its attach. The join below ends the thread before the
    // test reads these captured locals.
    registered = calls().host_list_caller_registered.load();
    slotAfter = sys_thread_self();
  });
  host.join();
  EXPECT_EQ(3, calls().net_load_host_list_forced.load());
  EXPECT_TRUE(registered);
  EXPECT_LT(slotAfter, 0);  // a thread registered only for the reload is released again
}

TEST_F(TransferLibraryLifecycle, HttpHelperSlot) {
  NullHelper hostHelper;
  EXPECT_EQ(nullptr, Plx::getHttpHelper());
  TransferLibrary::create();
  Plx::HttpHelper* defaultHelper = Plx::getHttpHelper();
  ASSERT_NE(nullptr, dynamic_cast<Plx::CppHttpHelper*>(defaultHelper));

  // Installing null brings the default helper back while the library is up. The last step leaves
  // the host's helper in place for the cleanup check.
  const struct {
    Plx::HttpHelper* installed;
    Plx::HttpHelper* expected;
  } steps[] = {{&hostHelper, &hostHelper}, {nullptr, defaultHelper}, {&hostHelper, &hostHelper}};
  for (const auto& step : steps) {
    Plx::setHttpHelper(step.installed);
    EXPECT_EQ(step.expected, Plx::getHttpHelper());
  }
  // Cleanup deletes the default helper only; the host's stays installed.
  TransferLibrary::cleanup();
  EXPECT_EQ(&hostHelper, Plx::getHttpHelper());
  Plx::setHttpHelper(nullptr);
  // Now null stays null, because cleanup has deleted the default helper that the second step fell
  // back to.
  EXPECT_EQ(nullptr, Plx::getHttpHelper());
}

TEST_F(TransferLibraryLifecycle, ProviderLivesFromCreateToCleanup) {
  TransferLibrary::create();
  Plx::NetworkInfoProvider* provider = Plx::networkInfoProvider();
  // Sets a non-default option, so that the provider found after cleanup can be told apart from
  // this one.
  provider->setOptions(Plx::NETINFO_OPT_SKIP_IPLOOKUP);
  TransferLibrary::create();
  // The second create must keep the existing provider, or its options would be lost.
  EXPECT_EQ(provider, Plx::networkInfoProvider());
  TransferLibrary::cleanup();
  // A fresh provider (created on first use) starts without options.
  EXPECT_EQ(0, Plx::networkInfoProvider()->getOptions());
  // The lookup above made a provider while the library was down, so the test removes it itself.
  Plx::destroyNetworkInfoProvider();
}

TEST(TransferLibraryValues, VersionExceptionsAndManifestEntries) {
  EXPECT_EQ("1.0", Plx::libraryVersion());

  const Plx::ValidationException plain("Empty server certificate");
  EXPECT_STREQ("Empty server certificate", plain.what());
  // The constructor with only a message leaves the property name empty.
  EXPECT_EQ("", plain.property);
  const Plx::ValidationException withProperty("user", "Missing user");
  const Plx::ValidationException copy(withProperty);
  EXPECT_STREQ("Missing user", copy.what());
  EXPECT_EQ("user", copy.property);

  const Plx::FileManifestEntry a("dir/f.txt", "F", 10, 99);
  // Each unequal row changes one field: name, type, size or the fourth value. The first row
  // differs only in its status and still compares equal, so equality leaves the status out.
  const struct {
    Plx::FileManifestEntry other;
    bool equal;
  } cases[] = {
      {{"dir/f.txt", "F", 10, 99, "skipped"}, true},
      {{"dir/f.txt", "F", 10, 99}, true},
      {{"dir/g.txt", "F", 10, 99}, false},
      {{"dir/f.txt", "D", 10, 99}, false},
      {{"dir/f.txt", "F", 11, 99}, false},
      {{"dir/f.txt", "F", 10, 98}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.equal, a == c.other) << c.other.getName();
  EXPECT_EQ("", a.getStatus());
  EXPECT_EQ("skipped", cases[0].other.getStatus());
}

}  // namespace
