// The statistics writers fed scripted notifications: the perf file with its exact header and event
// lines, the posted JSON document with its header members and events in delivery order, and the
// transfer facts; the API key reaches neither the file nor a log line.

#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>
#include <string>
#include <vector>

#include "client/EventStatsFileWriter.h"
#include "client/EventStatsJsonWriter.h"
#include "common/AppPathConfigurator.h"
#include "common/VersionCheckerWin.h"
#include "common/WindowsConfigChecker.h"
#include "modules/base/ServiceContainer.h"
#include "tests/client_support/FakeTransfer.h"
#include "tests/support/LineCapture.h"
#include "tests/support/TempFolder.h"

using client::EventStatsFileWriter;
using client::EventStatsJsonWriter;
using client_test::makeError;
using client_test::makeEvent;
using client_test::makeProgress;
using client_test::makeState;

namespace {

constexpr int64_t kTime = 17096224890123456;  // 2024-03-05T07:08:09.012Z and 345.6 microseconds
constexpr int64_t kSecond = 10000000;
const char* const kKey = "KEY-SECRET-1";

// Puts the two member lists into one JSON object. With an empty `top` the separating comma is
// dropped too, since a leading comma would make the text invalid JSON: payload("", "\"a\": 1")
// gives {"transferConfig": {"a": 1}}.
std::string payload(const std::string& top, const std::string& config) {
  return "{" + top + (top.empty() ? "" : ", ") + "\"transferConfig\": {" + config + "}}";
}

// Holds both a plId and a jsId, so a test sees which of them the writer picks; for "Interactive"
// it is js-9. The std::string around kKey is needed because two plain character pointers cannot be
// joined with +.
const std::string kPayload = payload("\"transferType\": \"Interactive\", \"plId\": \"pl-7\"",
                                     "\"com.tessarin.interactivetransfer.engine.jsId\": \"js-9\", "
                                     "\"com.tessarin.interactivetransfer.engine.api_key\": \"" +
                                         std::string(kKey) +
                                         "\", "
                                         "\"com.tessarin.interactivetransfer.engine.mode\": \"SEND\"");

// The notifications of one short transfer, in delivery order.
std::vector<std::shared_ptr<Plx::TransferNotification>> transferNotifications() {
  // The progress count (100) differs from the final transferSize (1000), so a total taken from the
  // wrong notification would show. The "42" given to each one is the transfer ID that later names
  // the perf file and fills teclTransferId.
  return {makeProgress(100, 1000, 10, "42"), makeState(Plx::CONNECTED, "42"),
          makeEvent(Plx::BANDWIDTH_THROTTLE_EVENT, "throttled", {{"BANDWIDTH_THROTTLE", "5000"}}, "42"),
          makeError(Plx::CONNECTION_FAILURE, "link lost", "", "42"),
          makeEvent(Plx::POST_TRANSFER_EVENT, "SUCCESS",
                    {{"status", "SUCCESS"}, {"transferSize", "1000"}, {"destination", "/"}}, "42")};
}

// Drives either writer through the order of calls used here: header, notifications, finish. A
// template suffices because just these three calls are needed. Each notification is stamped one
// second after the one before, so five of them run from 07:08:09.012Z to 07:08:13.012Z and a
// swapped pair would be noticed.
template <typename Writer>
void feed(Writer& writer, const std::vector<std::shared_ptr<Plx::TransferNotification>>& notifications) {
  writer.writeHeader();
  int64_t time = kTime;
  for (const auto& n : notifications) {
    writer.process(time, n);
    time += kSecond;
  }
  writer.finish();
}

class EventStatsWritersTest : public ::testing::Test {
 protected:
  EventStatsWritersTest() : configurator_(fileops::FilePath(folder.path())) {
    // The container is given the address of a member, so the registration must not outlive the
    // fixture; the destructor takes it back.
    ServiceContainer::registerInstance<AppPathConfigurator>(&configurator_);
    // Four different numbers, so that two counters mixed up by a writer cannot cancel out in the
    // expected output.
    Plx::TransferStatistics statistics;
    statistics.filesTransferred = 3;
    statistics.filesSkipped = 1;
    statistics.filesInError = 2;
    statistics.exitCode = 17;
    transfer->setStatistics(statistics);
    // At trace level the DEBUG summary line reaches the capture, and the search for the key covers
    // the detailed log lines as well.
    for (const char* name : {"EventStatsJsonWriter", "EventStatsFileWriter"})
      logger::get_logger(name)->set_level(logger::trace);
  }
  // The body of a destructor runs before the members are destroyed, so the container lets go of
  // configurator_ while it still exists.
  ~EventStatsWritersTest() override { ServiceContainer::clear(); }

  TempFolder folder;
  std::shared_ptr<client_test::FakeTransfer> transfer = std::make_shared<client_test::FakeTransfer>();
  LineCapture capture;

 private:
  // Must stay declared after `folder`: members are initialised in declaration order, and this one
  // is built from the folder's path.
  AppPathConfigurator configurator_;
};

TEST_F(EventStatsWritersTest, TheFileHasItsHeaderThenOneLinePerNotification) {
  EventStatsFileWriter writer(kPayload, transfer);
  feed(writer, transferNotifications());
  // bytesTransferred stands in the header although its value arrives with the last notification,
  // long after writeHeader() was called. The throttle line shows the event's BANDWIDTH_THROTTLE
  // value, 5000, and not its description "throttled".
  const std::string expected =
      "transferID: 42\n"
      "apiKey: ******\n"
      "direction: SEND\n"
      "transferType: Interactive\n"
      "configID: js-9\n"
      "bytesTransferred: 1000\n"
      "appVersion: " +
      VersionCheckerWin().getCurrentVersion() +
      "\n"
      "os: windows\n"
      "osVersion: " +
      WindowsConfigChecker().getOsVersion() +
      "\n"
      "usingProxy: false\n"
      "provider: pubnub\n"
      "transferredFiles: 3\n"
      "skippedFiles: 1\n"
      "inErrorFiles: 2\n"
      "exitCode: 17\n"
      "\n"
      "2024-03-05T07:08:09.012Z PROGRESS 100\n"
      "2024-03-05T07:08:10.012Z CONNECTED\n"
      "2024-03-05T07:08:11.012Z BANDWIDTH_THROTTLE_EVENT 5000\n"
      "2024-03-05T07:08:12.012Z ERROR link lost\n"
      "2024-03-05T07:08:13.012Z POST_TRANSFER_EVENT SUCCESS\n";
  EXPECT_EQ(folder.read("perf/42.txt"), expected);
  for (const std::string& line : capture.lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
}

// The four lines from transferredFiles to exitCode come from the transfer's statistics and are
// left out when there is no transfer. "AutoDelivery" makes the plId the configID, a proxy host
// turns usingProxy to true, and the configured provider replaces pubnub.
TEST_F(EventStatsWritersTest, WithoutATransferTheHeaderEndsAfterTheProvider) {
  EventStatsFileWriter writer(payload("\"transferType\": \"AutoDelivery\", \"plId\": \"pl-7\"",
                                      "\"com.tessarin.interactivetransfer.engine.http.proxy_host\": \"proxy\", "
                                      "\"com.tessarin.interactivetransfer.engine.messaging_provider\": \"ws\""),
                              nullptr);
  feed(writer, {makeEvent(Plx::POST_TRANSFER_EVENT, "", {{"transferSize", "7"}}, "43")});
  const std::string text = folder.read("perf/43.txt");
  EXPECT_NE(text.find("configID: pl-7\nbytesTransferred: 7\n"), std::string::npos) << text;
  // The event has an empty description, yet the space after its type is still written, so the
  // expected line ends in a blank.
  EXPECT_NE(text.find("usingProxy: true\nprovider: ws\n\n2024-03-05T07:08:09.012Z POST_TRANSFER_EVENT \n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("exitCode"), std::string::npos);
}

TEST_F(EventStatsWritersTest, AFileThatCannotBeWrittenIsLoggedOnly) {
  // A plain file takes the name of the folder, so opening perf/42.txt fails with "Not a
  // directory". An exception leaving the writer would fail the test, as feed() does not catch it.
  folder.write("perf", "a file where the folder should be");
  EventStatsFileWriter writer("not json", transfer);
  feed(writer, transferNotifications());
  EXPECT_TRUE(capture.hasLineEndingWith("[FileWriter-ERROR] Cannot write to file: " + folder.path() + "/perf/42.txt, Not a directory"));
}

TEST_F(EventStatsWritersTest, TheDocumentHoldsTheHeaderAndTheEventsInDeliveryOrder) {
  EventStatsJsonWriter writer(kPayload, transfer);
  feed(writer, transferNotifications());
  Json::Value expected;
  std::string errors;
  std::istringstream in(R"({
    "appVersion": ")" + VersionCheckerWin().getCurrentVersion() +
                        R"(",
    "configTransferId": "js-9", "os": "windows", "osVersion": ")" +
                        WindowsConfigChecker().getOsVersion() + R"(",
    "apiKey": "KEY-SECRET-1", "direction": "SEND", "transferType": "Interactive", "usingProxy": false,
    "filesSummary": {"transferred": 3, "skipped": 1, "error": 2}, "exitCode": 17, "provider": "pubnub",
    "events": [
      {"type": "PROGRESS", "timestamp": "2024-03-05T07:08:09.012Z", "payload": {"BytesTransferred": 100, "TotalBytes": 1000}},
      {"type": "CONNECTED", "timestamp": "2024-03-05T07:08:10.012Z"},
      {"type": "BANDWIDTH_THROTTLE_EVENT", "timestamp": "2024-03-05T07:08:11.012Z", "payload": {"Message": "5000"}},
      {"type": "ERROR", "timestamp": "2024-03-05T07:08:12.012Z", "payload": {"ErrorMessage": "link lost"}},
      {"type": "POST_TRANSFER_EVENT", "timestamp": "2024-03-05T07:08:13.012Z", "payload": {"Message": "SUCCESS"}}],
    "teclTransferId": "42", "postTransferTime": "2024-03-05T07:08:13.012Z", "totalBytesTransferred": "1000"})");
  // JsonCpp keeps object members sorted by key, so the order of the header members in the literal
  // is free, while the order inside the events array counts.
  ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &expected, &errors)) << errors;
  // Compared as written text: numbers read back as signed, the writer's counters are unsigned.
  EXPECT_EQ(writer.getJson().toStyledString(), expected.toStyledString());
  // The prefix ends in a space and the summary adds its own, hence the two spaces expected after
  // the dash.
  writer.logSummary("sending telemetry data - ");
  EXPECT_TRUE(capture.hasLineEndingWith(
      "[EventStatsJsonWriter-DEBUG] sending telemetry data -  postTransferTime: 2024-03-05T07:08:13.012Z, "
      "configTransferId: js-9, teclTransferId: 42"));
  // Unlike the perf file, the document itself carries the key, so just the log lines are searched
  // for it.
  for (const std::string& line : capture.lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
}

TEST_F(EventStatsWritersTest, ADocumentWithoutNotificationsHasNoEventsMember) {
  EventStatsJsonWriter writer(payload("\"transferType\": \"AutoDelivery\", \"plId\": \"pl-7\"",
                                      "\"com.tessarin.interactivetransfer.engine.jsId\": \"js-9\""),
                              nullptr);
  feed(writer, {});
  // Const on purpose: reading a missing member of a const value yields null, whereas on a mutable
  // one operator[] would insert it.
  const Json::Value document = writer.getJson();
  EXPECT_FALSE(document.isMember("events"));
  EXPECT_FALSE(document.isMember("filesSummary"));
  EXPECT_FALSE(document.isMember("exitCode"));
  EXPECT_FALSE(document.isMember("teclTransferId"));
  EXPECT_EQ(document["configTransferId"], "pl-7");
  EXPECT_EQ(document["provider"], "pubnub");
  // The transfer ID is absent from the document, but the summary still names it, followed by
  // nothing.
  writer.logSummary("p");
  EXPECT_TRUE(capture.hasLineEndingWith("p postTransferTime: , configTransferId: pl-7, teclTransferId: "));
}

TEST_F(EventStatsWritersTest, TransferFacts) {
  // The type is matched with its exact case: "AutoDelivery" selects pl-1, while "autodelivery"
  // falls to js-1. Without that type a plId is not used as a substitute, so a missing jsId gives
  // an empty ID. Text that is not JSON gives the defaults.
  struct Case {
    std::string payload;
    std::string configurationId;
    std::string provider;
    bool proxy;
  } cases[] = {
      {payload("\"transferType\": \"AutoDelivery\", \"plId\": \"pl-1\"",
               "\"com.tessarin.interactivetransfer.engine.jsId\": \"js-1\""),
       "pl-1", "pubnub", false},
      {payload("\"transferType\": \"autodelivery\", \"plId\": \"pl-1\"",
               "\"com.tessarin.interactivetransfer.engine.jsId\": \"js-1\""),
       "js-1", "pubnub", false},
      {payload("\"plId\": \"pl-1\"", "\"com.tessarin.interactivetransfer.engine.messaging_provider\": \"\""), "",
       "pubnub", false},
      {payload("",
               "\"com.tessarin.interactivetransfer.engine.messaging_provider\": \"websocket\", "
               "\"com.tessarin.interactivetransfer.engine.http.proxy_host\": \"p\""),
       "", "websocket", true},
      {"not json", "", "pubnub", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    // The facts are read without writeHeader(), so they must be available from construction on.
    // With no transfer the exit code reads 0 and the summary is an empty object, not a JSON null.
    EventStatsJsonWriter writer(c.payload, nullptr);
    EXPECT_EQ(writer.configurationId(), c.configurationId);
    EXPECT_EQ(writer.provider(), c.provider);
    EXPECT_EQ(writer.usingProxy(), c.proxy);
    EXPECT_EQ(writer.exitCode(), 0);
    EXPECT_EQ(writer.filesSummary(), Json::Value(Json::objectValue));
  }
}

TEST_F(EventStatsWritersTest, MissingValuesReadAsEmptyAndOtherKindsAreIgnored) {
  EventStatsJsonWriter writer(kPayload, transfer);
  writer.writeHeader();
  writer.process(kTime, makeEvent(Plx::BANDWIDTH_THROTTLE_EVENT, "no value"));
  writer.process(kTime, makeEvent(Plx::POST_TRANSFER_EVENT, "no size"));
  writer.process(kTime, makeEvent(17, "odd"));
  writer.process(kTime, makeState(40));
  // An object of the base class, which is none of the event, state, progress or error kinds: it is
  // dropped, so five calls leave four events.
  writer.process(kTime, std::make_shared<Plx::TransferNotification>("plain"));
  writer.finish();
  const Json::Value events = writer.getJson()["events"];
  // Stops the test before the indexed reads below. Unknown numbers of a known kind are kept: event
  // 17 and state 40 become entries 2 and 3, both of type UNKNOWN.
  ASSERT_EQ(events.size(), 4u);
  // The missing value reads as empty text; the description "no value" does not take its place.
  EXPECT_EQ(events[0]["payload"]["Message"], "");
  EXPECT_EQ(writer.getJson()["totalBytesTransferred"], "");
  EXPECT_EQ(events[2]["type"], "UNKNOWN");
  EXPECT_EQ(events[3]["type"], "UNKNOWN");
}

}  // namespace
