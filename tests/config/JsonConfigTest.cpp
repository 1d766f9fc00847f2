/*
 * Drives JsonConfig against real files in a temporary folder: loading, resetting to defaults,
 * checked getters, saving, and encrypted token storage. A typical test writes TessarinClient.json,
 * loads it into a store, and compares returned values, the text on disk and the captured log
 * lines. The key file named by TESSARIN_KEY_FILE decides which tokens can be read, so tests switch
 * that variable to act as another installation. Two tests use child processes, one to share tokens
 * through the file and one to be killed while saving.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>

#include <json/reader.h>

#include "common/Base64Codec.h"
#include "common/CryptoFilter.h"
#include "common/InstallationKeys.h"
#include "common/JsonConfigObfuscator.h"
#include "common/WindowsConfigChecker.h"
#include "config/JsonConfig.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LineCapture.h"
#include "tests/support/TempFolder.h"

namespace {

// Compared byte for byte with the file, so the name order, the three-space indent and the final
// newline all count. The exclusion list is stored empty; the getter adds its five built-in names
// itself.
const std::string kDefaultFile =
    "{\n"
    "   \"api-port\" : 10001,\n"
    "   \"automatic-exclusion-list\" : [],\n"
    "   \"log-level\" : \"info\",\n"
    "   \"rest-server\" : \"tessarin.example.com\",\n"
    "   \"update-url\" : \"updates.tessarin.example.com\"\n"
    "}\n";

// Accepts an object at the root and nothing else: "[1]" and "null" parse but give false. Comments
// in the text are no error for this reader's default settings.
bool parsesAsObject(const std::string& text, Json::Value* out = nullptr) {
  Json::Value root;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  const bool ok = reader->parse(text.data(), text.data() + text.size(), &root, &errors) && root.isObject();
  // Filled in even when parsing failed, so callers must look at the result first.
  if (out) *out = root;
  return ok;
}

// Messages of the captured lines of one logger, without time and logger prefix.
std::vector<std::string> messages(const LineCapture& capture, const std::string& tag) {
  std::vector<std::string> result;
  for (const std::string& line : capture.lines()) {
    const std::size_t at = line.find(tag);
    // Lines of other loggers or levels do not hold the tag and are dropped; the order of the rest
    // is kept.
    if (at != std::string::npos) result.push_back(line.substr(at + tag.size()));
  }
  return result;
}

// GoogleTest builds a new fixture for each test, so folder, key file and capture are not shared
// between tests. The members exist before SetUp runs, which is why it can already use temp.
class JsonConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This test's own installation key file, shared with the child processes it forks.
    ::setenv("TESSARIN_KEY_FILE", temp.file("installation.keys").c_str(), 1);
    // Several tests look for trace and debug lines, which a coarser level would filter out before
    // they reach the capture.
    for (const char* name : {"JsonConfig", "JsonValueHelper"}) logger::get_logger(name)->set_level(logger::trace);
  }
  std::string path() const { return temp.file("TessarinClient.json"); }
  std::string fileText() const { return temp.read("TessarinClient.json"); }
  // Uses load() and not initialize(), so a text that does not parse fails here instead of being
  // reset to the defaults. A second call overwrites the same file, while a store returned earlier
  // keeps its values in memory.
  std::unique_ptr<JsonConfig> storeWith(const std::string& text) {
    temp.write("TessarinClient.json", text);
    auto store = std::make_unique<JsonConfig>(fileops::FilePath(path()));
    // A fatal ASSERT returns without a value and cannot be used in a function that returns one,
    // hence EXPECT.
    EXPECT_TRUE(store->load()) << text;
    return store;
  }
  std::vector<std::string> warnings() const { return messages(capture, "[JsonConfig-WARN] "); }
  std::vector<std::string> errors() const { return messages(capture, "[JsonConfig-ERROR] "); }

  TempFolder temp;
  LineCapture capture;
};

// The designed (older) stored form of a token under the installation key file in use: AES-256-CTR with
// the token key and IV, then Base64.
std::string designedForm(const std::string& token) {
  using namespace tessarin::crypto;
  // The keys are fetched on each call, so the result depends on TESSARIN_KEY_FILE at that moment.
  // Tests switch the variable around a call to make a token of a foreign installation.
  const auto keys = InstallationKeys::forInstallation();
  const auto cipher =
      make_crypto_filter<aes_256_ctr_encryptor>(aes_security_key<32>(keys->tokenKey), keys->tokenIv);
  // Counter mode gives as many bytes as it takes, so the extra 64 are only spare room. The encoder
  // is told the written length, or that spare room would end up in the token.
  bytes_t out(token.size() + 64);
  const int written = cipher->process(out.data(), reinterpret_cast<const std::uint8_t*>(token.data()),
                                      static_cast<int>(token.size()));
  return Base64Codec().encodeBytes(out, written);
}

// Kills and reaps a child process however the test leaves its scope.
struct KilledChild {
  // Set to 0 once the test has reaped the child itself, so the destructor does not signal a number
  // that may belong to another process by then. The check also skips the -1 of a failed fork,
  // because kill(-1) addresses every process the caller may signal.
  pid_t pid;
  ~KilledChild() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

}  // namespace

// Whatever the fault, initialize() ends with the default text on disk and the defaults in memory;
// the cases differ only in what is logged.
TEST_F(JsonConfigTest, UnusableFilesAreResetToTheDefaults) {
  struct Case {
    const char* name;
    bool present;
    std::string content;
    // The parse message expected ahead of the reset message, or empty if there is none: an empty
    // file is reset without one. Positions count from 0, so in the 17 bytes of the syntax error
    // case byte 15 is the second comma, and for the blank text byte 2 is its end.
    std::string firstError;
  };
  const Case cases[] = {
      // A file that is only missing is no fault: one info line, no error.
      {"missing", false, "", ""},
      {"empty", true, "", ""},
      {"array", true, "[1]", "Cannot parse json config file contents: [1]"},
      // A text that does not parse is shown by its length and where reading it failed, never its content.
      {"syntax error", true, "{\"api-port\": 5,,}", "Cannot parse json config file contents: 17 bytes, not JSON at byte 15"},
      {"blank", true, " \n", "Cannot parse json config file contents: 2 bytes, not JSON at byte 2"},
      {"number", true, "12", "Cannot parse json config file contents: 12"},
      // Nesting deeper than the JSON reader takes makes it throw instead of failing.
      {"too deep", true, std::string(2000, '['), "Cannot parse json config file contents: 2000 bytes, not JSON, nested too deeply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture.clear();
    // A reset leaves a file behind, so the path is cleared first and a case without a file really
    // finds none.
    std::remove(path().c_str());
    if (c.present) temp.write("TessarinClient.json", c.content);
    JsonConfig store{fileops::FilePath(path())};
    store.initialize();
    EXPECT_EQ(fileText(), kDefaultFile);
    std::vector<std::string> expected;
    if (!c.firstError.empty())
      expected.push_back(c.firstError == "invalid config path: " ? c.firstError + path() : c.firstError);
    // The reset line comes second; the vectors are compared in order, so this also checks the
    // sequence.
    if (c.present) expected.push_back("Config file is not valid json format. Resetting config file to default");
    EXPECT_EQ(errors(), expected);
    EXPECT_EQ(messages(capture, "[JsonConfig-WARN] "), std::vector<std::string>{});
    EXPECT_EQ(messages(capture, "[JsonConfig-INFO] "),
              c.present ? std::vector<std::string>{}
                        : std::vector<std::string>{"Config file " + path() + " not found, defaults used"});
    EXPECT_EQ(store.getApiPort(), 10001);
  }
}

// A JSON null counts as a valid, empty configuration, unlike "[1]" or "12", so no reset takes
// place.
TEST_F(JsonConfigTest, NullFileIsAnEmptyConfigurationAndIsNotRewritten) {
  temp.write("TessarinClient.json", "null");
  JsonConfig store{fileops::FilePath(path())};
  store.initialize();
  EXPECT_EQ(fileText(), "null");
  EXPECT_TRUE(errors().empty());
  EXPECT_EQ(store.getLogLevel(), "info");
  ASSERT_TRUE(store.save());
  // Saving turns the null root into an object, and it gains a null log-level-overrides member
  // although no setter was called for it.
  EXPECT_EQ(fileText(), "{\n   \"log-level-overrides\" : null\n}\n");
}

// Saving does not create missing parent folders. The failure is logged, yet the getters answer
// with the defaults as if the reset had been stored.
TEST_F(JsonConfigTest, ResetThatCannotBeWrittenKeepsTheDefaultsInMemory) {
  JsonConfig store{fileops::FilePath(temp.file("no/such/folder/TessarinClient.json"))};
  store.initialize();
  EXPECT_EQ(errors().back(), "failed to store configuration to " + temp.file("no/such/folder/TessarinClient.json") +
                                ": No such file or directory");
  EXPECT_EQ(store.getRestServer(), "tessarin.example.com");
  EXPECT_EQ(store.getAutomaticExclusionList().size(), 5u);
  // A store without a path can be built; its save() reports failure by returning false.
  JsonConfig unnamed{fileops::FilePath()};
  EXPECT_FALSE(unnamed.save());
}

// Neither load() nor initialize() is called, so these are the getters' own fallback values and not
// members of the default file.
TEST_F(JsonConfigTest, DefaultsOfAnEmptyStore) {
  JsonConfig store{fileops::FilePath(path())};
  EXPECT_EQ(store.getConfigPath(), path());
  EXPECT_EQ(store.getAdminUrl(), "https://developer.tessarin.example.com/REST/v1.0");
  EXPECT_EQ(store.getUdpIpMtuSize(), 0);
  EXPECT_EQ(store.getApiPort(), 10001);
  EXPECT_EQ(store.getLogLevel(), "info");
  EXPECT_EQ(store.getRestVersion(), "/REST/v4.0/");
  EXPECT_EQ(store.getRestVersionV5(), "/REST/v5.0/");
  EXPECT_EQ(store.getRestServer(), "tessarin.example.com");
  EXPECT_EQ(store.getRestCallTimeout(), 30u);
  EXPECT_EQ(store.getUpdateUrl(), "updates.tessarin.example.com");
  EXPECT_EQ(store.getUpdateInfoFileName(), "tessarin-app-info.xml");
  EXPECT_EQ(store.getMinEventInterval(), 2u);
  EXPECT_EQ(store.getAnalyticsUrl(), "https://portals.tessarin.example.com/REST/v4.0/analytics");
  EXPECT_EQ(store.getUploadTeclRestarts(), "2147483646");
  EXPECT_EQ(store.getDownloadTeclRestarts(), "0");
  EXPECT_EQ(store.getUniqueIdSuffix(), "");
  EXPECT_EQ(store.getUpdateChecked(), "");
  EXPECT_EQ(store.getAckTimeout(), 15000u);
  EXPECT_EQ(store.getFileDetectionRetry(), 90u);
  EXPECT_FALSE(store.getSaveManifest());
  EXPECT_EQ(store.getRetryFrequency(), 120u);
  EXPECT_EQ(store.getFileInjectionQueueSize(), 100u);
  EXPECT_EQ(store.getRecordTransferEvents(), "off");
  EXPECT_EQ(store.getWsBrowserPort(), 0);
  EXPECT_TRUE(store.getWsBrowserSetting().isNull());
  // Built from the REST server, once as the host itself and once as a wildcard for its subdomains.
  EXPECT_EQ(store.getWsBrowserAllowedOrigins(),
            (std::vector<std::string>{"https://tessarin.example.com", "https://*.tessarin.example.com"}));
  EXPECT_EQ(store.getWsBrowserCertFile(), "");
  EXPECT_EQ(store.getWsBrowserKeyFile(), "");
  EXPECT_EQ(store.getStatisticPeriodSecs(), 3);
  // The setting is in hours and the result in seconds: 6 * 3600 = 21600. The log prune default
  // below is 24 * 3600 = 86400.
  EXPECT_EQ(store.getAutoRestartAfterSecs(), 21600);
  EXPECT_EQ(store.getCheckAdConfigSec(), 300u);
  EXPECT_EQ(store.getAutoLaunchIntervalSec(), 900u);
  EXPECT_EQ(store.getLogPruneCheckSecs(), 86400);
  // Must stand before the exclusion list is read, since that getter does warn on an empty store.
  EXPECT_TRUE(warnings().empty());
  // The exclusion list alone warns: the member is missing, which reads as the empty text.
  EXPECT_EQ(store.getAutomaticExclusionList(),
            (std::vector<std::string>{".ds_store", "._.ds_store", "thumbs.db", "desktop.ini", ".tessarin_do_not_delete"}));
  // Of the four quotes, the outer two belong to the message and the inner two are the empty text
  // written as JSON.
  EXPECT_TRUE(capture.hasLineContaining(
      "[JsonValueHelper-WARN] json value \"\"\"\" for key \"automatic-exclusion-list\" is not an array. Using default."));
}

// One row is one store: its members are parsed, one getter is called, and both the result and the
// complete list of warnings are compared. A getter that quietly falls back therefore differs from
// one that falls back with a warning.
TEST_F(JsonConfigTest, GettersCheckTheirValues) {
  using Getter = std::function<std::string(JsonConfig&)>;
  // Turns a numeric getter into one returning text, so that a single table can hold them all. A
  // bool is printed as a number, which is why save-manifest expects "1".
  auto num = [](auto f) { return Getter([f](JsonConfig& c) { return std::to_string(f(c)); }); };
  const Getter apiPort = num([](JsonConfig& c) { return c.getApiPort(); });
  const Getter logLevel = [](JsonConfig& c) { return c.getLogLevel(); };
  const Getter restart = num([](JsonConfig& c) { return c.getAutoRestartAfterSecs(); });
  const Getter prune = num([](JsonConfig& c) { return c.getLogPruneCheckSecs(); });
  const Getter restCall = num([](JsonConfig& c) { return c.getRestCallTimeout(); });
  const Getter ack = num([](JsonConfig& c) { return c.getAckTimeout(); });
  const Getter retry = num([](JsonConfig& c) { return c.getRetryFrequency(); });
  const Getter manifestWait = num([](JsonConfig& c) { return c.getManifestWaitSecs(); });
  const Getter stall = num([](JsonConfig& c) { return c.getAutoDeliveryStallSecs(); });
  const Getter checkAd = num([](JsonConfig& c) { return c.getCheckAdConfigSec(); });
  const Getter launch = num([](JsonConfig& c) { return c.getAutoLaunchIntervalSec(); });
  const Getter record = [](JsonConfig& c) { return c.getRecordTransferEvents(); };
  const Getter checked = [](JsonConfig& c) { return c.getUpdateChecked(); };
  const Getter uniqueId = [](JsonConfig& c) { return c.getUniqueIdSuffix(); };
  const Getter upload = [](JsonConfig& c) { return c.getUploadTeclRestarts(); };
  const Getter mtu = num([](JsonConfig& c) { return c.getUdpIpMtuSize(); });
  const Getter manifest = num([](JsonConfig& c) { return c.getSaveManifest(); });
  const Getter analytics = [](JsonConfig& c) { return c.getAnalyticsUrl(); };
  // The list is joined with single blanks, so the order of the origins is checked as well. Entries
  // that are not text, like the 5 in one case, have to be missing from the result.
  const Getter origins = [](JsonConfig& c) {
    std::string joined;
    for (const std::string& origin : c.getWsBrowserAllowedOrigins()) joined += (joined.empty() ? "" : " ") + origin;
    return joined;
  };
  const Getter browserFiles = [](JsonConfig& c) { return c.getWsBrowserCertFile() + " " + c.getWsBrowserKeyFile(); };

  const std::string portWarning = " in config file is not an integer between 1 and 65535, using default: 10001";
  const std::string hoursTail = "\". Should be at least 0.1 hours (6 minutes). Using default of ";
  // A row of the table; its members go between the braces of an otherwise empty object, so an
  // empty text tests the default.
  struct Case {
    std::string members;
    // Points to one of the getters above, which live until the end of the test, so no
    // std::function is copied into the rows.
    const Getter* getter;
    // An empty warning means that no warning may be logged at all, not that it goes unchecked.
    std::string expected, warning;
  };
  // Limits are tried on both sides: port 65535 is kept, 65536 becomes 10001. Hours turn into
  // seconds, so 0.1 gives 360; below that the default is used, above 8760 the result is held at
  // 8760 * 3600 = 31536000. The hours pass through a float, which shows 1e30 as
  // 1000000015047466219876688855040 and turns 1e300 into inf. A numeric unique-id is cut towards
  // zero and gets a dash in front: -3.9 gives "--3", while 3000000000 is beyond a signed 32-bit
  // int and gives an empty text.
  const Case cases[] = {
      {"\"api-port\": 1", &apiPort, "1", ""},
      {"\"api-port\": 65535", &apiPort, "65535", ""},
      {"\"api-port\": 0", &apiPort, "10001", "Api port: 0" + portWarning},
      {"\"api-port\": 65536", &apiPort, "10001", "Api port: 65536" + portWarning},
      {"\"api-port\": -1", &apiPort, "10001", "Api port: -1" + portWarning},
      {"\"api-port\": \"10001\"", &apiPort, "10001", "Api port: \"10001\"" + portWarning},
      {"\"api-port\": 10.5", &apiPort, "10001", "Api port: 10.5" + portWarning},
      {"\"api-port\": 1e30", &apiPort, "10001", "Api port: 1e+30" + portWarning},
      {"\"log-level\": \"DEBUG\"", &logLevel, "debug", ""},
      {"\"log-level\": \"verbose\"", &logLevel, "info",
       "Log level: \"verbose\" in config file is not a valid log level, using default: info"},
      {"\"auto-restart-after-hrs\": 0.1", &restart, "360", ""},
      {"\"auto-restart-after-hrs\": 0.05", &restart, "21600",
       "Invalid json config value \"0.050000\" for \"auto-restart-after-hrs" + hoursTail + "6 hours."},
      {"\"auto-restart-after-hrs\": -1", &restart, "21600",
       "Invalid json config value \"-1.000000\" for \"auto-restart-after-hrs" + hoursTail + "6 hours."},
      {"\"log-prune-check-hrs\": 2", &prune, "7200", ""},
      {"\"log-prune-check-hrs\": 8760", &prune, "31536000", ""},
      {"\"log-prune-check-hrs\": 0.5", &prune, "1800", ""},
      {"\"log-prune-check-hrs\": 0.001", &prune, "86400",
       "Invalid json config value \"0.001000\" for \"log-prune-check-hrs" + hoursTail + "24 hours."},
      {"\"log-prune-check-hrs\": 0", &prune, "86400",
       "Invalid json config value \"0.000000\" for \"log-prune-check-hrs" + hoursTail + "24 hours."},
      // Absurd values are clamped to one year instead of overflowing the seconds.
      {"\"auto-restart-after-hrs\": 1e30", &restart, "31536000",
       "Invalid json config value \"1000000015047466219876688855040.000000\" for \"auto-restart-after-hrs\". "
       "Should be at most 8760 hours (one year). Using 8760 hours."},
      {"\"log-prune-check-hrs\": 1e300", &prune, "31536000",
       "Invalid json config value \"inf\" for \"log-prune-check-hrs\". Should be at most 8760 hours (one year). "
       "Using 8760 hours."},
      {"\"log-prune-check-hrs\": 18446744073709551615", &prune, "31536000",
       "Invalid json config value \"18446744073709551616.000000\" for \"log-prune-check-hrs\". Should be at most "
       "8760 hours (one year). Using 8760 hours."},
      {"\"rest-call-timeout\": 29", &restCall, "30",
       "Value \"29\" for json config key \"rest-call-timeout\" is smaller than minimum of 30 seconds. Using default "
       "value of 30 seconds."},
      {"\"rest-call-timeout\": 4294967295", &restCall, "4294967295", ""},
      {"\"ack-timeout\": 20", &ack, "15000",
       "Value \"20\" for json config key \"ack-timeout\" is smaller than minimum of 30 seconds. Using default value "
       "of 15000 seconds."},
      {"\"ack-timeout\": 30", &ack, "30", ""},
      {"\"retry-frequency\": 0", &retry, "120",
       "Value \"0\" for json config key \"retry-frequency\" is smaller than minimum of 30 seconds. Using default "
       "value of 120 seconds."},
      {"", &manifestWait, "600", ""},
      {"\"manifest-wait-secs\": 9", &manifestWait, "600",
       "Value \"9\" for json config key \"manifest-wait-secs\" is smaller than minimum of 10 seconds. Using default "
       "value of 600 seconds."},
      {"\"manifest-wait-secs\": 10", &manifestWait, "10", ""},
      {"", &stall, "3600", ""},
      {"\"auto-delivery-stall-secs\": 59", &stall, "3600",
       "Value \"59\" for json config key \"auto-delivery-stall-secs\" is smaller than minimum of 60 seconds. Using "
       "default value of 3600 seconds."},
      {"\"auto-delivery-stall-secs\": 60", &stall, "60", ""},
      {"\"check-ad-config-sec\": 29", &checkAd, "300",
       "Value \"29\" for json config key \"check-ad-config-sec\" is smaller than minimum of 30 seconds. Using "
       "default value of 300 seconds."},
      {"\"auto-launch-interval-sec\": 59", &launch, "900",
       "Value \"59\" for json config key \"auto-launch-interval-sec\" is smaller than minimum of 60 seconds. Using "
       "default value of 900 seconds."},
      {"\"auto-launch-interval-sec\": 60", &launch, "60", ""},
      {"\"record-transfer-events\": \"TRACE\"", &record, "trace", ""},
      {"\"record-transfer-events\": \"all\"", &record, "off",
       "Invalid value for record-transfer-events: all. Valid values: off/info/trace, using value \"off\"."},
      {"\"update-checked\": \"2024-01-05 10:00:00\"", &checked, "2024-01-05 10:00:00", ""},
      {"\"update-checked\": \"5 Jan 2024\"", &checked, "", ""},
      {"\"unique-id\": \"7\"", &uniqueId, "-7", ""},
      {"\"unique-id\": 12", &uniqueId, "-12", ""},
      {"\"unique-id\": -3.9", &uniqueId, "--3", ""},
      {"\"unique-id\": 3000000000", &uniqueId, "", ""},
      {"\"unique-id\": 1e30", &uniqueId, "", ""},
      {"\"unique-id\": true", &uniqueId, "", ""},
      {"\"unique-id\": \"\"", &uniqueId, "", ""},
      {"\"upload-tecl-restarts\": 5", &upload, "5", ""},
      {"\"udp-ip-mtu-size\": 1400", &mtu, "1400", ""},
      {"\"save-manifest\": \"True\"", &manifest, "1", ""},
      {"\"rest-server\": \"portal.test\", \"rest-version\": \"/v/\"", &analytics, "https://portals.portal.test/v/analytics",
       ""},
      {"\"rest-server\": \"portal.test\"", &origins, "https://portal.test https://*.portal.test", ""},
      {"\"wsbrowser-allowed-origins\": [\"http://127.0.0.1:8080\", 5, \"https://*.b.test\"]", &origins,
       "http://127.0.0.1:8080 https://*.b.test", ""},
      {"\"wsbrowser-allowed-origins\": []", &origins, "https://tessarin.example.com https://*.tessarin.example.com", ""},
      {"\"wsbrowser-allowed-origins\": \"https://a.test\"", &origins,
       "https://tessarin.example.com https://*.tessarin.example.com", ""},
      {"\"wsbrowser-cert-file\": \"/etc/c.pem\", \"wsbrowser-key-file\": \"/etc/k.pem\"", &browserFiles,
       "/etc/c.pem /etc/k.pem", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    capture.clear();
    JsonConfig store{fileops::FilePath(path())};
    // parse() takes the text directly, so this test needs no file at the store's path.
    ASSERT_TRUE(store.parse("{" + c.members + "}"));
    // Cleared after parsing, so that only lines logged by the getter are compared.
    capture.clear();
    EXPECT_EQ((*c.getter)(store), c.expected);
    const std::vector<std::string> expected = c.warning.empty() ? std::vector<std::string>{}
                                                                : std::vector<std::string>{c.warning};
    EXPECT_EQ(warnings(), expected);
  }
}

// The first call builds the list and later calls return the same one, so a changed setting has no
// effect on a store that has already been asked.
TEST_F(JsonConfigTest, ExclusionListIsBuiltOnce) {
  auto store = storeWith(R"({"automatic-exclusion-list": ["Thumbs.DB", "Cache.tmp", "cache.tmp", 4]})");
  // The built-in names come first and the file's entries follow in lower case. "Thumbs.DB" matches
  // a built-in name and is not added again, but the two spellings of cache.tmp both stay, since
  // entries are not compared with each other. The number 4 is skipped.
  const std::vector<std::string> expected{".ds_store", "._.ds_store", "thumbs.db", "desktop.ini",
                                          ".tessarin_do_not_delete", "cache.tmp", "cache.tmp"};
  EXPECT_EQ(store->getAutomaticExclusionList(), expected);
  store->setValue("automatic-exclusion-list", JsonValueHelper::toJsonArray({"other"}));
  EXPECT_EQ(store->getAutomaticExclusionList(), expected);
}

TEST_F(JsonConfigTest, PersistingSettersRewriteTheWholeFile) {
  const std::string original =
      "{\n   // kept comment\n   \"zz-unknown\" : { \"a\" : [ 1, 2 ] },\n   \"api-port\" : 10002,\n   \"wsbrowser-setting\" : null\n}\n";
  auto store = storeWith(original);

  store->setLogLevel("Debug");
  // An unknown level does not leave the earlier "debug" in force: the getter answers "info"
  // afterwards.
  store->setLogLevel("verbose");
  EXPECT_EQ(store->getLogLevel(), "info");
  store->setLogLevel("debug");
  EXPECT_EQ(store->getLogLevel(), "debug");
  EXPECT_EQ(fileText(), original);  // setLogLevel does not save
  EXPECT_TRUE(capture.hasLineContaining("[JsonConfig-TRACE] Setting log-level to debug"));

  // The first setter here that saves, and it writes the whole store: the log level set earlier
  // reaches the file along with the port. Members come out sorted by name, unknown ones are kept,
  // and the comment moves with the member it stood above.
  ASSERT_TRUE(store->setWsBrowserPort(8080));
  EXPECT_EQ(fileText(),
            "{\n   \"api-port\" : 10002,\n   \"log-level\" : \"debug\",\n   \"log-level-overrides\" : null,\n"
            "   \"wsbrowser-port\" : 8080,\n   \"wsbrowser-setting\" : null,\n   // kept comment\n"
            "   \"zz-unknown\" : {\n      \"a\" : [ 1, 2 ]\n   }\n}\n");

  Json::Value setting;
  setting["allowed"] = JsonValueHelper::toJsonArray({"https://a.test"});
  ASSERT_TRUE(store->setWsBrowserSetting(setting));
  ASSERT_TRUE(store->setStatisticPeriodSecs(7));
  ASSERT_TRUE(store->setUpdateCheckedNow());
  const std::string checked = store->getUpdateChecked();
  EXPECT_TRUE(std::regex_match(checked, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << checked;

  // A second store reads the file afresh, which shows that the values were written and not merely
  // held in memory.
  JsonConfig reread{fileops::FilePath(path())};
  ASSERT_TRUE(reread.load());
  EXPECT_EQ(reread.getWsBrowserPort(), 8080);
  EXPECT_EQ(reread.getWsBrowserSetting(), setting);
  EXPECT_EQ(reread.getStatisticPeriodSecs(), 7);
  EXPECT_EQ(reread.getUpdateChecked(), checked);
  EXPECT_EQ(reread.getApiPort(), 10002);

  ASSERT_TRUE(store->setUpdateCheckedFarFuture());
  // Four-digit years sort as text in the same order as numbers, so comparing the first four
  // characters is enough.
  EXPECT_GT(store->getUpdateChecked().substr(0, 4), checked.substr(0, 4));

  // The file has to go first, because mkdir fails on a name that is taken.
  std::remove(path().c_str());
  ::mkdir(path().c_str(), 0755);  // a folder where the file should be: the write fails, root keeps the value
  capture.clear();
  EXPECT_FALSE(store->setWsBrowserPort(9));
  // A false result means that the value is not on disk; the store in memory already uses it.
  EXPECT_EQ(store->getWsBrowserPort(), 9);
  EXPECT_EQ(errors(), std::vector<std::string>{"failed to store configuration to " + path() + ": Is a directory"});
}

// A backup moves the list to log-level-overrides-backup, and a restore moves it back and removes
// the backup member. Since it is a move, backing up twice without a restore between replaces the
// saved list with null, and the overrides are lost.
TEST_F(JsonConfigTest, BackupAndRestoreOfTheOverrides) {
  auto store = storeWith(R"({"log-level-overrides": [{"category": "A", "level": "trace"}]})");
  store->backupLogLevelOverrides();
  store->backupLogLevelOverrides();  // a second backup moves the now missing list: the backup is null
  store->restoreLogLevelOverrides();
  ASSERT_TRUE(store->save());
  Json::Value root;
  ASSERT_TRUE(parsesAsObject(fileText(), &root));
  EXPECT_TRUE(root.isMember("log-level-overrides"));
  EXPECT_TRUE(root["log-level-overrides"].isNull());
  EXPECT_FALSE(root.isMember("log-level-overrides-backup"));

  // With a single backup the same round trip brings the list back intact.
  auto other = storeWith(R"({"log-level-overrides": [{"category": "A", "level": "trace"}]})");
  other->backupLogLevelOverrides();
  other->restoreLogLevelOverrides();
  ASSERT_TRUE(other->save());
  ASSERT_TRUE(parsesAsObject(fileText(), &root));
  EXPECT_EQ(root["log-level-overrides"][0]["category"].asString(), "A");
  EXPECT_FALSE(root.isMember("log-level-overrides-backup"));
}

// Covers how initialize() sets the general level and then the override of single loggers,
// including entries of the wrong shape, which must not stop the ones after them.
TEST_F(JsonConfigTest, LogLevelsAndOverridesAreApplied) {
  temp.write("TessarinClient.json", R"({
    "log-level": "Debug",
    "tokens": {"id-1": "c2VjcmV0"},
    "log-level-overrides": [
      {"category": "OverrideTrace", "level": "TRACE"},
      {"category": "OverrideBogus", "level": "bogus"},
      {"category": "OverrideError", "level": "error"},
      {"category": 5, "level": "trace"},
      3,
      {"category": "OverrideNumber", "level": 7},
      {"category": "OverrideFlag", "level": true},
      {"category": "", "level": "trace"},
      {"category": "NoLevel"}
    ]})");
  // Fetched before initialize(), so the checks below also show that a logger which already exists
  // takes on the configured level.
  auto plain = logger::get_logger("PlainLogger");
  JsonConfig store{fileops::FilePath(path())};
  store.initialize();
  // The two lines without a name belong to the numeric category and the bare 3. The empty category
  // and the entry without a level are passed over silently.
  EXPECT_EQ(warnings(), (std::vector<std::string>{"Invalid override log level for ", "Invalid override log level for ",
                                                  "Invalid override log level for OverrideNumber"}));
  // Here error is 0, info is 2 and trace is 4. A level that is unknown text or a bool falls back
  // to info, while the number 7 drops its entry altogether.
  EXPECT_EQ(store.getLogLevelOverrides(),
            (std::vector<std::pair<std::string, int>>{
                {"OverrideTrace", 4}, {"OverrideBogus", 2}, {"OverrideError", 0}, {"OverrideFlag", 2}}));
  EXPECT_TRUE(plain->is_enabled(logger::debug));
  EXPECT_FALSE(plain->is_enabled(logger::trace));
  EXPECT_TRUE(logger::get_logger("OverrideTrace")->is_enabled(logger::trace));
  EXPECT_FALSE(logger::get_logger("OverrideBogus")->is_enabled(logger::debug));
  EXPECT_TRUE(logger::get_logger("OverrideBogus")->is_enabled(logger::info));
  EXPECT_FALSE(logger::get_logger("OverrideError")->is_enabled(logger::warning));
  const auto debug = messages(capture, "[JsonConfig-DEBUG] ");
  ASSERT_EQ(debug.size(), 2u);
  EXPECT_EQ(debug[0], "Set log level: debug");
  // The root on one line with every token masked.
  EXPECT_EQ(debug[1].rfind("config file: {\"log-level\":\"Debug\",", 0), 0u) << debug[1];
  // With tokens as the last member, the two closing braces end the tokens object and the root.
  EXPECT_NE(debug[1].find("\"tokens\":{\"id-1\":\"******\"}}"), std::string::npos) << debug[1];
  EXPECT_EQ(debug[1].find("c2VjcmV0"), std::string::npos);
}

// The unparsed text may hold tokens, so the log line gives only its size and position. Counting
// from 0, byte 51 of the 55 is the first letter of "oops", where a member name should start.
TEST_F(JsonConfigTest, SecretsNeverReachTheParseErrorLine) {
  temp.write("TessarinClient.json", "{\"token\": \"bGVnYWN5\", \"tokens\": {\"a\": \"c2VjcmV0\"}, oops");
  JsonConfig store{fileops::FilePath(path())};
  store.initialize();
  // The parse message is logged first, and the notice about the reset follows it.
  EXPECT_EQ(errors().front(), "Cannot parse json config file contents: 55 bytes, not JSON at byte 51");
  EXPECT_EQ(fileText(), kDefaultFile);
}

// Found by fuzzing the store's load: a file with a NUL byte that does not parse hung the masking of
// its error line for ever.
TEST_F(JsonConfigTest, FileWithNulThatDoesNotParseIsReset) {
  // Built by length, because a NUL inside a literal would end the text when it is turned into a
  // std::string.
  const std::string nul(1, '\0');
  temp.write("TessarinClient.json", "{\"token\": x" + nul + "y, oops");
  JsonConfig store{fileops::FilePath(path())};
  store.initialize();
  // Byte 10 is the x, where a value should begin; the NUL after it still counts towards the 19
  // bytes.
  EXPECT_EQ(errors().front(), "Cannot parse json config file contents: 19 bytes, not JSON at byte 10");
  EXPECT_EQ(fileText(), kDefaultFile);
}

// Found by fuzzing: a long value overflowed the stack of the date rule's regular expression.
TEST_F(JsonConfigTest, LongUpdateCheckedValue) {
  const std::string date = "2024-01-05 " + std::string(100000, 'x');
  // Only the beginning has to look like a date. What follows is not cut off, so the whole long
  // value comes back.
  EXPECT_EQ(storeWith("{\"update-checked\": \"" + date + "\"}")->getUpdateChecked(), date);
  EXPECT_EQ(storeWith("{\"update-checked\": \"" + std::string(100000, '1') + "\"}")->getUpdateChecked(), "");
  struct Case {
    const char* text;
    bool kept;
  };
  // The year has one to four digits, month and day one or two, with a dash, slash, dot or blank
  // between them: "1-2-3" passes, "12345-1-1" and "2024-123-1" do not. Further text may follow,
  // but a line break anywhere makes the value read as empty.
  const Case cases[] = {{"1-2-3", true},        {"2024/1/5", true},   {"2024.01.05x", true},  {"12345-1-1", false},
                        {"2024-123-1", false},  {"2024-1-", false},   {"-1-1", false},        {"2024 01 05", true},
                        {"2024_01_05", false},  {"2024-01-05\n1", false}, {"2024-01-05\r", false}, {"", false}};
  for (const Case& c : cases) {
    auto store = storeWith(Json::Value(Json::objectValue).toStyledString());
    // Set through the store and not written into the file text, so the line breaks need no JSON
    // escaping.
    store->setValue("update-checked", Json::Value(c.text));
    EXPECT_EQ(store->getUpdateChecked(), c.kept ? c.text : "") << c.text;
  }
}

// Found by fuzzing: the styled writer cut a name at a NUL byte and every writer turns bytes that are not
// UTF-8 into U+FFFD, so a token stored under such a name could not be found after a reload (or took the
// place of another one). Such names are refused; a file holding one is not rewritten.
TEST_F(JsonConfigTest, NamesTheFileCannotKeepAreRefused) {
  auto store = storeWith("{}");
  // The explicit length keeps the NUL and the byte after it. The other two names end in the lead
  // byte of a longer UTF-8 sequence whose remaining bytes are missing.
  for (const std::string& id : {std::string("a\0b", 3), std::string("caf\xE9"), std::string("\xC3")}) {
    capture.clear();
    store->addToken(id, "secret");
    EXPECT_EQ(store->getToken(id), "");
    // A save would have reformatted the text, so an unchanged "{}" shows that the refusal came
    // before any write.
    EXPECT_EQ(fileText(), "{}");
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0].rfind("cannot store the token of autoDeliveryId \"", 0), 0u) << errors()[0];
  }
  // The capture is cleared in each round, so this is the line of the last name. Bytes outside
  // UTF-8 are shown as hex escapes, which keeps the log readable.
  EXPECT_EQ(errors()[0], "cannot store the token of autoDeliveryId \"\\xC3\": the name is not valid UTF-8");
  // One bad name refuses the whole map: "fine" is not stored either.
  store->setTokens({{"fine", "x"}, {std::string("a\0", 2), "y"}});
  EXPECT_FALSE(store->hasTokens());
  EXPECT_EQ(errors().back(), "cannot store the tokens, autoDeliveryId \"a\\x00\": the name holds a NUL byte");
  Json::Value setting;
  // The rule covers member names inside a setting, not just token ids.
  setting["port\xFF"] = 1;
  EXPECT_FALSE(store->setWsBrowserSetting(setting));
  EXPECT_EQ(errors().back(), "cannot store wsbrowser-setting: member name \"port\\xFF\" is not valid UTF-8");
  EXPECT_EQ(fileText(), "{}");

}

// Found by driving the store from outside: one text of the file that is not UTF-8 made every later save
// fail, and addToken ignored that, so a token added then lived in memory only and was gone after a
// restart. The file's texts are written back byte for byte, a refused text is said so, and the store
// still saves.
TEST_F(JsonConfigTest, TextsTheWriterCannotWriteAreKeptByteForByteAndTheStoreStillSaves) {
  // The first id holds an escaped NUL, while C1, E9 and C3 stand in the text as raw bytes that are
  // not valid UTF-8. The ids "a\0b" and "a" would become one if a name were cut at the NUL.
  const std::string handWritten = "{\"tokens\": {\"a\\u0000b\": \"x\", \"a\": \"y\"}, \"name\xC1\": \"caf\xE9\\\"\\n\","
                                  " \"list\": [\"\xC3\", 1]}";
  auto loaded = storeWith(handWritten);
  Json::Value before;
  ASSERT_TRUE(parsesAsObject(handWritten, &before));

  // The strict rule applies to new names only: this id is refused although the loaded file already
  // holds bytes of the same kind.
  EXPECT_FALSE(loaded->addToken("caf\xE9", "refused-secret"));
  EXPECT_EQ(errors().back(), "cannot store the token of autoDeliveryId \"caf\\xE9\": the name is not valid UTF-8");
  EXPECT_TRUE(loaded->addToken("auto-1", "kept-secret"));
  EXPECT_TRUE(loaded->setStatisticPeriodSecs(5));

  // Everything below is read from the saved file, so it has been through the writer and the parser
  // once.
  auto reloaded = storeWith(fileText());
  EXPECT_EQ(reloaded->getToken("auto-1"), "kept-secret");
  EXPECT_EQ(reloaded->getStatisticPeriodSecs(), 5);
  Json::Value after;
  ASSERT_TRUE(parsesAsObject(fileText(), &after));
  for (const char* key : {"list"}) EXPECT_EQ(after[key], before[key]) << key;
  const std::string name("name\xC1");
  EXPECT_EQ(after[name].asString(), "caf\xE9\"\n");
  // The length is given so that the lookup uses all three bytes; a plain literal would find "a"
  // instead.
  EXPECT_EQ(after["tokens"][std::string("a\0b", 3)].asString(), "x");
  EXPECT_EQ(after["tokens"]["a"].asString(), "y");
  // The two ids from the loaded file and auto-1, so none was merged or dropped.
  EXPECT_EQ(after["tokens"].size(), 3u);
}

// Found by fuzzing the store: the styled writer takes a text ending in a blank for one already indented,
// so after a kept comment that ended in a blank it wrote the next member, or the closing brace, on the
// comment's line; the next read lost that member, or found no JSON and reset the whole file.
TEST_F(JsonConfigTest, CommentsEndingInABlankTakeNoMemberWithThem) {
  // The blank-ended comments stand before a closing brace, between members, above the root and
  // inside an array, so that each place where the writer goes on after a comment is exercised.
  const std::string cases[] = {
      "{\"b\": 1 // x \n}",
      "{\"api-port\": 10002, // first \n \"zz\": 1 /* last */ \t\n}",
      "// on top \n{\"a\": [1, 2 // in the list \n], \"c\": \"x\"}",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    auto store = storeWith(text);
    Json::Value before;
    ASSERT_TRUE(JsonValueHelper::parseText(text, before, false));
    ASSERT_TRUE(store->save());
    Json::Value after;
    ASSERT_TRUE(JsonValueHelper::parseText(fileText(), after, false)) << fileText();
    // Looking up a missing name yields null, so a member swallowed by a comment shows up as a
    // difference. The comparison covers values and leaves comments out.
    for (const std::string& name : before.getMemberNames()) EXPECT_EQ(after[name], before[name]) << name << "\n" << fileText();
    // The rewritten text must load and save again, since damage could also appear in a second
    // round.
    EXPECT_TRUE(storeWith(fileText())->save());
  }
}

// Follows tokens through adding, reading, removing and replacing. Each change is saved at once, so
// the file can be checked after every step, and neither the file nor the log may show a secret in
// the clear.
TEST_F(JsonConfigTest, TokensAreStoredEncrypted) {
  auto store = storeWith("{}");
  EXPECT_FALSE(store->hasTokens());
  EXPECT_EQ(messages(capture, "[JsonConfig-DEBUG] ").back(), "called hasTokens but no tokens in the config");
  // An empty id or an empty token is ignored without a save, which the unchanged file text below
  // confirms.
  store->addToken("", "t");
  store->addToken("id", "");
  EXPECT_EQ(fileText(), "{}");

  store->addToken("id-1", "first-secret");
  store->addToken("id-2", "second-secret");
  EXPECT_TRUE(capture.hasLineContaining("[JsonConfig-TRACE] Adding autoDeliveryId: id-1"));
  EXPECT_FALSE(capture.hasLineContaining("first-secret"));
  const std::string text = fileText();
  EXPECT_EQ(text.find("first-secret"), std::string::npos);
  Json::Value root;
  ASSERT_TRUE(parsesAsObject(text, &root));
  EXPECT_TRUE(JsonConfigObfuscator::isCheckedForm(root["tokens"]["id-1"].asString()));
  // The text found in the file decrypts to the token, so it is the stored form of that token and
  // not merely something of the right shape.
  EXPECT_EQ(store->decryptToken(root["tokens"]["id-1"].asString()), "first-secret");

  EXPECT_EQ(store->getToken("id-1"), "first-secret");
  capture.clear();
  // An id that is not there is a normal answer while other tokens exist: the result is empty and
  // nothing is logged.
  EXPECT_EQ(store->getToken("unknown"), "");
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_TRUE(store->hasTokens());
  EXPECT_TRUE(store->hasToken("second-secret"));
  // hasToken() looks for the secret itself and not for an id, so an id that is in use still gives
  // false.
  EXPECT_FALSE(store->hasToken("id-2"));
  EXPECT_EQ(store->getTokens(),
            (std::map<std::string, std::string>{{"id-1", "first-secret"}, {"id-2", "second-secret"}}));

  // An id with a NUL inside names no token: "id-1" is not removed by its first part.
  store->removeToken(std::string("id-1\0x", 6));
  EXPECT_EQ(store->getToken("id-1"), "first-secret");
  store->removeToken("id-1");
  store->removeToken("absent");
  // Removing the last token takes the whole tokens member away, so the root no longer has it.
  store->removeToken("id-2");
  ASSERT_TRUE(parsesAsObject(fileText(), &root));
  EXPECT_FALSE(root.isMember("tokens"));
  capture.clear();
  store->removeToken("id-2");
  EXPECT_EQ(messages(capture, "[JsonConfig-DEBUG] "),
            std::vector<std::string>{"called removeToken but no tokens in the config"});

  // setTokens() replaces the complete set and does not merge it with tokens stored before.
  store->setTokens({{"a", "x"}, {"b", "y"}});
  EXPECT_EQ(store->getTokens(), (std::map<std::string, std::string>{{"a", "x"}, {"b", "y"}}));
  store->setTokens({});
  ASSERT_TRUE(parsesAsObject(fileText(), &root));
  // Setting an empty map leaves a null tokens member in the file, whereas removing the last token
  // drops the member. Readers have to treat both as no tokens.
  EXPECT_TRUE(root.isMember("tokens") && root["tokens"].isNull());
  capture.clear();
  EXPECT_TRUE(store->getTokens().empty());
  EXPECT_TRUE(capture.hasLineContaining("[JsonConfig-TRACE] key tokens tokens object does not exist, returning null"));
  EXPECT_TRUE(capture.hasLineContaining("[JsonConfig-DEBUG] called getTokens but no tokens in the config"));
}

// A file edited by hand may hold anything under "tokens". Reading must then give empty answers and
// a log line, and adding must still work.
TEST_F(JsonConfigTest, MalformedTokensObjects) {
  auto store = storeWith(R"({"tokens": "text"})");
  EXPECT_FALSE(store->hasTokens());
  EXPECT_TRUE(capture.hasLineContaining("[JsonConfig-TRACE] key tokens tokens is not an object"));
  EXPECT_EQ(store->getToken("a"), "");
  EXPECT_TRUE(capture.hasLineContaining("[JsonConfig-DEBUG] called getToken but no token in the config"));
  EXPECT_FALSE(store->hasToken("a"));
  EXPECT_TRUE(capture.hasLineContaining("[JsonConfig-DEBUG] token does not exist"));
  // The text standing in place of the object is replaced, so the new token can be stored.
  store->addToken("a", "b");
  EXPECT_EQ(store->getToken("a"), "b");

  auto mixed = storeWith(R"({"tokens": {"n": 5, "o": {}}})");
  // This counts members without looking at them, so it can be true while getTokens() finds no
  // usable token.
  EXPECT_TRUE(mixed->hasTokens());
  EXPECT_EQ(mixed->getToken("n"), "");
  EXPECT_TRUE(mixed->getTokens().empty());
}

// Token encryption must not depend on anything held only in one process: the two share nothing but
// the JSON file and the key file.
TEST_F(JsonConfigTest, TokensAreReadBackByAnotherProcess) {
  storeWith("{}");
  // A failed check inside the child would not be counted in this process, so the child reports a
  // short text that is compared here.
  const std::string childResult = runInChildProcess([this] {
    JsonConfig writer{fileops::FilePath(path())};
    if (!writer.load()) return std::string("load failed");
    writer.addToken("auto-7", "shared-secret");
    return writer.getTokens().size() == 1 ? std::string("ok") : std::string("not stored");
  });
  ASSERT_EQ(childResult, "ok");
  EXPECT_EQ(fileText().find("shared-secret"), std::string::npos);
  JsonConfig reader{fileops::FilePath(path())};
  ASSERT_TRUE(reader.load());
  EXPECT_EQ(reader.getToken("auto-7"), "shared-secret");
}

// A token written under one key file and read under another (another HOME, a deleted key file) reads
// as missing with one error line, and stays in the file for the key file it belongs to.
TEST_F(JsonConfigTest, TokenOfAnotherKeyFileReadsAsMissing) {
  storeWith("{}")->setTokens({{"mine", "first-secret"}});
  ::setenv("TESSARIN_KEY_FILE", temp.file("other.keys").c_str(), 1);
  auto store = storeWith(fileText());
  // This saves the whole file under the second key and must carry the entry it cannot decrypt
  // along unchanged.
  store->addToken("theirs", "second-secret");
  capture.clear();
  EXPECT_EQ(store->getToken("mine"), "");
  EXPECT_EQ(errors(), std::vector<std::string>{"unable to decrypt token: stored token fails its check (written with "
                                               "another installation key file, or damaged)"});
  EXPECT_EQ(store->getTokens(), (std::map<std::string, std::string>{{"theirs", "second-secret"}}));
  // A token that cannot be read yields an empty text, which must not make a search for the empty
  // token succeed.
  EXPECT_FALSE(store->hasToken(""));
  EXPECT_TRUE(store->hasToken("second-secret"));
  // True because of the readable token; the unreadable one is still in the file beside it.
  EXPECT_TRUE(store->hasTokens());
  for (const std::string& line : capture.lines()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;

  ::setenv("TESSARIN_KEY_FILE", temp.file("installation.keys").c_str(), 1);
  // Back under its own key file the first token reads again, so the save made under the other key
  // did not alter it.
  EXPECT_EQ(storeWith(fileText())->getToken("mine"), "first-secret");
}

TEST_F(JsonConfigTest, DesignedFormTokensAreReadAndRewrittenOnTheNextSave) {
  const std::string designed = designedForm("portal-token-0001");
  ::setenv("TESSARIN_KEY_FILE", temp.file("other.keys").c_str(), 1);
  const std::string foreign = designedForm("portal-token-0002");
  ::setenv("TESSARIN_KEY_FILE", temp.file("installation.keys").c_str(), 1);
  // One token made under the key file now in use and one made under another, both in the older
  // form.
  auto store = storeWith("{\"tokens\": {\"a\": \"" + designed + "\", \"b\": \"" + foreign + "\"}}");
  EXPECT_EQ(store->getToken("a"), "portal-token-0001");
  capture.clear();
  EXPECT_EQ(store->getToken("b"), "");  // another key's designed form decrypts to no plausible token
  EXPECT_EQ(errors().size(), 1u);

  // The setting itself does not matter; it only causes a save, and that save rewrites the readable
  // old token in the checked form.
  ASSERT_TRUE(store->setStatisticPeriodSecs(5));
  Json::Value root;
  ASSERT_TRUE(parsesAsObject(fileText(), &root));
  EXPECT_TRUE(JsonConfigObfuscator::isCheckedForm(root["tokens"]["a"].asString()));
  EXPECT_EQ(root["tokens"]["b"].asString(), foreign);  // unreadable: kept as it was
  EXPECT_EQ(storeWith(fileText())->getToken("a"), "portal-token-0001");
}

// load() itself converts a single old token into an entry of the tokens object and saves the file.
// Both stored forms are tried, since either may stand under "token".
TEST_F(JsonConfigTest, LegacyTokenIsConverted) {
  for (const std::string& stored : {designedForm("old-secret"), JsonConfigObfuscator().encrypt("old-secret")}) {
    temp.write("TessarinClient.json", "{\"token\": \"" + stored + "\", \"unique-id\": \"7\"}");
    JsonConfig store{fileops::FilePath(path())};
    ASSERT_TRUE(store.load());
    // The new id is the volume serial followed by the unique-id suffix: a serial of 123 and a
    // unique-id of "7" give "123-7".
    const std::string id = WindowsConfigChecker().getVolumeSerial() + "-7";
    EXPECT_EQ(store.getToken(id), "old-secret");
    EXPECT_EQ(store.getLegacyToken(), "");
    Json::Value root;
    ASSERT_TRUE(parsesAsObject(fileText(), &root));
    // The old member is moved, not copied, so a later load finds nothing left to convert.
    EXPECT_FALSE(root.isMember("token"));
    EXPECT_TRUE(JsonConfigObfuscator::isCheckedForm(root["tokens"][id].asString()));
    EXPECT_TRUE(capture.hasLineContaining("[JsonConfig-INFO] converted auto delivery token to new format"));
  }

  capture.clear();
  auto without = storeWith("{\"unique-id\": 7}");
  EXPECT_TRUE(capture.hasLineContaining(
      "[JsonConfig-TRACE] old style single auto delivery token doesn't exist, no conversion required"));
  EXPECT_FALSE(without->hasTokens());
}

// An old token that does not read as a token (another key file, damage) is neither converted into
// garbage nor removed: the file keeps it, and one warning says so.
TEST_F(JsonConfigTest, UnreadableLegacyTokenIsLeftAsItIs) {
  // Long enough that another key's designed form never passes as a token by chance (0.37 per byte).
  ::setenv("TESSARIN_KEY_FILE", temp.file("other.keys").c_str(), 1);
  // These 29 bytes pass by chance about 3 times in 10^13 (0.37 to the power 29); the ten bytes of
  // "old-secret" would pass about 5 times in 100000.
  const std::string foreignDesigned = designedForm("old-secret-of-the-portal-0001");
  const std::string foreignChecked = JsonConfigObfuscator().encrypt("old-secret-of-the-portal-0001");
  ::setenv("TESSARIN_KEY_FILE", temp.file("installation.keys").c_str(), 1);
  for (const std::string& stored : {foreignDesigned, foreignChecked, std::string("bm90IGEgdG9rZW4")}) {
    const std::string text = "{\"token\": \"" + stored + "\"}";
    capture.clear();
    auto store = storeWith(text);
    // The text has no final newline and a save would add one, so equality shows that load() did
    // not write.
    EXPECT_EQ(fileText(), text);
    EXPECT_FALSE(store->hasTokens());
    const auto lines = warnings();
    ASSERT_EQ(lines.size(), 1u) << stored;
    // Only the beginning is compared, as the reason after the colon may differ between the stored
    // forms.
    EXPECT_EQ(lines[0].rfind("old style auto delivery token not converted, left as it is: ", 0), 0u) << lines[0];
    EXPECT_TRUE(errors().empty());
  }
}

// A save killed at any moment leaves the old or the new file, never a partial one, and readers
// running beside the saving process always find a whole JSON object.
TEST_F(JsonConfigTest, KilledSaveLeavesAReadableFile) {
  // 5000 entries make the file large, so that a save takes longer and a reader would notice one
  // written only in part.
  Json::Value big;
  for (int i = 0; i < 5000; ++i) big.append("entry-" + std::to_string(i));
  {
    JsonConfig seed{fileops::FilePath(path())};
    seed.initialize();
    ASSERT_TRUE(seed.setWsBrowserSetting(big));
  }
  const std::string seeded = fileText();
  for (int round = 0; round < 3; ++round) {
    // The guard kills the child even when an ASSERT below leaves the test early; otherwise it
    // would go on saving for ever.
    KilledChild child{::fork()};
    ASSERT_GE(child.pid, 0);
    if (child.pid == 0) {
      JsonConfig saver{fileops::FilePath(path())};
      saver.load();
      // The loop has no end, so the child cannot run on into the parent's checks. The counter
      // wraps from 65535 to 0, which does no harm, as it only has to make each file differ from
      // the one before.
      for (std::uint16_t i = 1;; ++i) saver.setStatisticPeriodSecs(i);
    }
    // Read while the child saves, until its saves have visibly changed the file a few times.
    int changes = 0;
    std::string last = seeded;
    // Five visible changes are enough, and the limit on reads ends the loop if the child stops
    // making progress.
    for (int reads = 0; changes < 5 && reads < 20000; ++reads) {
      const std::string text = fileText();
      Json::Value root;
      ASSERT_TRUE(parsesAsObject(text, &root)) << "read " << reads << " saw " << text.size() << " bytes";
      // The size tells a complete file from one that happens to be valid JSON but lacks entries.
      ASSERT_EQ(root["wsbrowser-setting"].size(), 5000u);
      if (text != last) ++changes;
      last = text;
    }
    EXPECT_GE(changes, 1);
    ::kill(child.pid, SIGKILL);
    // Once the child is reaped it can write no more, so the checks below see the file as the kill
    // left it.
    ASSERT_EQ(::waitpid(child.pid, nullptr, 0), child.pid);
    // Tells the guard that there is nothing left to kill or wait for.
    child.pid = 0;
    Json::Value root;
    ASSERT_TRUE(parsesAsObject(fileText(), &root));
    EXPECT_EQ(root["wsbrowser-setting"], big);
    JsonConfig after{fileops::FilePath(path())};
    capture.clear();
    // initialize() would replace a damaged file and log an error, so an empty error list means
    // that it was accepted as it stood.
    after.initialize();
    EXPECT_TRUE(errors().empty());
  }
}

// The file holds the tokens: each save leaves it its user's alone (0600), whatever mode it had (an
// installer's 0644) and whatever the umask.
TEST_F(JsonConfigTest, EachSaveLeavesTheFileTheUsersAlone) {
  // Sets a fixed umask for this test and puts the old one back in its destructor, also when an
  // ASSERT returns early. The umask belongs to the whole process and would otherwise carry over
  // into later tests.
  struct Umask {
    mode_t before = ::umask(022);
    ~Umask() { ::umask(before); }
  } umask022;
  // With a umask of 022 a new file asked for with 0666 comes out as 0644, so a result of 0600
  // cannot come from the umask alone.
  for (const mode_t before : {mode_t{0644}, mode_t{0666}, mode_t{0600}}) {
    auto store = storeWith(R"({"api-port": 10001})");
    ASSERT_EQ(::chmod(path().c_str(), before), 0);
    ASSERT_TRUE(store->save());
    struct stat info {};
    ASSERT_EQ(::stat(path().c_str(), &info), 0);
    // The mask 07777 removes the file type bits from st_mode and keeps the permissions with the
    // set-id and sticky bits, so none of those may be set either.
    EXPECT_EQ(info.st_mode & 07777, 0600u) << std::oct << before;
  }
}
