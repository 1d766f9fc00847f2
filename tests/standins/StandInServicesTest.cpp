// The stand-in services program as the product meets it: started as a child, its ports read from its
// one JSON line, its portal, update and analytics stand-ins reached through its CONNECT proxy by the
// product's own HTTP module (trusting the program's test CA through TESSARIN_CERT_STORES), names
// outside "portal.test" refused, a journal per service, and a clean end on SIGTERM.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "config/JsonConfig.h"
#include "config/JsonValueHelper.h"
#include "http/HttpClientModule.h"
#include "http/ProxyService.h"
#include "http/RetryPolicy.h"
#include "modules/base/ServiceContainer.h"
#include "tests/support/FixedProxyDetector.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TempFolder.h"

namespace {

namespace fs = std::filesystem;

Json::Value parsed(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(JsonValueHelper::parseText(text, value, false)) << text;
  return value;
}

std::vector<std::string> linesOf(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  // Cuts through the first space, where the time ends. A line without a space is kept whole,
  // because npos + 1 wraps round to 0.
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ') + 1));  // no time
  return lines;
}

// Compares whole lines, so a journal line with anything more or less than expected doesn't count
// as found.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& each : lines)
    if (each == line) return true;
  return false;
}

// A configuration built on a default FilePath, which connect() registers as the IJsonConfig before
// it makes the proxy service and the client.
struct NoSettings : JsonConfig {
  NoSettings() : JsonConfig(fileops::FilePath()) {}
};

// The test CA of this test program, made once by the program itself, trusted as the only root: the
// HTTP module's trust store reads the stores once per process, so the CA (and its folder) stays the
// same for every run of the suite in this process, repeated runs included, and goes at its end.
class StandInServicesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Set on an earlier run of the suite in this process, whose CA has to be used again.
    if (shared_ != nullptr) return;
    static TempFolder folder;  // removed when the process ends
    SpawnedProgram make(TESSARIN_STANDIN_SERVICES, {"--make-ca", folder.file("ca")});
    // The program prints the paths of the CA certificate and its key as one JSON line, then exits.
    const Json::Value made = parsed(make.readLine());
    ASSERT_EQ(make.waitForExit(), 0);
    caFile_ = made["ca"].asString();
    keyFile_ = made["key"].asString();
    fs::create_directories(folder.file("stores/ROOT"));
    // The certificate alone goes into the trust store; the key stays in the CA folder, where
    // start() points the program with --ca.
    fs::copy_file(caFile_, folder.file("stores/ROOT/ca.pem"));
    ::setenv("TESSARIN_CERT_STORES", folder.file("stores").c_str(), 1);
    // Set last, so a setup that failed at the assertion above isn't taken for a finished one on a
    // repeated run.
    shared_ = &folder;
  }

  // Starts the program with the given portal script; its JSON line.
  Json::Value start(const std::string& script, std::vector<std::string> more = {}) {
    fs::create_directories(folder.file("updates/tessarin_app"));
    folder.write("updates/tessarin_app/tessarin-app-info.xml", "<update file=\"TessarinApp_Installer_9.9.9.exe\"/>");
    folder.write("script.json", script);
    // The --var pair fills in "${email}" in a portal script.
    std::vector<std::string> arguments = {"--ca", shared_->file("ca"), "--journals", folder.file("journals"),
                                          "--portal-script", folder.file("script.json"),
                                          "--updates", folder.file("updates"), "--var", "email=demo@portal.test"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    services = std::make_unique<SpawnedProgram>(TESSARIN_STANDIN_SERVICES, arguments, folder.file("stderr.txt"));
    // Waits for the program's line, which carries the ports, proxy setting and journal paths the
    // tests need.
    return parsed(services->readLine());
  }

  // The product's HTTP module, its proxy the program's.
  void connect(const Json::Value& ready) {
    // The container is given the addresses of fixture members, so the destructor must unregister
    // them before those members are destroyed.
    ServiceContainer::registerInstance<IJsonConfig>(&settings);
    proxyService = std::make_unique<ProxyService>(std::make_shared<FixedProxyDetector>(ready["proxy"]["setting"].asString()));
    ServiceContainer::registerInstance<ProxyService>(proxyService.get());
    proxyService->initialize();
    rest::http_client::context context(2, 4);
    // Replaces the wait between retries with nothing, so a repeated request doesn't slow the test.
    context.retryPolicy()->setSleep([](std::uint32_t) {});
    http = std::make_unique<HttpClient>(context);
  }
  ~StandInServicesTest() override {
    // Null in tests that never called connect(). The client ends first, while the proxy service
    // and settings are still registered. Tests that stopped it themselves stop it a second time
    // here.
    if (http) {
      http->stop();
      http->cleanup();
    }
    ServiceContainer::unregister<ProxyService>();
    ServiceContainer::unregister<IJsonConfig>();
  }

  static RestRequest request(const std::string& url, const std::string& body = "") {
    RestRequest made;
    made.url = url;
    made.callType = 0;
    // An empty body leaves rawBody unset, as the GET requests here need.
    if (!body.empty()) made.rawBody = body;
    return made;
  }

  // Doesn't own the folder, which is a static in SetUpTestSuite(); null means the CA hasn't been
  // made yet.
  static TempFolder* shared_;
  static std::string caFile_;
  static std::string keyFile_;
  // Each test has its own folder for journals and scripts. It is declared ahead of the program and
  // the client, so it is destroyed after them.
  TempFolder folder;
  NoSettings settings;
  std::unique_ptr<SpawnedProgram> services;
  std::unique_ptr<ProxyService> proxyService;
  std::unique_ptr<HttpClient> http;
};

TempFolder* StandInServicesTest::shared_ = nullptr;
std::string StandInServicesTest::caFile_;
std::string StandInServicesTest::keyFile_;

TEST_F(StandInServicesTest, TheCaKeyIsTheOwnersOnly) {
  struct stat key {};
  ASSERT_EQ(::stat(keyFile_.c_str(), &key), 0);
  // The mask leaves the permission bits: read and write for the owner, nothing for group or
  // others.
  EXPECT_EQ(key.st_mode & 0777, 0600u);
  EXPECT_NE(fs::file_size(caFile_), 0u);
}

TEST_F(StandInServicesTest, EachStandInAnswersThroughTheProxyAndKeepsAJournal) {
  // The first entry names no status and is answered with 200; its body is a JSON object, while the
  // second gives its body as text.
  const Json::Value ready = start(R"([
    {"host": "api.portal.test", "method": "GET", "target": "/REST/v4.0/session/refresh",
     "body": {"emailAddress": "${email}"}},
    {"host": "acme.portal.test", "method": "PUT", "target": "/REST/v4.0/portal/acme/package/p/transfer/t",
     "status": 200, "body": "{}"}
  ])");
  // Stops the test here if the program didn't start properly, since the ports and journal paths
  // below come from the same line.
  ASSERT_EQ(ready["service"], "standins") << ready;
  EXPECT_EQ(ready["domain"], "portal.test");
  // A name in the test domain and not a loopback port, so the analytics post has to go through the
  // proxy as well.
  EXPECT_EQ(ready["analytics"]["url"], "https://portals.portal.test/REST/v4.0/analytics");
  connect(ready);

  auto refresh = http->get(request("https://api.portal.test/REST/v4.0/session/refresh"));
  EXPECT_EQ(refresh->getStatusCode(), 200) << refresh->getBody();
  // The variable is replaced and the object is sent as compact JSON, without the spaces of the
  // script.
  EXPECT_EQ(refresh->getBody(), R"({"emailAddress":"demo@portal.test"})");
  auto status = http->put(request("https://acme.portal.test/REST/v4.0/portal/acme/package/p/transfer/t",
                                  R"({"status":"STARTING","token":"tok-77"})"));
  EXPECT_EQ(status->getStatusCode(), 200) << status->getBody();
  // The host is scripted but this target isn't, and a request without a matching entry gets 404.
  EXPECT_EQ(http->get(request("https://acme.portal.test/REST/v4.0/unscripted"))->getStatusCode(), 404);
  auto info = http->get(request("https://updates.portal.test/tessarin_app/tessarin-app-info.xml"));
  EXPECT_EQ(info->getStatusCode(), 200) << info->getBody();
  EXPECT_EQ(info->getBody(), "<update file=\"TessarinApp_Installer_9.9.9.exe\"/>");
  EXPECT_EQ(http->get(request("https://updates.portal.test/tessarin_app/missing.exe"))->getStatusCode(), 404);
  EXPECT_EQ(http->post(request(ready["analytics"]["url"].asString(), R"({"ec":"TessarinAppInstall","ea":"x"})"))
                ->getStatusCode(),
            200);

  http->stop();
  // The program has exited once this returns, so the journals read below are complete.
  EXPECT_EQ(services->stop(SIGTERM), 0);

  const auto proxy = linesOf(ready["proxy"]["journal"].asString());
  for (const char* line :
       {"CONNECT api.portal.test:443 HTTP/1.1 -> portal", "CONNECT acme.portal.test:443 HTTP/1.1 -> portal",
        "CONNECT updates.portal.test:443 HTTP/1.1 -> update", "CONNECT portals.portal.test:443 HTTP/1.1 -> analytics"})
    EXPECT_TRUE(contains(proxy, line)) << line;
  const auto portal = linesOf(ready["portal"]["journal"].asString());
  EXPECT_TRUE(contains(portal, "GET api.portal.test /REST/v4.0/session/refresh -> 200"));
  // The token was sent as tok-77 but is journaled as asterisks, while the status stays readable.
  EXPECT_TRUE(contains(portal, "PUT acme.portal.test /REST/v4.0/portal/acme/package/p/transfer/t -> 200 "
                               R"({"status":"STARTING","token":"******"})"));
  EXPECT_TRUE(contains(portal, "GET acme.portal.test /REST/v4.0/unscripted -> 404"));
  const auto update = linesOf(ready["update"]["journal"].asString());
  // 48 is the length of the information file written by start(); a change to that text changes
  // this number.
  EXPECT_TRUE(contains(update, "GET updates.portal.test /tessarin_app/tessarin-app-info.xml -> 200 (48 bytes)"));
  EXPECT_TRUE(contains(update, "GET updates.portal.test /tessarin_app/missing.exe -> 404 (0 bytes)"));
  const auto analytics = linesOf(ready["analytics"]["journal"].asString());
  // Sent with "ec" first but journaled with "ea" first: the members appear in key order, not as
  // they were posted.
  EXPECT_TRUE(contains(analytics, R"(POST /REST/v4.0/analytics {"ea":"x","ec":"TessarinAppInstall"})"));
  for (const std::string journal : {"proxy", "portal", "update", "analytics"}) {
    const auto lines = linesOf(ready[journal]["journal"].asString());
    // Must be an assertion that leaves the test, because back() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty()) << journal;
    // Signal 15 is SIGTERM, the one sent above.
    EXPECT_EQ(lines.back(), "stopped by signal 15") << journal;
  }
}

TEST_F(StandInServicesTest, TheProxyRefusesEverythingOutsideTheDomain) {
  const Json::Value ready = start("[]");
  ASSERT_EQ(ready["service"], "standins") << ready;
  const auto proxyPort = static_cast<std::uint16_t>(ready["proxy"]["port"].asUInt());
  // The portal's real port, used below to show that even a service that is listening can't be
  // reached by its loopback address.
  const std::string portalPort = std::to_string(ready["portal"]["port"].asUInt());
  // Each head breaks a rule of the proxy: a foreign domain, an address instead of a name, a port
  // other than 443, the domain as a mere prefix, an empty label, the bare domain without a host, a
  // port that isn't a number, and a method other than CONNECT.
  const std::vector<std::string> heads = {
      "CONNECT example.com:443 HTTP/1.1",
      "CONNECT 127.0.0.1:" + portalPort + " HTTP/1.1",
      "CONNECT api.portal.test:80 HTTP/1.1",
      "CONNECT portal.test.example.com:443 HTTP/1.1",
      "CONNECT a..portal.test:443 HTTP/1.1",
      "CONNECT portal.test:443 HTTP/1.1",
      "CONNECT api.portal.test:x443 HTTP/1.1",
      "GET http://api.portal.test/ HTTP/1.1",
  };
  for (const std::string& head : heads) {
    // A raw socket sends each head exactly as written, malformed ones included.
    const int socket = connectLoopback(proxyPort);
    ASSERT_GE(socket, 0);
    const std::string bytes = head + "\r\nHost: x\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the proxy into a failed send; otherwise SIGPIPE
    // could end the test program.
    ASSERT_EQ(::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    char answer[64] = {};
    const ssize_t n = ::recv(socket, answer, sizeof(answer) - 1, 0);
    ::close(socket);
    // "HTTP/1.1 403" is 12 characters: 8 for the version, a space and 3 for the status. A failed
    // or empty read counts as length 0, so a result of -1 never becomes a huge size.
    EXPECT_EQ(std::string(answer, n > 0 ? static_cast<std::size_t>(n) : 0u).substr(0, 12), "HTTP/1.1 403") << head;
  }
  // The product's client gets the refusal as the proxy's answer, and nothing reaches a service.
  connect(ready);
  EXPECT_EQ(http->get(request("https://example.com/"))->getStatusCode(), 403);
  http->stop();
  EXPECT_EQ(services->stop(SIGTERM), 0);

  const auto proxy = linesOf(ready["proxy"]["journal"].asString());
  for (const std::string& head : heads) EXPECT_TRUE(contains(proxy, head + " refused")) << head;
  // The product's client asked too.
  EXPECT_GE(std::count(proxy.begin(), proxy.end(), "CONNECT example.com:443 HTTP/1.1 refused"), 2);
  // An accepted tunnel is journaled with " -> " and its service, as in the test above, so its
  // absence shows that none was opened.
  for (const std::string& line : proxy) EXPECT_EQ(line.find(" -> "), std::string::npos) << line;
  EXPECT_TRUE(linesOf(ready["portal"]["journal"].asString()).size() == 1u);  // only its end
}

TEST_F(StandInServicesTest, BadCommandLinesAndScriptsExitWithTwo) {
  // Three bad scripts: an object where a list is expected, an entry without a target, and a status
  // that is text.
  folder.write("object.json", "{}");
  folder.write("entry.json", R"([{"host": "a.portal.test", "method": "GET"}])");
  folder.write("status.json", R"([{"host": "a.portal.test", "method": "GET", "target": "/", "status": "ok"}])");
  // The first cases fail on the arguments themselves: none at all, an option without its value, no
  // journals folder, an unknown option, a variable without a name, and an update host outside
  // portal.test. The rest are well formed but point at a folder without a CA or at one of the bad
  // scripts.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--ca"},
      {"--ca", shared_->file("ca")},
      {"--bogus", "x"},
      {"--ca", shared_->file("ca"), "--journals", folder.file("j"), "--var", "=x"},
      {"--ca", shared_->file("ca"), "--journals", folder.file("j"), "--update-host", "updates.example.com"},
      {"--ca", folder.file("no-ca"), "--journals", folder.file("j")},
      {"--ca", shared_->file("ca"), "--journals", folder.file("j"), "--portal-script", folder.file("object.json")},
      {"--ca", shared_->file("ca"), "--journals", folder.file("j"), "--portal-script", folder.file("entry.json")},
      {"--ca", shared_->file("ca"), "--journals", folder.file("j"), "--portal-script", folder.file("status.json")},
  };
  for (const auto& arguments : cases) {
    SpawnedProgram program(TESSARIN_STANDIN_SERVICES, arguments, folder.file("stderr.txt"));
    // No JSON line may appear: a caller waiting for the ports must not take a failed start for a
    // ready one.
    EXPECT_EQ(program.readLine(), "") << ::testing::PrintToString(arguments);
    EXPECT_EQ(program.waitForExit(), 2) << ::testing::PrintToString(arguments);
  }
}

}  // namespace
