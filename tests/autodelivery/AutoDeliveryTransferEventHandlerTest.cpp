// The watched-folder transfer handler fed the transfer client's records, its portal calls answered by
// the HTTPS portal stand-in through the CONNECT proxy stand-in: what each record sends to the portal
// and to the user interface, the completion step (manifest, exclusion list, "Transfer completed"),
// and the portal calls off the event thread (a held portal delays no other transfer, calls keep their
// order, a newer progress report replaces a waiting one).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <json/json.h>

#include "autodelivery/AutoDeliveryTransferEventHandler.h"
#include "common/AppPathConfigurator.h"
#include "common/DataProtection.h"
#include "config/JsonConfig.h"
#include "config/JsonValueHelper.h"
#include "modules/AppTransferEvent.h"
#include "modules/AppTransferProgressEvent.h"
#include "modules/base/ServiceContainer.h"
#include "portal/TransferConfigProperties.h"
#include "portal/TransferEventDelegator.h"
#include "tests/autodelivery/RecordingTaskScheduler.h"
#include "tests/portal/RecordingNotifier.h"
#include "tests/support/Gunzip.h"
#include "tests/support/LineCapture.h"
#include "tests/support/PollUntil.h"
#include "tests/support/PortalClient.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestSubscription.h"

namespace {

namespace fs = std::filesystem;
using EventPtr = std::shared_ptr<AppTransferEventIdentifier>;
using Handler = AutoDeliveryTransferEventHandler;

// The token of the test subscription. It is expected in each request's authorization header and in
// the post-transfer command, and must not turn up in a log line.
const char kToken[] = "tok-4711-secret";
const char kManifestToken[] = "mt-clear-77";
const char kHost[] = "acme.portal.test";
// Built from what handler() sets: portal "acme", package "pkg-1", transfer "pl-5". The two paths
// below extend this string, so it has to stay above them: strings at namespace scope in one source
// file are initialized in the order they are written.
const std::string kStatusPath = "/REST/v4.0/portal/acme/package/pkg-1/transfer/pl-5";
const std::string kProgressPath = kStatusPath + "/file/f-9";
const std::string kStatPath = kStatusPath + "/stat";

// Configuration with an empty file path, so the tests fix the values they depend on here.
// saveManifest is read at each getSaveManifest() call, which lets a test switch it on after the
// fixture has been built.
struct Settings : JsonConfig {
  Settings() : JsonConfig(fileops::FilePath()) {}
  std::string getRestServer() const override { return PortalStandIn::kDomain; }
  std::string getRestVersion() const override { return "/REST/v4.0/"; }
  std::uint16_t getUdpIpMtuSize() const override { return 0; }
  bool getSaveManifest() const override { return saveManifest; }
  bool saveManifest = false;
};

// Builds a status, event or error record. What the message means depends on category and code: a
// protocol, a file path or a transfer state, as the helpers below use it.
EventPtr record(std::int32_t category, std::uint32_t code, const std::string& message = "",
                const std::string& transferId = "T1") {
  auto made = std::make_shared<AppTransferEvent>(TransferId(transferId), category);
  made->setCode(code);
  made->setCodeMessage(message);
  return made;
}
// Event code 0 carries the protocol in its message. The handler sends the start call to the portal
// on this record.
EventPtr preTransfer(const std::string& protocol, const std::string& id = "T1") {
  return record(AppTransferEvent::EVENT, 0, protocol, id);
}
// Event code 2 carries the full path of the file about to move. It causes no call itself, but a
// progress record is reported only once one has come.
EventPtr preFile(const std::string& path, const std::string& id = "T1") {
  return record(AppTransferEvent::EVENT, 2, path, id);
}
// Event code 6 carries the client's own word for the outcome, such as "SUCCESS", which the portal
// call translates and the user interface gets unchanged.
EventPtr postTransfer(const std::string& state) { return record(AppTransferEvent::EVENT, 6, state); }
// The metadata record holds only the path of the manifest, not its text, so the file has to be
// written before the record is handled. This record starts the completion step.
EventPtr metadata(const std::string& manifestPath) {
  auto made = std::make_shared<AppTransferEvent>(TransferId("T1"), AppTransferEvent::METADATA);
  made->setManifestPath(manifestPath);
  return made;
}
// The estimated time left reaches the user interface as given but the portal multiplied by 1000:
// the default 12 is shown as "12" and sent as "12000".
EventPtr progress(std::uint64_t done, std::uint64_t total = 500, std::uint8_t percent = 0, std::uint64_t eta = 12,
                  std::uint64_t rate = 800, const std::string& id = "T1") {
  auto made = std::make_shared<AppTransferProgressEvent>(TransferId(id));
  made->setBytesTransferred(done);
  made->setTotalBytes(total);
  made->setPercentComplete(percent);
  made->setEstTimeRemaining(eta);
  made->setTransferRate(rate);
  return made;
}

// Uses EXPECT because the ASSERT macros need a function that returns void. A text that does not
// parse marks the test as failed and the caller goes on with whatever value is left.
Json::Value parsed(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(JsonValueHelper::parseText(text, value, false)) << text;
  return value;
}

// Common ground of the tests: it registers the notifier and the application paths in the service
// container and scripts a 200 answer for the three portal calls of transfer "pl-5" in package
// "pkg-1".
class AutoDeliveryTransferEventHandlerTest : public ::testing::Test {
 protected:
  AutoDeliveryTransferEventHandlerTest() {
    // Some tests look for debug lines, and the token check should see as much output as possible,
    // so the loggers involved are opened to trace level.
    for (const char* name : {"AutoDeliveryTransferEventHandler", "TransferEventHandler", "ParcelonRestCall",
                             "PLTransferEventRestCall", "PLTransferProgressRestCall", "PLManifestRestCall"})
      logger::get_logger(name)->set_level(logger::trace);
    // The container is given plain pointers to members. They are valid here because members are
    // constructed before the constructor's body runs.
    ServiceContainer::registerInstance<IEventNotifier>(&notifier);
    ServiceContainer::registerInstance<AppPathConfigurator>(&paths);
    for (const std::string& path : {kStatusPath, kProgressPath}) client.portal.script(kHost, "PUT", path, {200, "{}"});
    client.portal.script(kHost, "POST", kStatPath, {200, "{}"});
  }
  // The destructor's body runs before the members are destroyed, so the container is never left
  // pointing at a dead notifier or path object.
  ~AutoDeliveryTransferEventHandlerTest() override {
    ServiceContainer::unregister<AppPathConfigurator>();
    ServiceContainer::unregister<IEventNotifier>();
  }

  // Makes a fresh handler with no records seen yet. The direction decides whether a completed
  // transfer writes an exclusion list, the subscription id names that list's file, and the package
  // id keeps the portal paths of two transfers apart, since "pl-5" is the same for all.
  std::shared_ptr<Handler> handler(const std::string& direction = "DOWNLOAD", const std::string& id = "ad-1",
                                   const std::string& packageId = "pkg-1") const {
    Json::Value document;
    document["packageId"] = packageId;
    document["downloadId"] = "dl-1";
    document["fileId"] = "f-9";
    document["files"][0]["fileId"] = "f-9";
    document["transferConfig"][TransferConfigProperties::DESTINATION_DIR] = "/data/in";
    document["transferConfig"][TransferConfigProperties::PROCESS_MANIFEST_ENDPOINT] = "https://hooks.portal.test/m";
    document["transferConfig"][TransferConfigProperties::PROCESS_MANIFEST_TOKEN] = kManifestToken;
    auto request = std::make_shared<AutoDeliveryTransferRequest>(JsonValueHelper::compactText(document));
    request->setPlId("pl-5");
    request->setRequesterId("ID-driver-1");
    return std::make_shared<Handler>(request, makeTestSubscription(app.path() + "/watch", direction, "acme", id, kToken));
  }

  // The manifest the transfer client writes into Manifest/temp; its path.
  std::string clientManifest(const std::string& text) const {
    // create_directories does nothing if the folder is already there, so a test may call this in a
    // loop. Each call writes the same T1.json.
    fs::create_directories(app.file("Manifest/temp"));
    return app.write("Manifest/temp/T1.json", text);
  }

  // Returned by value, so a test holds a snapshot that does not change while later calls arrive.
  std::vector<PortalStandIn::Exchange> exchanges() const { return client.portal.exchanges(); }
  // Compares the whole target: asking for kStatusPath does not bring in kProgressPath or
  // kStatPath, although both begin with it.
  std::vector<PortalStandIn::Exchange> exchangesTo(const std::string& target) const {
    std::vector<PortalStandIn::Exchange> matching;
    for (const auto& exchange : exchanges())
      if (exchange.target == target) matching.push_back(exchange);
    return matching;
  }

  // The order of these members matters. paths is initialized from app and client from settings, so
  // app and settings have to be declared before them.
  TempFolder app;
  LineCapture capture;
  Settings settings;
  RecordingNotifier notifier;
  AppPathConfigurator paths{fileops::FilePath(app.path())};
  PortalClient client{settings};
};

// The total of 42 differs from the one file's size of 5 on purpose for the checks: 42 must appear
// in the log line and 5 in the exclusion list. The file entry has no status, so it is not counted
// among the delivered files.
const char kCompletedManifest[] =
    R"({"status":"COMPLETED","totalBytesTransferred":"42","files":[{"name":"a.txt","type":"file","size":5}]})";

TEST_F(AutoDeliveryTransferEventHandlerTest, ReportsATransferToThePortalAndTheMenuInOrder) {
  const auto h = handler();
  const std::string manifest = clientManifest(kCompletedManifest);
  h->handleEvent(preTransfer("udp"));
  // Two files are announced before the progress record, so the checks below can tell that progress
  // is reported for the latest one, b.txt.
  h->handleEvent(preFile("/home/u/watch/a.txt"));
  h->handleEvent(preFile("/home/u/watch/sub/b.txt"));
  h->handleEvent(progress(1536000, 10485760, 14, 12, 800));
  h->handleEvent(postTransfer("SUCCESS"));
  h->handleEvent(metadata(manifest));
  // Portal calls run off the event thread, so the exchanges and the completion can be checked only
  // after this wait.
  h->waitForPortalCalls();

  const auto all = exchanges();
  // Six records make four calls, as the two pre-file records send nothing. The ASSERT also keeps
  // the loop below within the four expected entries.
  ASSERT_EQ(all.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"PUT", kStatusPath}, {"PUT", kProgressPath}, {"PUT", kStatusPath}, {"POST", kStatPath}};
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].host, kHost) << i;
    EXPECT_EQ(all[i].method, expected[i].first) << i;
    EXPECT_EQ(all[i].target, expected[i].second) << i;
    EXPECT_EQ(all[i].headers.at("authorization"), std::string("Parcelon authToken=") + kToken) << i;
  }
  // jsoncpp keeps an object's members sorted by name, so the whole body can be compared as one
  // text. An extra or missing member fails the check.
  EXPECT_EQ(JsonValueHelper::compactText(parsed(all[0].body)),
            R"({"contentDelivery":"GROUPROOMS","downloadId":"dl-1","packageId":"pkg-1","portalId":"acme",)"
            R"("protocol":"udp","status":"STARTING","transferId":"pl-5"})"
            "\n");
  // The file goes to the portal by its bare name, the size as a JSON number, and the time left and
  // rate as strings. The portal id here is "P-77", while the start call above carries "acme".
  const Json::Value progressBody = parsed(all[1].body);
  EXPECT_EQ(progressBody["fileName"], "b.txt");
  EXPECT_TRUE(progressBody["fileSize"].isUInt64());
  EXPECT_EQ(progressBody["fileSize"].asUInt64(), 10485760u);
  EXPECT_EQ(progressBody["transferEta"], "12000");
  EXPECT_EQ(progressBody["rate"], "800");
  EXPECT_EQ(progressBody["portalId"], "P-77");
  EXPECT_EQ(progressBody["protocol"], "udp");
  // The client's "SUCCESS" becomes "COMPLETED" for the portal, and the request's file id is listed
  // as completed.
  const Json::Value post = parsed(all[2].body);
  EXPECT_EQ(post["status"], "COMPLETED");
  EXPECT_EQ(JsonValueHelper::compactText(post["completedFileIds"]), "[\"f-9\"]\n");
  // Reading a member that is absent from a const jsoncpp value gives null, so this holds whether
  // the member is left out or sent as null.
  EXPECT_TRUE(post["fileNameCollisionsArray"].isNull());
  EXPECT_EQ(post["transferEta"], "0");
  // The manifest as prepared, its token clear in this request only.
  ASSERT_EQ(all[3].headers.count("content-encoding"), 1u);
  const Json::Value stat = parsed(gunzip(all[3].body));
  EXPECT_EQ(stat["status"], "COMPLETED");
  EXPECT_EQ(stat["transferId"], "pl-5");
  EXPECT_EQ(stat["destinationFolder"], "/data/in");
  EXPECT_EQ(stat["manifestEndpoint"], "https://hooks.portal.test/m");
  EXPECT_EQ(stat["manifestToken"], kManifestToken);

  // The user interface: 34 with the subscription's id, 36, then the end of the transfer.
  const auto commands = notifier.published();
  // The start of the transfer and the pre-file records publish nothing, which leaves one command
  // each for progress, post-transfer and completion.
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0].getUserCommandType(), AUTO_DELIVERY_PROGRESS_EVENT);
  // The whole map is compared, so an added key fails too. Unlike the portal's body, it has the
  // full file path, the time left unscaled, and the subscription's own id and folder.
  const std::map<std::string, std::string> progressPayload = {
      {"autoDeliveryId", "ad-1"},     {"bytesTransferred", "1536000"}, {"eta", "12"},
      {"filePath", "/home/u/watch/sub/b.txt"}, {"folder", app.path() + "/watch"}, {"percentComplete", "14"},
      {"portalUrl", "acme"},          {"totalBytes", "10485760"},      {"transferDirection", "DOWNLOAD"}};
  EXPECT_EQ(commands[0].getPayloadMap(), progressPayload);
  EXPECT_EQ(commands[1].getUserCommandType(), AUTO_DELIVERY_POST_TRANSFER_EVENT);
  EXPECT_EQ(commands[1].getValue("autoDeliveryId"), "ad-1");
  EXPECT_EQ(commands[1].getValue("token"), kToken);
  EXPECT_EQ(commands[2].getUserCommandType(), TRANSFER_COMPLETED);
  // Here "transferid" is the client's T1, not the portal's "pl-5", and the state is the client's
  // "SUCCESS", not the portal's "COMPLETED".
  const std::map<std::string, std::string> completed = {
      {"requesterid", "ID-driver-1"}, {"transferid", "T1"}, {"transferstate", "SUCCESS"}, {"deliveredfiles", "[]"}};
  EXPECT_EQ(commands[2].getPayloadMap(), completed);

  // The download's exclusion list, the manifest file gone, the outcome logged, no token in a line.
  EXPECT_EQ(app.read("Exclusion/ad-1.json"),
            "[\n   {\n      \"name\" : \"a.txt\",\n      \"size\" : 5,\n      \"type\" : \"file\"\n   }\n]\n");
  EXPECT_FALSE(fs::exists(manifest));
  EXPECT_TRUE(capture.hasLineContaining(
      "Auto-Delivery Transfer completed with status: COMPLETED, totalTransferredBytes: 42 ID: T1"));
  EXPECT_TRUE(capture.hasLineContaining("notifying transfer complete transferId=T1"));
  // Both tokens travel in requests above, so each captured line is searched for them, trace output
  // included.
  for (const std::string& line : capture.lines()) {
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    EXPECT_EQ(line.find(kManifestToken), std::string::npos) << line;
  }
}

// Records that come too early, carry other codes or are null must be taken without a published
// command, and without a portal call beyond the start call.
TEST_F(AutoDeliveryTransferEventHandlerTest, RecordsThatReportNothing) {
  struct Case {
    const char* name;
    std::vector<EventPtr> records;
    std::size_t calls;  // portal calls, the pre-transfer's start call included
    const char* line;   // a debug line it leaves, or nullptr
  };
  const Case cases[] = {
      {"progress before any pre-file", {preTransfer("udp"), progress(10)}, 1, nullptr},
      {"progress before the pre-transfer", {preFile("/w/a.txt"), progress(10)}, 0, nullptr},
      {"status 1 (started)", {record(AppTransferEvent::STATUS, 1, "STARTED")}, 0, nullptr},
      {"other status and event codes", {record(AppTransferEvent::STATUS, 12), record(AppTransferEvent::EVENT, 5)}, 0,
       nullptr},
      {"an error", {record(AppTransferEvent::ERROR, 7, "refused")}, 0, nullptr},
      {"category 7", {record(7, 0)}, 0, "Cannot find the handler for event category: unknown_category"},
      {"no record", {nullptr}, 0, nullptr},
  };
  // A new handler for each case keeps a pre-file or pre-transfer of one case from counting in the
  // next. The portal's exchanges keep adding up, so calls are counted from "before".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = exchanges().size();
    notifier.clear();
    const auto h = handler();
    for (const EventPtr& event : c.records) h->handleEvent(event);
    h->waitForPortalCalls();
    EXPECT_EQ(exchanges().size() - before, c.calls);
    EXPECT_TRUE(notifier.published().empty());
    if (c.line) {
      EXPECT_TRUE(capture.hasLineEndingWith(c.line));
    }
  }
}

// Shows how the client's state maps to the portal's status, and that the state itself is passed on
// unchanged to the user interface.
TEST_F(AutoDeliveryTransferEventHandlerTest, PostTransferStatusAndTransferState) {
  struct Case {
    const char* state;
    const char* status;
  };
  // The match is exact and case-sensitive: "success" gives an empty status just as an empty state
  // does, yet both calls still go out.
  const Case cases[] = {
      {"SUCCESS", "COMPLETED"}, {"FAILURE", "ERROR"}, {"CANCELLED", "CANCELLED"}, {"success", ""}, {"", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    const std::size_t before = exchanges().size();
    notifier.clear();
    const auto h = handler();
    h->handleEvent(postTransfer(c.state));
    // No file exists at this path. The completion step runs all the same, so the transfer ends
    // even without a manifest.
    h->handleEvent(metadata(app.file("Manifest/temp/none.json")));
    h->waitForPortalCalls();
    const auto all = exchanges();
    // One call for the end of the transfer and one for the manifest. As calls keep their order,
    // the entry at "before" is the end call; its protocol is empty because no pre-transfer record
    // came.
    ASSERT_EQ(all.size() - before, 2u);
    EXPECT_EQ(parsed(all[before].body)["status"], c.status);
    EXPECT_EQ(parsed(all[before].body)["protocol"], "");
    ASSERT_EQ(notifier.count(TRANSFER_COMPLETED), 1u);
    EXPECT_EQ(notifier.published(TRANSFER_COMPLETED)[0].getValue("transferstate"), c.state);
  }
  // No post-transfer event: the state is empty.
  notifier.clear();
  const auto h = handler();
  h->handleEvent(metadata(app.file("Manifest/temp/none.json")));
  h->waitForPortalCalls();
  ASSERT_EQ(notifier.count(TRANSFER_COMPLETED), 1u);
  // The key must be in the payload even when there is no state to report, so the map is checked as
  // well as the value.
  EXPECT_EQ(notifier.published(TRANSFER_COMPLETED)[0].getPayloadMap().count("transferstate"), 1u);
  EXPECT_EQ(notifier.published(TRANSFER_COMPLETED)[0].getValue("transferstate"), "");
}

// Runs the completion step on metadata alone, with good, failed, damaged and absent manifests.
// Whatever the manifest, there is one manifest call and one "Transfer completed".
TEST_F(AutoDeliveryTransferEventHandlerTest, CompletionStep) {
  struct Case {
    const char* name;
    const char* manifest;  // nullptr: no manifest file
    const char* direction;
    bool exclusionList;
    const char* line;  // a line the completion leaves
    // In the last case two of six entries are delivered: those with a text name and status SUCCESS
    // or COMPLETED. The FAILED one, the one named 7, the one without a status and the bare string
    // are passed over.
    const char* delivered = "[]";  // the completion's "deliveredfiles"
  };
  // The list is written for a download with status COMPLETED and at least one file. A byte total
  // given as a number spoils only the log line: that case reports an unknown status but still gets
  // its list. The line break decoded from the JSON status must be logged as a backslash and "n",
  // so one record cannot spread over two lines.
  const Case cases[] = {
      {"completed download", kCompletedManifest, "DOWNLOAD", true,
       "Auto-Delivery Transfer completed with status: COMPLETED, totalTransferredBytes: 42 ID: T1"},
      {"completed upload", kCompletedManifest, "UPLOAD", false, "totalTransferredBytes: 42 ID: T1"},
      {"failed download", R"({"status":"FAILED","totalBytesTransferred":"0","files":[{"name":"a"}]})", "DOWNLOAD",
       false, "completed with status: FAILED, totalTransferredBytes: 0 ID: T1"},
      {"no files", R"({"status":"COMPLETED","totalBytesTransferred":"0","files":[]})", "DOWNLOAD", false,
       "no files to add to exclusion list"},
      {"bytes as a number", R"({"status":"COMPLETED","totalBytesTransferred":42,"files":[{"name":"a"}]})",
       "DOWNLOAD", true, "Auto-Delivery Transfer completed with unknown status. Unable to parse manifest data, ID: T1"},
      {"not JSON", "{\"status\":", "DOWNLOAD", false, "completed with unknown status. Unable to parse manifest data"},
      {"no manifest", nullptr, "DOWNLOAD", false, "completed with unknown status. Unable to parse manifest data"},
      {"a line break in the status", "{\"status\":\"OK\\nforged\",\"totalBytesTransferred\":\"1\"}", "DOWNLOAD", false,
       "completed with status: OK\\nforged, totalTransferredBytes: 1 ID: T1"},
      {"failed upload, part of it delivered",
       R"({"status":"FAILED","totalBytesTransferred":"5","files":[{"name":"/w/a.txt","status":"SUCCESS"},)"
       R"({"name":"sub/b.txt","status":"COMPLETED"},{"name":"c.txt","status":"FAILED"},{"name":7,"status":"SUCCESS"},)"
       R"({"name":"d.txt"},"e.txt"]})",
       "UPLOAD", false, "completed with status: FAILED", R"(["/w/a.txt","sub/b.txt"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A list left by an earlier case would otherwise pass for this one's, as every case uses the
    // id "ad-1".
    fs::remove_all(app.file("Exclusion"));
    const std::size_t before = exchanges().size();
    notifier.clear();
    // Without a manifest the path is the one the other cases write to. It is free at that point,
    // because each completion removes its file, as checked below.
    const std::string path = c.manifest ? clientManifest(c.manifest) : app.file("Manifest/temp/T1.json");
    const auto h = handler(c.direction);
    h->handleEvent(metadata(path));
    h->waitForPortalCalls();

    EXPECT_EQ(fs::exists(app.file("Exclusion/ad-1.json")), c.exclusionList);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(capture.hasLineContaining(c.line));
    // The manifest call goes out whatever the manifest: "null" for none, sent as no body.
    const auto all = exchanges();
    ASSERT_EQ(all.size() - before, 1u);
    EXPECT_EQ(all.back().target, kStatPath);
    if (!c.manifest) {
      EXPECT_EQ(all.back().body, "");
    }
    EXPECT_EQ(notifier.count(TRANSFER_COMPLETED), 1u);
    EXPECT_EQ(notifier.published(TRANSFER_COMPLETED)[0].getValue("deliveredfiles"), c.delivered);
  }
}

// The handler deletes a manifest only in Manifest/temp. For a path elsewhere it leaves the file,
// logs that, and completes the transfer as usual.
TEST_F(AutoDeliveryTransferEventHandlerTest, AManifestOutsideTheTempFolderIsLeftInPlace) {
  fs::create_directories(app.file("elsewhere"));
  const std::string path = app.write("elsewhere/T1.json", kCompletedManifest);
  const auto h = handler();
  h->handleEvent(metadata(path));
  h->waitForPortalCalls();
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(capture.hasLineContaining("Manifest file is not removed"));
  EXPECT_EQ(notifier.count(TRANSFER_COMPLETED), 1u);
}

TEST_F(AutoDeliveryTransferEventHandlerTest, SavedManifestCopyKeepsTheTokenSealed) {
  // Set before the metadata record, since the copy is made in the completion step.
  settings.saveManifest = true;
  const std::string manifest = clientManifest(kCompletedManifest);
  const auto h = handler();
  h->handleEvent(metadata(manifest));
  h->waitForPortalCalls();

  const auto saved = app.entries("Manifest/saved");
  ASSERT_EQ(saved.size(), 1u);
  // The name is the handler's prefix "AD_pl-5" followed by date, time and a last number of one to
  // three digits.
  EXPECT_TRUE(std::regex_match(saved[0], std::regex(R"(AD_pl-5_\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d-\d{1,3}\.json)")))
      << saved[0];
  EXPECT_FALSE(fs::exists(manifest));
  const std::string copy = app.read("Manifest/saved/" + saved[0]);
  // The copy on disk must not hold the clear token, but unprotecting its "manifestToken" has to
  // give the same value back. The first test shows that the portal's request does carry it clear.
  EXPECT_EQ(copy.find(kManifestToken), std::string::npos) << copy;
  std::string clear;
  EXPECT_TRUE(DataProtection().unprotect(parsed(copy)["manifestToken"].asString(), clear));
  EXPECT_EQ(clear, kManifestToken);
}

TEST_F(AutoDeliveryTransferEventHandlerTest, RefusedCallsMarkTheSubscriptionInvalidOncePerCall) {
  // Takes the place of the 200 answer the fixture scripted for this path.
  client.portal.script(kHost, "PUT", kProgressPath, {403, "{}"});
  const auto h = handler();
  h->handleEvent(preTransfer("udp"));
  h->handleEvent(preFile("/w/a.txt"));
  // The wait inside the loop is needed: a newer progress report replaces a waiting one, so two
  // sent back to back could end as a single call and a single refusal. The user interface gets its
  // progress command even when the portal refuses.
  for (int i = 0; i < 2; ++i) {
    h->handleEvent(progress(10 * i));
    h->waitForPortalCalls();
  }
  EXPECT_EQ(notifier.count(SUBSCRIPTION_INVALID), 2u);
  EXPECT_EQ(notifier.count(AUTO_DELIVERY_PROGRESS_EVENT), 2u);
  EXPECT_EQ(capture.countLinesContaining("Auto-Delivery subscription is invalid"), 2u);
  // A portal that cannot be reached refuses nothing.
  client.portal.script(kHost, "PUT", kProgressPath, {200, "", true});
  h->handleEvent(progress(30));
  h->waitForPortalCalls();
  EXPECT_EQ(notifier.count(SUBSCRIPTION_INVALID), 2u);
}

// The portal goes away during a transfer (no answer, or a fault of its own) and comes back: the calls
// that tell it the transfer's start and end are tried again every "rest-call-timeout" seconds until it
// hears them, in their order, and "Transfer completed" (which ends the driver's cycle and counts the
// delivery) waits for them. A scheduler that is shutting down ends the retries with a warning.
TEST_F(AutoDeliveryTransferEventHandlerTest, TheStartAndEndAreToldUntilThePortalHearsThem) {
  RecordingTaskScheduler tasks;
  ServiceContainer::registerInstance<TaskScheduler>(&tasks);
  // Declared after tasks, so it is destroyed first and the container lets go of the scheduler
  // while it still exists. It also runs when an ASSERT leaves the test early.
  struct Unregister {
    ~Unregister() { ServiceContainer::unregister<TaskScheduler>(); }
  } unregister;
  struct Case {
    const char* what;
    PortalStandIn::Answer away;
  };
  const Case cases[] = {{"no answer", {200, "", true}}, {"503", {503, "{}"}}, {"500", {500, R"({"error":"x"})"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Exchanges, commands and tasks add up over the cases, so each count is taken relative to
    // where its case began.
    const std::size_t before = exchangesTo(kStatusPath).size();
    const std::size_t completedBefore = notifier.count(TRANSFER_COMPLETED);
    const std::size_t tasksBefore = tasks.tasks().size();
    // Only the status path fails. The start and end calls both use it, so the start is what blocks
    // the queue here.
    client.portal.script(kHost, "PUT", kStatusPath, c.away);
    const auto h = handler();
    h->handleEvent(preTransfer("udp"));
    h->handleEvent(preFile("/w/a.txt"));
    h->handleEvent(postTransfer("SUCCESS"));
    h->handleEvent(metadata(clientManifest(kCompletedManifest)));

    // Twice unheard: each time one retry waits rest-call-timeout seconds; the end is not sent before the
    // start is heard, and the transfer is not completed.
    // (The HTTP client's own quick retries make one attempt several requests.)
    std::size_t perAttempt = 0;
    for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
      // The failed call ends on another thread, so the test polls until its retry has been handed
      // to the scheduler.
      ASSERT_TRUE(pollUntil([&] { return tasks.pendingCount() == 1; }));
      EXPECT_EQ(tasks.tasks().size(), tasksBefore + attempt);
      EXPECT_EQ(tasks.tasks().back().delay, 30u);
      // Measured on the first attempt instead of assumed. If the client sent 3 requests per
      // attempt, the counts would be 3 after the first, 6 after the second, and 8 at the end with
      // one start and one end call heard.
      if (attempt == 1) perAttempt = exchangesTo(kStatusPath).size() - before;
      EXPECT_GE(perAttempt, 1u);
      EXPECT_EQ(exchangesTo(kStatusPath).size(), before + attempt * perAttempt);
      const auto sent = exchangesTo(kStatusPath);
      for (std::size_t i = before; i < sent.size(); ++i) EXPECT_EQ(parsed(sent[i].body)["status"].asString(), "STARTING");
      EXPECT_EQ(notifier.count(TRANSFER_COMPLETED), completedBefore);
      // The portal is back before the second retry runs, so that retry is the one that is heard
      // and the end call can follow it.
      if (attempt == 2) client.portal.script(kHost, "PUT", kStatusPath, {200, "{}"});
      ASSERT_TRUE(tasks.runNext());
    }
    h->waitForPortalCalls();
    const auto statuses = exchangesTo(kStatusPath);
    ASSERT_EQ(statuses.size(), before + 2 * perAttempt + 2);
    EXPECT_EQ(parsed(statuses[statuses.size() - 2].body)["status"].asString(), "STARTING");
    EXPECT_EQ(parsed(statuses.back().body)["status"].asString(), "COMPLETED");
    EXPECT_EQ(notifier.count(TRANSFER_COMPLETED), completedBefore + 1);
    // A call that has been heard leaves no retry behind.
    EXPECT_EQ(tasks.pendingCount(), 0u);
  }

  // Shutting down: the end that is not heard is not tried again, and the transfer still completes.
  client.portal.script(kHost, "PUT", kStatusPath, {200, "", true});
  // From here the scheduler turns tasks away, as it does while shutting down. The wait below must
  // still return: the end call is given up, not kept waiting for a retry that will never run.
  tasks.refuse(true);
  capture.clear();
  const auto h = handler();
  h->handleEvent(postTransfer("SUCCESS"));
  h->handleEvent(metadata(clientManifest(kCompletedManifest)));
  h->waitForPortalCalls();
  EXPECT_TRUE(capture.hasLineContaining("The portal did not hear the end of transfer pl-5; not tried again, the "
                                        "application is shutting down"));
}

TEST_F(AutoDeliveryTransferEventHandlerTest, AHeldPortalHoldsBackNoOtherTransfer) {
  const auto first = handler("DOWNLOAD", "ad-1", "pkg-1");
  const auto second = handler("UPLOAD", "ad-2", "pkg-2");
  const std::string secondStatus = "/REST/v4.0/portal/acme/package/pkg-2/transfer/pl-5";
  // The fixture scripts only the paths of "pkg-1". The second transfer gets no metadata record, so
  // it needs no manifest path.
  client.portal.script(kHost, "PUT", secondStatus, {200, "{}"});
  client.portal.script(kHost, "PUT", secondStatus + "/file/f-9", {200, "{}"});
  client.portal.holdAnswers();

  // The first transfer's start call waits at the portal; its reports queue, the newest progress
  // replacing the waiting one.
  first->handleEvent(preTransfer("udp"));
  // An exchange is recorded when the request arrives, before its answer. Waiting for it makes sure
  // the start call is held at the portal before the reports queue up behind it.
  ASSERT_TRUE(pollUntil([&] { return exchanges().size() == 1; }));
  first->handleEvent(preFile("/w/a.txt"));
  // Sends 100, 200 and 300 bytes with 1, 2 and 3 left. While the start call is held, only the last
  // stays queued and goes out as "3000".
  for (std::uint64_t eta : {1, 2, 3}) first->handleEvent(progress(100 * eta, 500, 0, eta));
  // The second transfer's records are handled at once, on the same thread.
  second->handleEvent(preTransfer("tcp", "T2"));
  second->handleEvent(preFile("/w/b.txt", "T2"));
  second->handleEvent(progress(7, 500, 1, 12, 800, "T2"));
  const auto secondProgress = notifier.published(AUTO_DELIVERY_PROGRESS_EVENT);
  // Three from the first transfer and one from the second. All are published while the portal
  // answers nothing, so the user interface does not wait for portal calls and loses no progress to
  // the replacing.
  ASSERT_EQ(secondProgress.size(), 4u);
  EXPECT_EQ(secondProgress.back().getValue("autoDeliveryId"), "ad-2");
  // The second start call arrives while the first is still unanswered, so the two transfers do not
  // share one queue.
  ASSERT_TRUE(pollUntil([&] { return exchanges().size() == 2; }));
  EXPECT_EQ(exchanges()[1].target, secondStatus);

  // The completion waits for the manifest call: "Transfer completed" only after its answer.
  first->handleEvent(metadata(clientManifest(kCompletedManifest)));
  // The answers have to be released before the waits, which would otherwise have nothing to end
  // them.
  client.portal.releaseAnswers();
  first->waitForPortalCalls();
  second->waitForPortalCalls();

  std::vector<std::string> firstTargets;
  std::vector<std::string> firstProgress;
  std::vector<std::string> secondTargets;
  // Calls of different transfers may arrive in any mix after the release, so they are split by
  // package and the order is checked within each transfer.
  for (const auto& exchange : exchanges()) {
    if (exchange.target.find("/pkg-1/") != std::string::npos) {
      firstTargets.push_back(exchange.target);
      if (exchange.target == kProgressPath) firstProgress.push_back(parsed(exchange.body)["transferEta"].asString());
    } else {
      secondTargets.push_back(exchange.target);
    }
  }
  EXPECT_EQ(firstTargets, (std::vector<std::string>{kStatusPath, kProgressPath, kStatPath}));
  EXPECT_EQ(firstProgress, std::vector<std::string>{"3000"});
  EXPECT_EQ(secondTargets, (std::vector<std::string>{secondStatus, secondStatus + "/file/f-9"}));
  // Only the first transfer received a metadata record, so only that one completes.
  ASSERT_EQ(notifier.count(TRANSFER_COMPLETED), 1u);
}

TEST_F(AutoDeliveryTransferEventHandlerTest, TransferCompletedFollowsTheManifestCall) {
  const auto h = handler();
  client.portal.holdAnswers();
  h->handleEvent(metadata(clientManifest(kCompletedManifest)));
  // The zero count below means something only once the manifest call is known to be at the portal.
  // Before that, the command could be absent simply because the step had not begun.
  ASSERT_TRUE(pollUntil([&] { return exchangesTo(kStatPath).size() == 1; }));
  EXPECT_EQ(notifier.count(TRANSFER_COMPLETED), 0u);
  client.portal.releaseAnswers();
  h->waitForPortalCalls();
  EXPECT_EQ(notifier.count(TRANSFER_COMPLETED), 1u);
}

// The delegator finds a running watched-folder transfer by its subscription, hands it its records,
// and drops it at its "Transfer completed".
TEST_F(AutoDeliveryTransferEventHandlerTest, WithTheDelegator) {
  TransferEventDelegator delegator;
  delegator.start();
  // Registered under the client's transfer id, which the records carry. The lookup by "ad-1" below
  // goes by the subscription's id instead.
  delegator.addHandler("T1", handler("DOWNLOAD", "ad-1"));
  EXPECT_TRUE(delegator.findAutoDeliveryHandler("ad-1"));
  EXPECT_FALSE(delegator.findAutoDeliveryHandler("ad-2"));
  // A watched-folder transfer is not to be found as an API transfer, so the result is empty.
  EXPECT_EQ(delegator.findApiTransfer("ad-1", ""), "");

  // This shared pointer keeps the handler alive after the delegator drops it, so waiting on it
  // below stays valid.
  const auto h = std::dynamic_pointer_cast<Handler>(delegator.getHandler("T1"));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->getHandlerName(), "AutoDeliveryTransferEventHandler");
  EXPECT_EQ(h->getPrefix(), "AD_pl-5");
  delegator.dispatchEvent(metadata(clientManifest(kCompletedManifest)));
  h->waitForPortalCalls();
  // The delegator drops the transfer on the published "Transfer completed", so the recorded
  // commands are delivered before the lookups are checked.
  notifier.deliver();
  EXPECT_EQ(delegator.getHandler("T1"), nullptr);
  EXPECT_FALSE(delegator.findAutoDeliveryHandler("ad-1"));
  delegator.stop();
}

}  // namespace
