// The portal REST calls against the HTTPS portal stand-in: what each call sends (method, host, path,
// headers, golden body), how it reads the replies, and what a refused or failed call does.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "common/DataProtection.h"
#include "common/VersionChecker.h"
#include "config/JsonConfig.h"
#include "config/JsonValueHelper.h"
#include "modules/AppTransferEvent.h"
#include "modules/AutoDeliveryProgressEvent.h"
#include "modules/base/ServiceContainer.h"
#include "portal/AutoDeliveryTransferRequest.h"
#include "portal/ManifestObject.h"
#include "portal/ManifestRestCall.h"
#include "portal/PLDownloadTransferConfigRestCall.h"
#include "portal/PLManifestRestCall.h"
#include "portal/PLPostTransferRestCall.h"
#include "portal/PLRestClient.h"
#include "portal/PLTransferIdRestCall.h"
#include "portal/PLTransferProgressRestCall.h"
#include "portal/PLTransferStartRestCall.h"
#include "portal/PLUploadTransferConfigRestCall.h"
#include "portal/PLUserSubscription.h"
#include "portal/PortalCall.h"
#include "tests/support/FakeExclusionFileWriter.h"
#include "tests/support/Gunzip.h"
#include "tests/support/LineCapture.h"
#include "tests/support/PortalClient.h"
#include "tests/support/PortalStandIn.h"
#include "tests/support/RecordingEventNotifier.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestSubscription.h"

namespace {

const char* const kToken = "tok-4711-secret";
const char* const kHost = "acme.portal.test";
const std::string kPortal = "/REST/v4.0/portal/acme";

struct PortalSettings : JsonConfig {
  PortalSettings() : JsonConfig(fileops::FilePath()) {}
  std::string getRestServer() const override { return server; }
  std::string getRestVersion() const override { return version; }
  std::string server = PortalStandIn::kDomain;
  std::string version = "/REST/v4.0/";
};

// The compact text of a received JSON body; "not JSON" when it does not parse.
std::string received(const std::string& body) {
  Json::Value value;
  if (!JsonValueHelper::parseText(body, value, false)) return "not JSON: " + body;
  std::string text = JsonValueHelper::compactText(value);
  text.pop_back();
  return text;
}

class PortalCalls : public ::testing::Test {
 protected:
  PortalCalls() {
    for (const char* name : {"HttpClient", "PortalCall", "ParcelonRestCall", "PLTransferConfigRestCall",
                             "PLDownloadTransferConfigRestCall", "PLUploadTransferConfigRestCall",
                             "PLTransferIdRestCall", "PLTransferEventRestCall", "PLTransferProgressRestCall",
                             "PLPostTransferRestCall", "TransferConfigProperties", "ManifestRestCall",
                             "PLManifestRestCall"})
      logger::get_logger(name)->set_level(logger::trace);
    ServiceContainer::registerInstance<IEventNotifier>(&notifier);
  }
  ~PortalCalls() override {
    ServiceContainer::unregister<IEventNotifier>();
    // Every call's lines, at trace level, each one line: no body or portal text brings a line end.
    EXPECT_EQ(capture.linesWithControlCharacters(), std::vector<std::string>{});
  }

  std::shared_ptr<PLUserSubscription> subscription(const std::string& portalUrl = "acme",
                                                   const std::string& direction = "DOWNLOAD") {
    return makeTestSubscription(watch, direction, portalUrl, "ad-1", kToken);
  }

  static std::shared_ptr<AutoDeliveryTransferRequest> request(
      const std::string& json = R"({"packageId":"pkg-1","downloadId":"dl-1","fileId":"f-9","files":[{"fileId":"f-9"}]})") {
    auto made = std::make_shared<AutoDeliveryTransferRequest>(json);
    made->setPlId("pl-5");
    return made;
  }

  PortalStandIn::Exchange only() const {
    const auto all = portal.exchanges();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? PortalStandIn::Exchange() : all.back();
  }

  std::size_t linesContaining(const std::string& part) const {
    std::size_t count = 0;
    for (const auto& line : capture.lines()) count += line.find(part) != std::string::npos;
    return count;
  }

  std::size_t invalidCommands() const {
    std::size_t count = 0;
    for (const auto& message : notifier.messages()) count += message.getUserCommandType() == SUBSCRIPTION_INVALID;
    return count;
  }

  const std::string userAgent = "Tessarin Desktop App/" + VersionChecker::productVersion(TESSARIN_VERSION_MARKER) +
                                " (Windows NT 10.0 / Win64)";
  TempFolder files;
  const std::string watch = files.path() + "/watch";
  LineCapture capture;
  PortalSettings settings;
  RecordingEventNotifier notifier;
  PortalClient client{settings};
  PortalStandIn& portal = client.portal;
};

TEST_F(PortalCalls, SessionCallsSendTheirMethodPathAndHeaders) {
  portal.script("api.portal.test", "GET", "/REST/v4.0/session/refresh", {200, R"({"emailAddress":"u@x"})"});
  PLRestClient client;
  auto user = subscription();
  EXPECT_EQ(client.validateToken(user)->getBody(), R"({"emailAddress":"u@x"})");
  EXPECT_EQ(client.readConfiguration(user)->getStatusCode(), 404);
  EXPECT_EQ(client.invalidateToken(user)->getStatusCode(), 404);
  user->setAutoDeliveryId("");
  user->setToken("");
  client.readConfiguration(user);

  const auto all = portal.exchanges();
  ASSERT_EQ(all.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"GET", "/REST/v4.0/session/refresh"},
      {"GET", "/REST/v4.0/app/config/ad-1"},
      {"DELETE", "/REST/v4.0/auth/session"},
      {"GET", "/REST/v4.0/app/config/"}};
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].host, "api.portal.test");
    EXPECT_EQ(all[i].method, expected[i].first);
    EXPECT_EQ(all[i].target, expected[i].second);
    EXPECT_EQ(all[i].headers.at("user-agent"), userAgent);
    EXPECT_EQ(all[i].headers.at("accept"), "application/json");
    EXPECT_EQ(all[i].body, "");
  }
  EXPECT_EQ(all[0].headers.at("authorization"), std::string("Parcelon authToken=") + kToken);
  EXPECT_EQ(all[3].headers.at("authorization"), "Parcelon authToken=");
  // Every call went through the tunnel; none named the stand-in's address.
  for (const auto& tunnel : portal.tunnels()) EXPECT_EQ(tunnel.rfind("CONNECT api.portal.test:443 ", 0), 0u) << tunnel;
  EXPECT_TRUE(notifier.messages().empty());
}

TEST_F(PortalCalls, UrlsJoinTheSettingsAsTheyAre) {
  struct Case {
    const char* server;
    const char* version;
    const char* url;
  };
  const Case cases[] = {
      {"portal.test", "/REST/v4.0/", "https://api.portal.test/REST/v4.0/session/refresh"},
      {"portal.test/", "/REST/v4.0/", "https://api.portal.test//REST/v4.0/session/refresh"},
      {"portal.test", "REST/v4.0/", "https://api.portal.testREST/v4.0/session/refresh"},
  };
  for (const Case& c : cases) {
    settings.server = c.server;
    settings.version = c.version;
    EXPECT_EQ(PortalCall::sessionUrl("session/refresh"), c.url);
  }
  settings.server = PortalStandIn::kDomain;
  settings.version = "/REST/v4.0/";
  EXPECT_EQ(PortalCall::subscriptionUrl("acme", "/package"), "https://acme.portal.test" + kPortal + "/package");
}

TEST_F(PortalCalls, HostLabels) {
  for (const char* good : {"a", "acme-01", "ABC"}) EXPECT_TRUE(PortalCall::isHostLabel(good)) << good;
  for (const std::string& bad : {std::string(), std::string(64, 'a'), std::string("evil.example"),
                                std::string("a/b"), std::string("a b"), std::string("x@y"), std::string("a_b")})
    EXPECT_FALSE(PortalCall::isHostLabel(bad)) << bad;
}

TEST_F(PortalCalls, ABadPortalUrlNameReachesNoHost) {
  const struct {
    std::string name, shown;
  } names[] = {{"evil.example", "evil.example"},
               {"acme/..", "acme/.."},
               {"a:1@b", "a:1@b"},
               {"a\nERROR] forged", "a\\nERROR] forged"},
               {std::string("a\0b", 3), "a\\x00b"}};
  for (const auto& n : names) {
    PLDownloadTransferConfigRestCall call(subscription(n.name), std::make_shared<FakeExclusionFileWriter>());
    EXPECT_EQ(call.execute(), nullptr);
    EXPECT_TRUE(capture.hasLineContaining("invalid portal host label \"" + n.shown + "\"")) << n.shown;
  }
  EXPECT_EQ(capture.linesWithControlCharacters(), std::vector<std::string>{});
  EXPECT_TRUE(portal.exchanges().empty());
  EXPECT_TRUE(portal.tunnels().empty());
  EXPECT_EQ(invalidCommands(), 0u);
  EXPECT_EQ(linesContaining("Rest call failed with code: -1"), 5u);
}

TEST_F(PortalCalls, DownloadConfigurationBodyAndReply) {
  const std::string path = kPortal + "/share/download";
  auto writer = std::make_shared<FakeExclusionFileWriter>("C:/data/Exclusion/acme/ad-1.json");
  portal.script(kHost, "POST", path,
                {200, R"({"result":"SUCCESS","packageId":"pkg-1","transferConfig":{"x":"1"}})"});
  auto made = PLDownloadTransferConfigRestCall(subscription(), writer).execute();
  ASSERT_TRUE(made);
  const auto exchange = only();
  EXPECT_EQ(exchange.method, "POST");
  EXPECT_EQ(exchange.target, path);
  EXPECT_EQ(exchange.headers.at("authorization"), std::string("Parcelon authToken=") + kToken);
  EXPECT_EQ(received(exchange.body), R"({"memberFolderPath":"/members/u1","portalFolder":"/Shared/In"})");
  EXPECT_FALSE(made->hasFolderAccessError());
  EXPECT_EQ(made->getProperty("packageId"), "pkg-1");
  EXPECT_TRUE(made->isGenerateManifest());
  EXPECT_EQ(made->getConfigProperty(TransferConfigProperties::DESTINATION_DIR), watch);
  EXPECT_EQ(made->getProperty("manifest"), writer->path);
  EXPECT_EQ(made->getConfigProperty("x"), "1");

  writer->path = "";  // no exclusion list: no manifest member
  made = PLDownloadTransferConfigRestCall(subscription(), writer).execute();
  ASSERT_TRUE(made);
  EXPECT_FALSE(made->getRoot().isMember("manifest"));
}

TEST_F(PortalCalls, ConfigurationRepliesThatAreNoSuccess) {
  struct Case {
    const char* body;
    bool deferred;
    bool none;
    std::size_t warnings;
  };
  const Case cases[] = {
      {R"({"result":"FAILURE","resultCode":"no.folder.access","packageId":"p"})", true, false, 1},
      {R"({"result":"FAILURE","resultCode":"quota.exceeded"})", false, true, 1},
      {R"({"result":"FAILURE"})", false, true, 1},
      {"<html>busy</html>", false, true, 0},
      {R"({"packageId":"p"})", false, true, 0},
  };
  const std::string path = kPortal + "/package";
  for (const Case& c : cases) {
    portal.script(kHost, "POST", path, {200, c.body});
    const std::size_t before = linesContaining("Transfer config rest call error: ");
    auto made = PLUploadTransferConfigRestCall(subscription("acme", "UPLOAD")).execute();
    EXPECT_EQ(linesContaining("Transfer config rest call error: ") - before, c.warnings) << c.body;
    if (c.none) {
      EXPECT_EQ(made, nullptr) << c.body;
      continue;
    }
    ASSERT_TRUE(made) << c.body;
    EXPECT_TRUE(made->hasFolderAccessError());
    EXPECT_FALSE(made->getRoot().isMember("manifest"));
    EXPECT_FALSE(made->getRoot().isMember("monitorFolder"));
    EXPECT_EQ(made->getDestinationDir(), "");
    EXPECT_FALSE(made->isGenerateManifest());
  }
  EXPECT_TRUE(capture.hasLineContaining("Transfer config rest call error: no.folder.access"));
}

TEST_F(PortalCalls, UploadConfigurationNamesTheFiles) {
  files.write("x.bin", "12345");
  ASSERT_EQ(::mkdir(watch.c_str(), 0700), 0);
  files.write("watch/a.txt", "abc");
  files.write("watch/b.txt", "defg");
  const std::string path = kPortal + "/package";
  portal.script(kHost, "POST", path, {200, R"({"result":"SUCCESS"})"});

  PLUploadTransferConfigRestCall whole(subscription("acme", "UPLOAD"));
  whole.setFiles({fileops::FilePath(watch)});
  auto made = whole.execute();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->getProperty("monitorFolder"), watch);
  EXPECT_TRUE(made->isGenerateManifest());

  PLUploadTransferConfigRestCall two(subscription("acme", "UPLOAD"));
  two.setFiles({fileops::FilePath(files.file("x.bin")), fileops::FilePath(watch + "\\gone.txt")});
  two.execute();

  const auto all = portal.exchanges();
  ASSERT_EQ(all.size(), 2u);
  const std::string common =
      R"("memberFolderPath":"/members/u1","portalFolder":"/Shared/In","portalId":"acme","sender":"user@example.test")";
  EXPECT_EQ(received(all[0].body), R"({"files":[{"fileName":")" + watch +
                                       R"(","fileSize":7,"isDirectory":true,"name":"watch"}],"isSync":true,)" +
                                       common + "}");
  EXPECT_EQ(received(all[1].body),
            R"({"files":[{"fileName":")" + files.file("x.bin") + R"(","fileSize":5,"isDirectory":false,"name":"x.bin"},)" +
                R"({"fileName":")" + watch + R"(/gone.txt","fileSize":0,"isDirectory":false,"name":"gone.txt"}],)" +
                R"("isSync":false,)" + common + "}");
}

TEST_F(PortalCalls, TransferIdCall) {
  const std::string path = kPortal + "/package/pkg-1/transfer?downloadId=dl-1&skipQueueCheck=false";
  portal.script(kHost, "POST", path, {200, R"({"result":"SUCCESS","transferId":"T-1"})"});
  PLTransferIdRestCall call(subscription());
  call.setRequest(request());
  EXPECT_EQ(call.execute(), "T-1");
  const auto exchange = only();
  EXPECT_EQ(exchange.target, path);
  EXPECT_EQ(exchange.headers.at("user-agent"), userAgent);
  EXPECT_EQ(received(exchange.body),
            R"({"contentDelivery":"GROUPROOMS","downloadId":"dl-1","packageId":"pkg-1","portalId":"acme","status":"STARTING"})");

  struct Case {
    const char* reply;
    const char* id;
  };
  for (const Case& c : {Case{R"({"result":"SUCCESS"})", ""}, Case{R"({"result":"FAILURE","resultCode":"busy"})", ""},
                        Case{R"({"result":"SUCCESS","transferId":{"a":1}})", ""}, Case{"{}", ""}, Case{"nope", ""}}) {
    portal.script(kHost, "POST", path, {200, c.reply});
    EXPECT_EQ(call.execute(), c.id) << c.reply;
  }
  EXPECT_TRUE(capture.hasLineContaining("Ops Admin ID REST call returned 200 but failed due to: busy"));
  EXPECT_TRUE(capture.hasLineContaining("cannot parse Ops Admin ID REST response: "));
}

TEST_F(PortalCalls, IdsAreEncodedAndTheIdCallIsSentWithEmptyIds) {
  PLTransferIdRestCall empty(subscription());
  empty.setRequest(request("{}"));
  EXPECT_EQ(empty.execute(), "");
  PLTransferIdRestCall odd(subscription());
  odd.setRequest(request(R"({"packageId":"a/b?c","downloadId":"x&y=z#"})"));
  odd.execute();
  auto start = request(R"({"packageId":"p/1","files":[{"fileId":"f?1"}]})");
  start->setPlId("pl&2");
  auto progress = std::make_shared<ApplicationLayer::AutoDeliveryProgressEvent>(AppTransferProgressEvent(TransferId("t")));
  PLTransferProgressRestCall(subscription(), start, "udp", progress).execute();

  const auto all = portal.exchanges();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].target, kPortal + "/package//transfer?downloadId=&skipQueueCheck=false");
  EXPECT_EQ(received(all[0].body),
            R"({"contentDelivery":"GROUPROOMS","downloadId":"","packageId":"","portalId":"acme","status":"STARTING"})");
  EXPECT_EQ(all[1].target, kPortal + "/package/a%2Fb%3Fc/transfer?downloadId=x%26y%3Dz%23&skipQueueCheck=false");
  EXPECT_EQ(all[2].method, "PUT");
  EXPECT_EQ(all[2].target, kPortal + "/package/p%2F1/transfer/pl%262/file/f%3F1");
}

// A transfer whose package answer or transfer id lacks an id: no call with an empty path segment
// reaches the portal, one line says so for the whole transfer, and its end is still told, never with
// an empty file id.
TEST_F(PortalCalls, CallsWithAnEmptyIdInTheirPathAreNotSent) {
  struct Case {
    const char* name;
    const char* json;
    const char* plId;
    std::vector<std::string> sent;  // the targets, in order
    const char* completed;          // "completedFileIds" of the post-transfer call, when sent
    const char* line;
  };
  const std::string pl = kPortal + "/package/pkg-1/transfer/pl-5";
  const Case cases[] = {
      {"all ids", R"({"packageId":"pkg-1","files":[{"fileId":"f-1"}]})", "pl-5",
       {pl, pl + "/file/f-1", pl + "/file/f-1", pl, pl + "/stat"}, R"(["f-1"])", nullptr},
      {"no file id", R"({"packageId":"pkg-1","files":[{"name":"a"}]})", "pl-5", {pl, pl, pl + "/stat"}, "[]",
       "Portal call not sent: the transfer names no file id (call type 9)"},
      {"an empty file id", R"({"packageId":"pkg-1","files":[{"fileId":""}]})", "pl-5", {pl, pl, pl + "/stat"}, "[]",
       "Portal call not sent: the transfer names no file id (call type 9)"},
      {"no files", R"({"packageId":"pkg-1"})", "pl-5", {pl, pl, pl + "/stat"}, "[]",
       "Portal call not sent: the transfer names no file id (call type 9)"},
      {"no portal transfer id", R"({"packageId":"pkg-1","files":[{"fileId":"f-1"}]})", "", {}, nullptr,
       "Portal call not sent: the transfer names no portal transfer id (call type 11)"},
      {"no package id", R"({"files":[{"fileId":"f-1"}]})", "pl-5", {}, nullptr,
       "Portal call not sent: the transfer names no package id (call type 11)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = portal.exchanges().size();
    capture.clear();
    auto transfer = std::make_shared<AutoDeliveryTransferRequest>(c.json);
    transfer->setPlId(c.plId);
    auto progress = std::make_shared<ApplicationLayer::AutoDeliveryProgressEvent>(AppTransferProgressEvent(TransferId("t")));
    auto end = std::make_shared<AppTransferEvent>(TransferId("t"), 2);
    end->setCodeMessage("SUCCESS");
    PLTransferStartRestCall(subscription(), transfer, "udp").execute();
    PLTransferProgressRestCall(subscription(), transfer, "udp", progress).execute();
    PLTransferProgressRestCall(subscription(), transfer, "udp", progress).execute();
    PLPostTransferRestCall(subscription(), transfer, "udp", end).execute();
    PLManifestRestCall(subscription(), transfer).execute(R"({"files":[]})");
    const auto all = portal.exchanges();
    std::vector<std::string> targets;
    for (std::size_t i = before; i < all.size(); ++i) targets.push_back(all[i].target);
    EXPECT_EQ(targets, c.sent);
    if (c.completed && all.size() > before + 1) {
      Json::Value body;
      ASSERT_TRUE(Json::Reader().parse(received(all[all.size() - 2].body), body));
      EXPECT_EQ(JsonValueHelper::compactText(body["completedFileIds"]), std::string(c.completed) + "\n");
    }
    EXPECT_EQ(linesContaining("Portal call not sent"), c.line ? 1u : 0u);
    if (c.line) {
      EXPECT_TRUE(capture.hasLineContaining(c.line));
    }
  }
}

TEST_F(PortalCalls, StartAndPostTransferBodies) {
  const std::string path = kPortal + "/package/pkg-1/transfer/pl-5";
  PLTransferStartRestCall(subscription(), request(), "udp").execute();
  struct Case {
    const char* code;
    const char* status;
  };
  const Case cases[] = {{"SUCCESS", "COMPLETED"}, {"FAILURE", "ERROR"}, {"CANCELLED", "CANCELLED"}, {"success", ""}};
  for (const Case& c : cases) {
    auto event = std::make_shared<AppTransferEvent>(TransferId("t"), 2);
    event->setCodeMessage(c.code);
    PLPostTransferRestCall(subscription(), request(), "udp", event).execute();
  }
  const auto all = portal.exchanges();
  ASSERT_EQ(all.size(), 5u);
  for (const auto& exchange : all) {
    EXPECT_EQ(exchange.method, "PUT");
    EXPECT_EQ(exchange.target, path);
  }
  const std::string status =
      R"("contentDelivery":"GROUPROOMS","downloadId":"dl-1","packageId":"pkg-1","portalId":"acme","protocol":"udp",)";
  EXPECT_EQ(received(all[0].body), "{" + status + R"("status":"STARTING","transferId":"pl-5"})");
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_EQ(received(all[i + 1].body),
              R"({"completedFileIds":["f-9"],"contentDelivery":"GROUPROOMS","downloadId":"dl-1",)"
              R"("fileNameCollisionsArray":null,"packageId":"pkg-1","portalId":"acme","protocol":"udp","status":")" +
                  std::string(cases[i].status) + R"(","transferEta":"0","transferId":"pl-5"})")
        << cases[i].code;
}

TEST_F(PortalCalls, ProgressBody) {
  AppTransferProgressEvent numbers(TransferId("t"));
  numbers.setTotalBytes(1234);
  numbers.setEstTimeRemaining(12);
  numbers.setTransferRate(0);
  auto event = std::make_shared<ApplicationLayer::AutoDeliveryProgressEvent>(numbers);
  event->setFilePath("C:\\watch\\sub\\a.txt");
  event->setProtocol("tcp");
  PLTransferProgressRestCall(subscription(), request(), "udp", event).execute();
  event->setFilePath("plain.txt");
  PLTransferProgressRestCall(subscription(), request(), "udp", event).execute();
  PLTransferStartRestCall(subscription(), request(), "udp").execute();
  // The transfer client names local files with "/".
  event->setFilePath("/home/u/watch/sub\\x/b.txt");
  PLTransferProgressRestCall(subscription(), request(), "udp", event).execute();

  const auto all = portal.exchanges();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].target, kPortal + "/package/pkg-1/transfer/pl-5/file/f-9");
  EXPECT_EQ(received(all[0].body),
            R"({"contentDelivery":"GROUPROOMS","downloadId":"dl-1","fileId":"f-9","fileName":"a.txt","fileSize":1234,)"
            R"("packageId":"pkg-1","portalId":"P-77","protocol":"tcp","rate":"0","status":"IN PROGRESS",)"
            R"("transferEta":"12000","transferId":"pl-5"})");
  EXPECT_NE(all[1].body.find(R"("fileName":"plain.txt")"), std::string::npos) << all[1].body;
  // The start call names the portal by its URL name, the progress call by its id.
  EXPECT_NE(all[2].body.find(R"("portalId":"acme")"), std::string::npos) << all[2].body;
  EXPECT_NE(all[3].body.find(R"("fileName":"b.txt")"), std::string::npos) << all[3].body;
}

TEST_F(PortalCalls, RefusedAndFailedCalls) {
  // A refusal of the portal (a 4xx answer: "nothing left to download", an unknown package) is a normal
  // answer, a trace line with its cause; an answer the call cannot use (5xx, a 2xx other than 200) or
  // no answer at all is a warning with its cause; 401 and 403 end the subscription.
  struct Case {
    PortalStandIn::Answer answer;
    std::size_t commands;
    const char* line;  // the start of the line's text, with its cause
    logger::level level;
  };
  const Case cases[] = {
      {{401, "{}"}, 1, nullptr, logger::warning},
      {{403, "{}"}, 1, nullptr, logger::warning},
      {{404, R"({"result":"FAILURE","resultCode":"nothing left to download"})"}, 0,
       R"(Rest call failed with code: 404, answer: {"result":"FAILURE","resultCode":"nothing left to download"})",
       logger::trace},
      {{404, R"({"error":"no such transfer"})"}, 0, R"(Rest call failed with code: 404, answer: {"error":"no such transfer"})",
       logger::trace},
      {{400, R"({"token":"tk-9y8x"})"}, 0, R"(Rest call failed with code: 400, answer: {"token":"******"})", logger::trace},
      {{409, ""}, 0, "Rest call failed with code: 409", logger::trace},
      {{500, R"({"token":"tk-9y8x"})"}, 0, R"(Rest call failed with code: 500, answer: {"token":"******"})",
       logger::warning},
      {{503, ""}, 0, "Rest call failed with code: 503", logger::warning},
      {{204, ""}, 0, "Rest call failed with code: 204", logger::warning},
      {{200, "", true}, 0, "Portal call failed without an answer: https://acme.portal.test", logger::warning},
  };
  const std::string path = kPortal + "/package/pkg-1/transfer/pl-5";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.status);
    portal.script(kHost, "PUT", path, c.answer);
    const std::size_t before = invalidCommands();
    capture.clear();
    PLTransferStartRestCall(subscription(), request(), "udp").execute();
    EXPECT_EQ(invalidCommands() - before, c.commands);
    const auto lines = capture.lines();
    const auto levels = capture.levels();
    std::size_t warnings = 0, found = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].find("tk-9y8x"), std::string::npos) << lines[i];
      if (levels[i] == logger::warning) ++warnings;
      if (c.line && lines[i].find(c.line) != std::string::npos) {
        ++found;
        EXPECT_EQ(levels[i], c.level) << lines[i];
      }
    }
    EXPECT_EQ(found, c.line ? 1u : 0u);
    EXPECT_EQ(warnings, c.line && c.level == logger::warning ? 1u : 0u);
  }
  // The cause of a call without an answer is named after the URL.
  portal.script(kHost, "PUT", path, {200, "", true});
  capture.clear();
  PLTransferStartRestCall(subscription(), request(), "udp").execute();
  bool named = false;
  for (const auto& line : capture.lines())
    if (line.find("Portal call failed without an answer: https://acme.portal.test" + path + ": ") != std::string::npos)
      named = line.find("no cause given") == std::string::npos && line.back() != ' ';
  EXPECT_TRUE(named);
  const auto messages = notifier.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(PLUserSubscription(messages[0]).getAutoDeliveryId(), "ad-1");
}

// The HTTP module's answers as a table: each call answers the given status and body, and isStopping
// says whether the module's stop has begun.
struct AnsweringAdapter : IHttpClientAdapter {
  std::shared_ptr<RestResponse> answer() {
    auto response = std::make_shared<RestResponse>();
    response->setStatusCode(status);
    response->setBody(body);
    return response;
  }
  void getAsync(const RestRequest&, RestCallback callback) override { callback(answer()); }
  std::shared_ptr<RestResponse> get(const RestRequest&) override { return answer(); }
  std::shared_ptr<RestResponse> post(const RestRequest&) override { return answer(); }
  void postAsync(const RestRequest&, RestCallback callback) override { callback(answer()); }
  std::shared_ptr<RestResponse> put(const RestRequest&) override { return answer(); }
  std::shared_ptr<RestResponse> del(const RestRequest&) override { return answer(); }
  bool isStopping() const override { return stopping; }
  int status = -1;
  std::string body;
  bool stopping = false;
};

// A portal call that the application's stop refused or cut off (no answer, the HTTP module stopping)
// is the normal end of that call: an info line. Without an answer while the application runs it stays
// a warning; an answer is no line of PortalCall's at all.
TEST_F(PortalCalls, ACallEndedByTheStopIsNoFaultWhileOneWithoutAnAnswerWhileRunningWarns) {
  const struct {
    const char* name;
    int status;
    const char* body;
    bool stopping;
    const char* line;  // PortalCall's one line, or none
    logger::level level;
  } cases[] = {
      {"running, the portal unreachable", -1, "Connection refused", false, "Portal call failed without an answer: ",
       logger::warning},
      {"running, no cause", -1, "", false, "Portal call failed without an answer: ", logger::warning},
      {"stopping, refused", -1, "sending Get message failed: App is stopping. Will not send requests", true,
       "Portal call ended by the application's stop: ", logger::info},
      {"stopping, cut off in the middle", -1, "Operation canceled", true,
       "Portal call ended by the application's stop: ", logger::info},
      {"stopping, answered", 200, "{}", true, nullptr, logger::info},
      {"running, answered", 503, "", false, nullptr, logger::info},
  };
  AnsweringAdapter adapter;
  ServiceContainer::registerInstance<IHttpClientAdapter>(&adapter);
  RestRequest request;
  request.url = "https://acme.portal.test/REST/v4.0/portal/acme/share/download";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    adapter.status = c.status;
    adapter.body = c.body;
    adapter.stopping = c.stopping;
    capture.clear();
    EXPECT_EQ(PortalCall::send(PortalCall::Method::get, request, "acme")->getStatusCode(), c.status);
    const auto lines = capture.lines();
    const auto levels = capture.levels();
    std::size_t found = 0, faults = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (c.line && lines[i].find(c.line + request.url + ": ") != std::string::npos) {
        ++found;
        EXPECT_EQ(levels[i], c.level) << lines[i];
      }
      faults += levels[i] == logger::warning || levels[i] == logger::error;
    }
    EXPECT_EQ(found, c.line ? 1u : 0u);
    EXPECT_EQ(faults, c.line && c.level == logger::warning ? 1u : 0u);
  }
  ServiceContainer::registerInstance<IHttpClientAdapter>(client.http.get());

  // The real module, stopped: every line of the refused call is below warning.
  client.http->stop();
  capture.clear();
  EXPECT_EQ(PortalCall::send(PortalCall::Method::put, request, "acme")->getStatusCode(), -1);
  EXPECT_EQ(linesContaining("Portal call ended by the application's stop: "), 1u);
  for (std::size_t i = 0; i < capture.lines().size(); ++i)
    EXPECT_TRUE(capture.levels()[i] != logger::warning && capture.levels()[i] != logger::error) << capture.lines()[i];
}

// A portal's resultCode reaches a warning line with its control characters escaped: a line feed or a
// NUL in it cannot start a line of its own.
TEST_F(PortalCalls, ResultCodesInWarningsAreEscaped) {
  const std::string reply = R"({"result":"FAILURE","resultCode":"busy\n2026-12-28 [X-ERROR] forged\u0000tail"})";
  PLUploadTransferConfigRestCall(subscription("acme", "UPLOAD")).parseResponse(reply);
  PLTransferIdRestCall(subscription()).parseResponse(reply);
  const std::string shown = "busy\\n2026-12-28 [X-ERROR] forged\\x00tail";
  std::size_t warnings = 0;
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(line.find('\0'), std::string::npos) << line;
    if (line.find("Transfer config rest call error: " + shown) != std::string::npos ||
        line.find("Ops Admin ID REST call returned 200 but failed due to: " + shown) != std::string::npos)
      ++warnings;
  }
  EXPECT_EQ(warnings, 2u) << ::testing::PrintToString(capture.lines());
}

TEST_F(PortalCalls, TheLogHoldsNeitherTokenNorPassword) {
  portal.script(kHost, "POST", kPortal + "/share/download",
                {200, R"({"result":"SUCCESS","manifestToken":"mt-s3cr3t","transferConfig":{)"
                      R"("com.tessarin.interactivetransfer.engine.password":"pw-s3cr3t",)"
                      R"("com.tessarin.interactivetransfer.engine.api_key":"ak-s3cr3t"}})"});
  ASSERT_TRUE(PLDownloadTransferConfigRestCall(subscription(), std::make_shared<FakeExclusionFileWriter>()).execute());
  PLTransferStartRestCall(subscription(), request(), "udp").execute();
  ASSERT_TRUE(capture.hasLineContaining("Transfer config response: "));
  for (const auto& line : capture.lines())
    for (const char* secret : {kToken, "mt-s3cr3t", "pw-s3cr3t", "ak-s3cr3t"})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

// The portal's reply lines log the body before it is parsed; a body that is nearly JSON (one byte
// lost or added, or cut off anywhere) used to show its secret when the mask misread a quote or a
// backslash. For a sample reply with each secret: every one-byte deletion and insertion that keeps the
// secret's name whole, and every cut. No line of either call holds a piece (5 bytes) of the secret.
TEST_F(PortalCalls, NearlyJsonRepliesShowNoSecretInTheirLines) {
  const std::string e = "com.tessarin.interactivetransfer.engine.";
  struct Secret {
    std::string name, value;   // value: as it stands in the body
    std::vector<std::string> pieces;  // what must never show
  };
  const std::vector<Secret> secrets = {
      {e + "password", "\"ZqWvXk-pw-YmJr\"", {"ZqWvXk-pw-YmJr"}},
      {e + "service_data", "\"ZqWvXk-sd-YmJr\"", {"ZqWvXk-sd-YmJr"}},
      {e + "storage.config", "{\"bucket\":\"ZqWvXk-sc-YmJr\"}", {"ZqWvXk-sc-YmJr"}},
      {e + "process_manifest_token", "\"ZqWvXk-mt-YmJr\"", {"ZqWvXk-mt-YmJr"}},
      {e + "file_crypt_config", R"("{\"key\":\"ZQWVXKYMJRHTGB\",\"iv\":\"ZQWVXKIVYMJRHT\"}")",
       {"ZQWVXKYMJRHTGB", "ZQWVXKIVYMJRHT"}},
      {"manifestToken", "\"ZqWvXk-tk-YmJr\"", {"ZqWvXk-tk-YmJr"}},
      {"apiKey", "ZqWvXk0YmJr", {"ZqWvXk0YmJr"}},  // a number-like word, unquoted
      {"symmetricKey", "\"ZqWvXk-sy-YmJr\"", {"ZqWvXk-sy-YmJr"}},
  };
  const std::string insertions("\"\\:,{}[] \n'=/*x\0", 16);
  auto upload = PLUploadTransferConfigRestCall(subscription("acme", "UPLOAD"));
  PLTransferIdRestCall id(subscription());
  const auto shows = [](const std::string& line, const Secret& secret) {
    for (const std::string& piece : secret.pieces)
      for (std::size_t at = 0; at + 5 <= piece.size(); ++at)
        if (line.find(piece.substr(at, 5)) != std::string::npos) return true;
    return false;
  };
  std::size_t bodies = 0;
  for (const Secret& secret : secrets) {
    const std::string head = R"({"result":"SUCCESS","transferId":"T-1","transferConfig":{")" + e + R"(mode":"SEND",")";
    const std::string body = head + secret.name + "\":" + secret.value + R"(,")" + e +
                             R"(destination_dir":"/in"},"resultCode":"ok"})";
    const std::size_t nameFrom = head.size(), nameTo = head.size() + secret.name.size();
    std::vector<std::string> variants;
    for (std::size_t at = 0; at <= body.size(); ++at) {
      variants.push_back(body.substr(0, at));
      if (at < body.size() && (at < nameFrom || at >= nameTo)) variants.push_back(body.substr(0, at) + body.substr(at + 1));
      for (const char byte : insertions) {
        // (a letter right before or after the name makes another name)
        const bool lengthensTheName = byte == 'x' && (at == nameFrom || at == nameTo);
        if ((at <= nameFrom || at >= nameTo) && !lengthensTheName)
          variants.push_back(body.substr(0, at) + byte + body.substr(at));
      }
    }
    for (const std::string& text : variants) {
      capture.clear();
      upload.parseResponse(text);
      id.parseResponse(text);
      ++bodies;
      for (const std::string& line : capture.lines())
        ASSERT_FALSE(shows(line, secret)) << "body: " << JsonValueHelper::compactText(Json::Value(text)) << "\nline: " << line;
    }
  }
  EXPECT_GT(bodies, 8u * 200u * 16u);
  // A text that is no JSON document is shown by its length (and names) only.
  capture.clear();
  id.parseResponse(R"({"tok\u0065n":"ZqWvXk-u-YmJr")");
  EXPECT_TRUE(capture.hasLineContaining("OpsAdmin id response: (29 bytes not shown: not one JSON document)"));
}

// Shapes of portal replies whose secrets the debug lines showed: each through the real line of its
// call. A reply that is no strict JSON document is shown by its length and names only; one that is
// is shown from its parsed form, its URLs masked.
TEST_F(PortalCalls, ReplyLinesShowNoSecretInAnyShape) {
  enum Line { config, id };
  const struct {
    const char* shape;
    Line line;
    std::string body, shown;
  } cases[] = {
      {"a URL inside a JSON string", config,
       R"({"result":"SUCCESS","manifestEndpoint":"https://bob:QZ-pw@h.example/m?api_key=QZ-ak&a=1"})",
       R"(Transfer config response: {"manifestEndpoint":"https://bob:******@h.example/m?api_key=******&a=1","result":"SUCCESS"})"},
      {"a broken JSON text inside a string of a valid document", config,
       R"({"result":"SUCCESS","payload":"{'token':'QZ-b','n':1}"})",
       R"x(Transfer config response: {"payload":"(22 bytes not shown: not one JSON document)","result":"SUCCESS"})x"},
      {"a comment with ', word:' between a secret's name and its value", id,
       R"({"result":"SUCCESS","token" /* a, word: b */ : "QZ-c","transferId":"T-1"})",
       "OpsAdmin id response: (73 bytes not shown: not one JSON document; names: result, word, transferId)"},
      {"a bracket inside a string of an object-valued secret", id,
       R"({"n":"{", "token":{"a":"x}", "b":"QZ-b"} "k":1})",
       "OpsAdmin id response: (47 bytes not shown: not one JSON document; names: n, token, a, b)"},
      {"a key as a word", id, R"({"result":"SUCCESS","sessionKey":"QZ-k"})",
       R"(OpsAdmin id response: {"result":"SUCCESS","sessionKey":"******"})"},
  };
  auto upload = PLUploadTransferConfigRestCall(subscription("acme", "UPLOAD"));
  PLTransferIdRestCall call(subscription());
  for (const auto& c : cases) {
    capture.clear();
    if (c.line == config) upload.parseResponse(c.body);
    else call.parseResponse(c.body);
    EXPECT_FALSE(capture.hasLineContaining("QZ-")) << c.shape << ": " << ::testing::PrintToString(capture.lines());
    EXPECT_TRUE(capture.hasLineEndingWith(c.shown)) << c.shape << ": " << ::testing::PrintToString(capture.lines());
  }
}

// A manifest file in `folder` with the given document.
std::shared_ptr<ManifestObject> manifestFile(TempFolder& folder, const std::string& json) {
  folder.write("m.json", json);
  auto manifest = std::make_shared<ManifestObject>(fileops::FilePath(folder.file("m.json")));
  EXPECT_TRUE(manifest->read());
  return manifest;
}

TEST_F(PortalCalls, ManifestGoesToItsEndpointWithTheClearToken) {
  portal.script("hooks.portal.test", "POST", "/m", {200, R"({"ok":true})"});
  const std::string sealed = DataProtection().protect("mt-s3cr3t");
  struct Case {
    std::string stored;  // "manifestToken" in the file
    std::string clear;   // what the endpoint receives
  };
  const Case cases[] = {
      {sealed, "mt-s3cr3t"},
      {"", ""},
      {"older-clear-token", "older-clear-token"},
  };
  for (const Case& c : cases) {
    Json::Value document;
    document["manifestEndpoint"] = "https://hooks.portal.test/m";
    document["manifestToken"] = c.stored;
    document["files"][0]["name"] = "a.txt";
    document["extra"]["nested"] = 7;
    auto manifest = manifestFile(files, JsonValueHelper::compactText(document));
    const auto response = ManifestRestCall().send(manifest);
    EXPECT_EQ(response->getStatusCode(), 200);
    EXPECT_EQ(response->getBody(), R"({"ok":true})");
    // The clear token never goes back into the manifest.
    EXPECT_EQ(manifest->getManifestToken(), c.stored);

    const auto sent = portal.exchanges().back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.host, "hooks.portal.test");
    EXPECT_EQ(sent.headers.at("authorization"), "Bearer " + c.clear);
    EXPECT_EQ(sent.headers.at("content-encoding"), "gzip");
    document["manifestToken"] = c.clear;
    EXPECT_EQ(received(gunzip(sent.body)) + "\n", JsonValueHelper::compactText(document));
  }
  for (const auto& tunnel : portal.tunnels()) EXPECT_EQ(tunnel.rfind("CONNECT hooks.portal.test:443 ", 0), 0u) << tunnel;
  for (const auto& line : capture.lines()) EXPECT_EQ(line.find("mt-s3cr3t"), std::string::npos) << line;
  EXPECT_TRUE(capture.hasLineContaining("Transfer manifest rest call: "));
}

TEST_F(PortalCalls, ManifestEndpointsOtherThanHttpsGetNothing) {
  // The last one (JSON escapes of a line feed and DEL) is shown escaped: the fixture finds no line
  // with a control character.
  for (const char* endpoint : {"http://hooks.portal.test/m", "ftp://hooks.portal.test/m", "https://", "hooks.portal.test/m", "",
                               "ftp://h/a\\nb\\u007f"}) {
    auto manifest = manifestFile(files, std::string(R"({"manifestEndpoint":")") + endpoint + R"(","manifestToken":"t"})");
    const auto response = ManifestRestCall().send(manifest);
    EXPECT_EQ(response->getStatusCode(), ManifestRestCall::kRefusedStatus) << endpoint;
  }
  EXPECT_TRUE(ManifestRestCall::isHttpsEndpoint("HTTPS://hooks.portal.test/m"));
  EXPECT_TRUE(portal.exchanges().empty());
  EXPECT_TRUE(portal.tunnels().empty());
  EXPECT_EQ(linesContaining("Transfer manifest not sent: "), 6u);
  EXPECT_EQ(linesContaining(R"(not an https URL: "ftp://h/a\nb\x7F")"), 1u);
}

TEST_F(PortalCalls, WatchedFolderManifestCall) {
  const std::string path = kPortal + "/package/P1/transfer/T9/stat";
  auto transfer = request(R"({"packageId":"P1"})");
  transfer->setPlId("T9");
  portal.script(kHost, "POST", path, {200, "{}"});
  PLManifestRestCall(subscription(), transfer).execute(R"({"files":[{"name":"a.txt"}],"manifestToken":"mt-s3cr3t"})");
  PLManifestRestCall(subscription(), transfer).execute("not json {");
  // The manifest file's sealed token goes to the portal clear.
  const std::string sealed = DataProtection().protect("mt-s3cr3t");
  PLManifestRestCall(subscription(), transfer).execute(R"({"manifestToken":")" + sealed + R"("})");

  auto all = portal.exchanges();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].host, kHost);
  EXPECT_EQ(all[0].target, path);
  EXPECT_EQ(all[0].headers.at("authorization"), std::string("Parcelon authToken=") + kToken);
  ASSERT_EQ(all[0].headers.count("content-encoding"), 1u) << all[0].body;
  EXPECT_EQ(received(gunzip(all[0].body)), R"({"files":[{"name":"a.txt"}],"manifestToken":"mt-s3cr3t"})");
  // The text that is not JSON leaves a null body: the POST still goes out, and the client sends a
  // null body as no body at all, so nothing is compressed either.
  EXPECT_EQ(all[1].method, "POST");
  EXPECT_EQ(all[1].target, path);
  EXPECT_EQ(all[1].body, "");
  EXPECT_EQ(all[1].headers.count("content-encoding"), 0u);
  EXPECT_EQ(linesContaining("Failed to parse manifest: "), 1u);
  EXPECT_EQ(received(gunzip(all[2].body)), R"({"manifestToken":"mt-s3cr3t"})");
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.find("mt-s3cr3t"), std::string::npos) << line;
    EXPECT_EQ(line.find(sealed), std::string::npos) << line;
  }

  for (int status : {401, 403, 500}) {
    portal.script(kHost, "POST", path, {status, "{}"});
    const std::size_t before = invalidCommands();
    PLManifestRestCall(subscription(), transfer).execute("{}");
    EXPECT_EQ(invalidCommands() - before, status == 500 ? 0u : 1u) << status;
  }
}

}  // namespace
