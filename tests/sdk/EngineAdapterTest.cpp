// The engine adapter against the fake session API, and the restart rules of the run as pure
// functions.

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>

#include "engine/platform/tecl_callbacks.h"
#include "tests/support/TestCertificate.h"
#include "tests/support/TempFolder.h"

#include "engine/platform/sys_thread.h"
#include "sdk/RestartPolicy.h"
#include "sdk/TransferNotification.h"
#include "sdk/TransferZDXTamer.h"
#include "tests/sdk/support/FakeEngine.h"

namespace {

const std::string kPrefix = "com.tessarin.interactivetransfer.engine.";

class EngineAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sys_thread_register();
    // The call counters and scripted results are reached through free functions and are not tied
    // to a fixture object. Without this reset, one test's sessions would count towards the exact
    // numbers the next one expects.
    fake_engine::reset();
    table_ = std::make_shared<Plx::TransferVariableTable>();
  }
  void TearDown() override { sys_thread_unregister(); }
  std::shared_ptr<Plx::TransferVariableTable> table_;
};

TEST_F(EngineAdapterTest, ConnectStoresUrlListCreatesSessionAndLogsOn) {
  Plx::TransferZDXTamer adapter(table_);
  EXPECT_FALSE(adapter.hasSession());
  EXPECT_EQ(adapter.connect("tcp://a:1"), 0);
  EXPECT_EQ(table_->get(kPrefix + "url_list"), "tcp://a:1");
  EXPECT_TRUE(adapter.hasSession());
  EXPECT_TRUE(adapter.fileIo());
  EXPECT_FALSE(adapter.fileIo()->bridge()->hasFilters());
  EXPECT_EQ(fake_engine::calls().session_run.load(), 1);
  EXPECT_EQ(fake_engine::calls().lb_probe.load(), 0);
  // A second connect replaces the session.
  EXPECT_EQ(adapter.connect("tcp://b:1"), 0);
  EXPECT_EQ(fake_engine::calls().session_destroy.load(), 1);
  adapter.destroySession();
  EXPECT_FALSE(adapter.hasSession());
}

TEST_F(EngineAdapterTest, ConnectResultsTable) {
  struct Case {
    const char* name;
    const char* probelb;
    int32_t probe;
    int32_t run;
    int expected;
    int runs;
  };
  // The last row scripts a failing probe to prove that it is skipped: had it been consulted,
  // connect would return 63 after 0 runs, as in the YES row, instead of 0 after 1 run. A null
  // probelb leaves the variable out of the table altogether.
  const Case cases[] = {
      {"no entry left", nullptr, 0, TECL_RUN_NO_ENTRY, 2, 1},
      {"failed", nullptr, 0, TECL_RUN_FAILED, 3, 1},
      {"probe 63 keeps its code", "YES", 63, 0, 63, 0},
      {"probe ok", "yes", 0, 0, 0, 1},
      {"probe off", "no", 63, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once per test, not per row, so the counters have to be cleared here for the runs
    // column to hold for a single connect.
    fake_engine::reset();
    auto table = std::make_shared<Plx::TransferVariableTable>();
    if (c.probelb) table->set(kPrefix + "probelb", c.probelb);
    fake_engine::script().lb_probe_result = c.probe;
    fake_engine::script().run_result = c.run;
    Plx::TransferZDXTamer adapter(table);
    EXPECT_EQ(adapter.connect("u"), c.expected);
    EXPECT_EQ(fake_engine::calls().session_run.load(), c.runs);
  }
}

// cancel returns 0 the first time and 1 on a repeat, whether or not a session exists. The request
// also sticks: an adapter cancelled before connect answers 1 without starting a run.
TEST_F(EngineAdapterTest, CancelIsOnceAndStopsLaterConnects) {
  Plx::TransferZDXTamer adapter(table_);
  EXPECT_EQ(adapter.cancel(), 0);  // no session: nothing to cancel in the engine
  EXPECT_EQ(fake_engine::calls().session_cancel.load(), 0);
  EXPECT_EQ(adapter.connect("u"), 1);  // cancelled first: no connection pass
  EXPECT_EQ(fake_engine::calls().session_run.load(), 0);
  EXPECT_EQ(adapter.cancel(), 1);

  // A new adapter on the same table connects normally, so the cancelled mark belongs to the
  // adapter and not to the table. Of its two cancels just the first reaches the engine, which
  // gives the count of 1.
  Plx::TransferZDXTamer second(table_);
  fake_engine::script().run_result = TECL_RUN_LOGGED_ON;
  ASSERT_EQ(second.connect("u"), 0);
  EXPECT_EQ(second.cancel(), 0);
  EXPECT_EQ(second.cancel(), 1);
  EXPECT_EQ(fake_engine::calls().session_cancel.load(), 1);
}

TEST_F(EngineAdapterTest, BandwidthIsAppliedValueInBits) {
  Plx::TransferZDXTamer adapter(table_);
  EXPECT_EQ(adapter.setBandwidth(125000), 0u);  // no session
  EXPECT_EQ(fake_engine::calls().session_set_bandwidth.load(), 0);
  ASSERT_EQ(adapter.connect("u"), 0);
  EXPECT_EQ(adapter.setBandwidth(125000), 0u);  // no effective entry
  fake_engine::script().bandwidth_applied = 100000;
  // The result follows the value the engine applied, not the one requested: 100000 * 8 = 800000,
  // whereas the request would have given 1000000.
  EXPECT_EQ(adapter.setBandwidth(125000), 800000u);
}

TEST_F(EngineAdapterTest, CaCertificateIsReplacedAndClearedBetweenServers) {
  Plx::TransferZDXTamer adapter(table_);
  Plx::ITransferEngine& engine = adapter;
  engine.setCaCertificate("PEM-A");
  EXPECT_EQ(table_->get(kPrefix + "ca_certificate"), "PEM-A");
  engine.setCaCertificate("");
  EXPECT_FALSE(table_->has(kPrefix + "ca_certificate"));
}

TEST_F(EngineAdapterTest, FileCryptConfigSelectsTheFilterAndDirection) {
  // The key is 64 hex digits, or 32 bytes, and the iv 32 digits, or 16 bytes: the sizes AES-256 in
  // counter mode takes.
  table_->set(kPrefix + "file_crypt_config",
              R"({"key":"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f","iv":"f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"})");
  table_->set(kPrefix + "mode", "send");
  Plx::TransferZDXTamer adapter(table_);
  ASSERT_EQ(adapter.connect("u"), 0);
  EXPECT_TRUE(adapter.fileIo()->bridge()->hasFilters());
  const auto attributes = adapter.buildFilterAttributes();
  ASSERT_EQ(attributes.attributes.size(), 1u);
  EXPECT_EQ(attributes.attributes[0].crypto_type, "aes-256-ctr");

  // Configuration that cannot be parsed makes connect throw rather than return a code, so a caller
  // that looks at the result has to be ready for an exception too.
  auto broken = std::make_shared<Plx::TransferVariableTable>();
  broken->set(kPrefix + "file_crypt_config", "not json");
  Plx::TransferZDXTamer failing(broken);
  EXPECT_THROW(failing.connect("u"), std::runtime_error);
}

TEST_F(EngineAdapterTest, LoggingLevelsAndStatusNames) {
  Plx::TransferZDXTamer adapter(table_);
  // One adapter goes through the rows in order, so each call must replace the level before it:
  // FINEST comes after fine and turns verbose off again. That row also shows that level names are
  // matched by case.
  const struct { const char* level; bool verbose, trace; } levels[] = {
      {"finest", true, true}, {"finer", true, false}, {"fine", true, false}, {"FINEST", false, false}, {"info", false, false}};
  for (const auto& l : levels) {
    adapter.setLoggingLevel(l.level);
    EXPECT_EQ(adapter.isVerbose(), l.verbose) << l.level;
    EXPECT_EQ(adapter.isChannelTrace(), l.trace) << l.level;
  }
  const struct { uint8_t code; const char* name; } names[] = {
      {1, "SKIPPED"}, {11, "SKIPPED"}, {3, "WAITING_TO_DELETE"}, {10, "SUCCESS"}, {12, "DELETED"},
      {13, "FAILED"}, {14, "FAILED"}, {2, "WAITING_TO_SEND"}, {0, "WAITING_TO_SEND"}};
  for (const auto& n : names) EXPECT_STREQ(Plx::TransferZDXTamer::fileStatusName(n.code), n.name);
}

// Without a log folder the engine's lines reach the logger (trace lines only when verbose), its
// messages reach the message handler, and its notifications the notification handler.
TEST_F(EngineAdapterTest, EngineLinesMessagesAndNotificationsReachTheTransfer) {
  Plx::TeclLogger logger("id");
  std::vector<std::string> lines;
  logger.setLogHandler([&lines](const std::string&, const std::string& line) { lines.push_back(line); });
  std::vector<int> codes;
  std::vector<std::pair<int32_t, int64_t>> notes;
  // Declared after the logger and the vectors, and so destroyed before them. The adapter is given
  // a raw logger pointer and lambdas that capture the vectors by reference, which must not be used
  // once their targets are gone.
  Plx::TransferZDXTamer adapter(table_);
  adapter.setLoggingLevel("finer");
  adapter.setLogger(&logger, "base");
  adapter.setHandlers([&notes](int32_t type, int64_t value, int64_t) { notes.emplace_back(type, value); },
                      [&codes](int32_t code, int32_t, const char*) { codes.push_back(code); });
  ASSERT_EQ(adapter.connect("u"), 0);
  // The test now plays the engine's part: it takes the callback table that connect handed over and
  // calls its functions with the user_data stored beside them.
  tecl_callbacks* callbacks = fake_engine::calls().last_callbacks.load();
  ASSERT_NE(callbacks, nullptr);
  callbacks->log.function(callbacks->log.user_data, "trace %d", 7);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("trace 7"), std::string::npos);
  callbacks->event_reporter.function(callbacks->event_reporter.user_data, 41027, 1, nullptr, nullptr, "bad login");
  EXPECT_EQ(codes, std::vector<int>{41027});
  auto* context = static_cast<Plx::EngineClientContext*>(fake_engine::calls().last_client_context.load());
  ASSERT_NE(context, nullptr);
  context->notify(context, 0, 2, 0);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], std::make_pair(int32_t{0}, int64_t{2}));
}

TEST_F(EngineAdapterTest, LogFolderGetsTheLogFileAndNoLoggerLines) {
  TempFolder folder;
  Plx::TransferZDXTamer adapter(table_);
  adapter.setLoggingLevel("fine");
  adapter.setLogFile(folder.path() + "/", "plx_sdk-1");
  ASSERT_EQ(adapter.connect("u"), 0);
  tecl_callbacks* callbacks = fake_engine::calls().last_callbacks.load();
  ASSERT_NE(callbacks, nullptr);
  callbacks->log.function(callbacks->log.user_data, "into the file");
  // Ending the session before reading means the check does not depend on when the open log is
  // flushed.
  adapter.destroySession();
  EXPECT_TRUE(std::filesystem::exists(folder.path() + "/plx_sdk-1.log"));
  std::ifstream file(folder.path() + "/plx_sdk-1.log");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("into the file\n"), std::string::npos) << text;
  EXPECT_FALSE(std::filesystem::exists(folder.path() + "/plx_sdk-1_control.log"));
}

// A configured ca_certificate is the session's only anchor; without one the system's roots are added,
// never the user's stores.
TEST_F(EngineAdapterTest, SessionTrustAnchors) {
  TempFolder stores;
  // Two distinct certificates make the count telling: root goes into ROOT, while mine goes into
  // MY, TRUST and CA. Reading any of those three would add mine to the session's store and raise
  // the count from 1 to 2.
  const auto root = makeTestCertificate("root-anchor", nullptr, "", true);
  const auto mine = makeTestCertificate("user-store", nullptr, "", true);
  for (const char* name : {"ROOT", "MY", "TRUST", "CA"}) std::filesystem::create_directories(stores.path() + "/" + name);
  std::ofstream(stores.path() + "/ROOT/root.der", std::ios::binary)
      .write(reinterpret_cast<const char*>(root.certificateDer.data()), static_cast<std::streamsize>(root.certificateDer.size()));
  for (const char* name : {"MY", "TRUST", "CA"}) {
    std::ofstream(stores.path() + "/" + name + "/mine.der", std::ios::binary)
        .write(reinterpret_cast<const char*>(mine.certificateDer.data()), static_cast<std::streamsize>(mine.certificateDer.size()));
  }
  ::setenv("TESSARIN_CERT_STORES", stores.path().c_str(), 1);
  // Runs one connect with its own SSL_CTX and returns how many objects the context's certificate
  // store holds afterwards. The store folder is found through the environment variable set above,
  // which has to be in place before connect.
  auto anchors = [this](bool withCa) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    fake_engine::script().ssl_ctx = context;
    auto table = std::make_shared<Plx::TransferVariableTable>();
    if (withCa) table->set(kPrefix + "ca_certificate", "PEM");
    Plx::TransferZDXTamer adapter(table);
    adapter.connect("u");
    const int count = sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(context)));
    adapter.destroySession();
    SSL_CTX_free(context);
    fake_engine::script().ssl_ctx = nullptr;
    return count;
  };
  EXPECT_EQ(anchors(true), 0);
  EXPECT_EQ(anchors(false), 1);
  ::unsetenv("TESSARIN_CERT_STORES");
}

TEST_F(EngineAdapterTest, WalkEntriesGoThroughTheUploadFilter) {
  Plx::TransferZDXTamer adapter(table_);
  // A result of 1 keeps a path and 0 drops it. The filter is set before connect, which hands over
  // the walk callback that the test then calls by hand.
  adapter.setFileFilter([](const char* path) { return std::string(path).find(".tmp") == std::string::npos ? 1u : 0u; });
  ASSERT_EQ(adapter.connect("u"), 0);
  tecl_walk_callback walk = fake_engine::calls().last_walk_callback.load();
  ASSERT_NE(walk, nullptr);
  EXPECT_EQ(walk(nullptr, "/a/b.txt", nullptr, 0), 1);
  EXPECT_EQ(walk(nullptr, "/a/b.tmp", nullptr, 0), 0);
  EXPECT_EQ(walk(nullptr, "", nullptr, 0), 1);
}

TEST(RestartPolicyTest, DelayFormula) {
  // expected[n - 1] belongs to argument n: the delay starts at 10000, first grows at 3 and stays
  // at 30000 from 5 on, however large the argument gets.
  const int64_t expected[] = {10000, 10000, 11000, 20000, 30000, 30000};
  for (int n = 1; n <= 6; ++n) EXPECT_EQ(Plx::restartDelay(n), expected[n - 1]) << n;
  EXPECT_EQ(Plx::restartDelay(64), 30000);
  EXPECT_EQ(Plx::restartDelay(1000000), 30000);
}

// The decision needs both the code and the state. Code 61 restarts from FAILURE but not from
// DISCONNECTED, codes 63 and 65 do restart from DISCONNECTED, and a cancel, under way or finished,
// rules them out.
TEST(RestartPolicyTest, RestartRule) {
  using namespace Plx;
  EXPECT_TRUE(shouldRestart(61, FAILURE));
  EXPECT_FALSE(shouldRestart(61, DISCONNECTED));
  EXPECT_FALSE(shouldRestart(0, COMPLETED));
  for (const int code : {15, 17, 33, 58, 59, 60, 64}) EXPECT_FALSE(shouldRestart(code, FAILURE)) << code;
  for (const int code : {63, 65}) {
    EXPECT_TRUE(shouldRestart(code, DISCONNECTED)) << code;
    EXPECT_FALSE(shouldRestart(code, CANCELING)) << code;
    EXPECT_FALSE(shouldRestart(code, CANCELED)) << code;
  }
}

}  // namespace
