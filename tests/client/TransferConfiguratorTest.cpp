/*
 * Checks how the "transferConfig" object of a request becomes properties on a transfer, and what
 * is logged on the way. A fake transfer records the properties in order; the fixture's configure()
 * runs the configurator once and returns those records, while the captured log lines are checked
 * separately. The request's properties come first, sorted by name, then the engine's log level and
 * log folder, which the client decides. The last test covers the small delegate that writes a
 * transfer's log lines.
 */
#include "client/TransferConfigurator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "client/RunTransferTask.h"
#include "client/TransferLogDelegate.h"
#include "common/AppEnvironment.h"
#include "sdk/Transfer.h"
#include "tests/support/LineCapture.h"
#include "tests/support/TempFolder.h"

using client::TransferConfigurator;
using client::TransferLogDelegate;
using client::RunTransferTask;

namespace {

const std::string P = "com.tessarin.interactivetransfer.engine.";

// Keeps the calls in two forms: set shows their order and any repeats, values the last value for a
// name.
struct Recorded {
  std::vector<std::pair<std::string, std::string>> set;
  std::map<std::string, std::string> values;
};

// Records every property set, in order.
class PropertyTransfer : public Plx::Transfer, public Recorded {
 public:
  std::string getTransferId() override { return "T-7"; }
  void setProperty(const std::string& key, const std::string& value) override {
    // Throws before recording, so a refused property shows up in neither record.
    if (key == P + "fail") throw std::runtime_error("refused");
    set.emplace_back(key, value);
    values[key] = value;
  }
  // operator[] adds an empty entry for an unknown name, so count() on values is 0 only for names
  // that were neither set nor read.
  std::string getProperty(const std::string& key) override { return values[key]; }
};

class Configurator : public ::testing::Test {
 protected:
  Configurator() { logger::get_logger("TransferConfigurator")->set_level(logger::debug); }

  // Uses a new transfer and a new configurator for each call, so no property carries over from one
  // request to the next.
  Recorded configure(int clientLevel, const std::string& request) {
    PropertyTransfer transfer;
    RunTransferTask task;
    task.request = request;
    TransferConfigurator(clientLevel, environment).configure(transfer, task);
    return transfer;  // the records, sliced off the transfer
  }
  std::string transferLogs() const { return environment->getTransferLogsFolder().getUtf8String(); }

  TempFolder base;
  // Built from the path of base, which therefore has to be declared before it.
  std::shared_ptr<AppEnvironment> environment = AppEnvironment::create(fileops::FilePath(base.path()));
  LineCapture capture;
};

TEST_F(Configurator, PropertiesGoInByteOrderOfTheirNamesWithTheirValueTexts) {
  const auto transfer = configure(2, R"({"transferConfig": {
      "b": "text", "Z": true, "a": 2.5, "c": -3, "d": null, "e": {"x": 1}, "f": [1], "g": 18446744073709551615, "h": false}})");
  // "Z" comes before "a" because its byte is smaller. The number 2.5 gets six decimals, null
  // becomes the word, and objects and arrays become empty texts; 18446744073709551615 is the
  // largest unsigned 64-bit value. The two engine names begin with "com", which would sort between
  // "c" and "d": their place at the end shows that they are added after the request's own
  // properties.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Z", "true"}, {"a", "2.500000"}, {"b", "text"}, {"c", "-3"}, {"d", "null"}, {"e", ""}, {"f", ""},
      {"g", "18446744073709551615"}, {"h", "false"}, {P + "logging", "info"}, {P + "logging.path", transferLogs()}};
  EXPECT_EQ(transfer.set, expected);
  EXPECT_TRUE(std::filesystem::is_directory(transferLogs()));
}

TEST_F(Configurator, TheEngineLogLevelIsRaisedToTheClientsFloor) {
  // Client levels 0 to 2 keep a requested level and use info when none is given. Level 3 lifts
  // info to fine but leaves finer and finest alone. Level 4 gives finest whatever the request
  // says, even for an unknown word.
  struct Case {
    int client;
    const char* requested;  // nullptr: the request names none
    const char* expected;
  } cases[] = {
      {0, nullptr, "info"},    {1, "fine", "fine"},     {2, nullptr, "info"},    {2, "finest", "finest"},
      {3, nullptr, "fine"},    {3, "info", "fine"},     {3, "finer", "finer"},   {3, "finest", "finest"},
      {4, nullptr, "finest"},  {4, "finer", "finest"},  {4, "whatever", "finest"},
  };
  for (const auto& c : cases) {
    // Puts the level into a one-property request; without a level the request is an empty object.
    const std::string request = c.requested ? R"({"transferConfig":{")" + P + R"(logging":")" + c.requested + "\"}}"
                                            : std::string("{}");
    EXPECT_EQ(configure(c.client, request).values[P + "logging"], c.expected)
        << "client " << c.client << " requested " << (c.requested ? c.requested : "none");
  }
}

TEST_F(Configurator, RequestsPickNeitherTheLogFolderNorSwitchOffTheCertificateCheck) {
  TempFolder elsewhere;
  const std::string request = R"({"transferConfig":{")" + P + R"(logging.path":")" + elsewhere.file("logs") + R"(",")" +
                              P + R"(certificatevalidate":"no"}})";
  auto transfer = configure(2, request);
  // The request's folder is replaced by the client's, and the next check shows that it was not
  // even created on disk.
  EXPECT_EQ(transfer.values[P + "logging.path"], transferLogs());
  EXPECT_FALSE(std::filesystem::exists(elsewhere.file("logs")));
  // "no" is left out altogether rather than turned into "yes"; the second request shows that "yes"
  // does go through.
  EXPECT_EQ(transfer.values.count(P + "certificatevalidate"), 0u);
  EXPECT_TRUE(capture.hasLineContaining("Ignoring the engine log folder given by the request"));
  EXPECT_TRUE(capture.hasLineContaining("Ignoring certificatevalidate \"no\""));

  transfer = configure(2, R"({"transferConfig":{")" + P + R"(certificatevalidate":"yes"}})");
  EXPECT_EQ(transfer.values[P + "certificatevalidate"], "yes");
}

TEST_F(Configurator, LogLinesNeverCarrySecretsAndTheApiKeyStaysWithTheClient) {
  // Trace level lets through the most detail, which makes this the strictest setting for the
  // search for secrets.
  logger::get_logger("TransferConfigurator")->set_level(logger::trace);
  const Recorded transfer = configure(4, R"({"transferConfig":{")" + P + R"(password":"pw-1",")" + P + R"(api_key":"key-2",")" + P +
                   R"(storage.config":"sc-3",")" + P + R"(service_data":"sd-4",")" + P +
                   R"(file_crypt_config":"{\"key\":\"ck-5\"}",")" + P + R"(probelb":"yes",")" + P +
                   R"(remote_host":"h.example.test"}})");
  for (const auto& line : capture.lines()) {
    for (const char* secret : {"pw-1", "key-2", "sc-3", "sd-4", "ck-5"}) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    // For this property even the name must stay out of the log, while the password's name is shown
    // with its value masked.
    EXPECT_EQ(line.find("file_crypt_config"), std::string::npos) << line;
  }
  EXPECT_TRUE(capture.hasLineContaining("Add transfer property: " + P + "password, with value: ******, ID: T-7"));
  EXPECT_TRUE(capture.hasLineContaining("Add transfer property: " + P + "remote_host, with value: h.example.test, ID: T-7"));
  // The API key is the client's: the transfer never gets it, the other secrets go in unchanged.
  EXPECT_EQ(transfer.values.count(P + "api_key"), 0u);
  EXPECT_EQ(transfer.values.at(P + "password"), "pw-1");

  // At info level only the load-balancer and URL-list properties are shown.
  capture.clear();
  logger::get_logger("TransferConfigurator")->set_level(logger::info);
  configure(2, R"({"transferConfig":{")" + P + R"(probelb":"yes",")" + P + R"(remote_host":"h"}})");
  EXPECT_TRUE(capture.hasLineContaining("Add transfer property: " + P + "probelb, with value: yes, ID: T-7"));
  EXPECT_FALSE(capture.hasLineContaining("remote_host"));
}

TEST_F(Configurator, BadRequestsAndRefusedProperties) {
  // Not JSON, or without a usable "transferConfig": only the log level and folder.
  for (const char* request : {"not json", "[1,2]", R"({"transferConfig":[1]})", R"({"transferConfig":"x"})", "{}"}) {
    const auto transfer = configure(2, request);
    // The two are the log level and the log folder, in that order.
    ASSERT_EQ(transfer.set.size(), 2u) << request;
    EXPECT_EQ(transfer.set[0].first, P + "logging");
  }
  EXPECT_TRUE(capture.hasLineContaining("Failure to Parse Transfer Parameters"));

  // An empty name sorts first and fails the whole configuration before anything is set.
  PropertyTransfer transfer;
  RunTransferTask task;
  task.request = R"({"transferConfig":{"":"x","a":"1"}})";
  TransferConfigurator configurator(2, environment);
  try {
    configurator.configure(transfer, task);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Missing key");
  }
  EXPECT_TRUE(transfer.set.empty());

  // A property the transfer refuses ends the configuration: what was set stays, no defaults follow.
  task.request = R"({"transferConfig":{"a":"1",")" + P + R"(fail":"x","z":"2"}})";
  // The names sort as "a", then the one that begins with "com", then "z". So "a" is set, the
  // second is refused, and "z" and the two log properties are not reached.
  EXPECT_THROW(configurator.configure(transfer, task), std::runtime_error);
  EXPECT_EQ(transfer.set, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}}));
}

TEST(TransferLogDelegateLines, DebugAndTraceLinesNameTheTransfer) {
  LineCapture capture;
  auto log = logger::get_logger("Transfer");
  log->set_level(logger::debug);
  TransferLogDelegate delegate;
  delegate.log("T-1", "connected");
  // verboseLog writes at trace level and log at debug, so with the logger at debug only
  // "connected" comes out.
  delegate.verboseLog("T-1", "element sent");
  EXPECT_TRUE(capture.hasLineEndingWith("TransferId: T-1, connected"));
  EXPECT_FALSE(capture.hasLineContaining("element sent"));
  log->set_level(logger::trace);
  delegate.verboseLog("T-1", "element sent");
  EXPECT_TRUE(capture.hasLineEndingWith("TransferId: T-1, element sent"));
}

}  // namespace
