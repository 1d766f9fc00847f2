// The statistics publication, tested directly with a statistics record: the record, its request, the
// retry rule and the time budget, against a scripted helper and against the HTTPS client with a local
// TLS stand-in.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/APIRequestFactory.h"
#include "sdk/CppHttpHelper.h"
#include "sdk/StatisticsPublisher.h"
#include "sdk/TransferLibrary.h"
#include "sdk/TransferNotification.h"
#include "sdk/WebApiSettings.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestCertificate.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Answers every request with the next scripted status (the last one repeats) and keeps the requests.
class ScriptedHelper : public Plx::HttpHelper {
 public:
  // Both verbs go through post, so the request list and the scripted statuses cover either one.
  Plx::HttpResponse get(const Plx::HttpRequest& request) override { return post(request); }
  Plx::HttpResponse post(const Plx::HttpRequest& request) override {
    requests.push_back(request);
    Plx::HttpResponse response;
    // The request is stored first, so the first call reads entry 0. With {408, 500, 200} the third
    // call and those after it read entry 2. The list must hold at least one status, since the
    // index is the smaller size minus one.
    response.status = statuses[std::min(requests.size(), statuses.size()) - 1];
    // The leading space is part of the message, which is why the expected log lines show two
    // spaces after "verbose:".
    response.message = " Scripted";
    return response;
  }
  std::vector<uint16_t> statuses{200};
  std::vector<Plx::HttpRequest> requests;
};

Plx::TransferStatistics record() {
  Plx::TransferStatistics statistics;
  // This differs from the publication's "js-7", so the tests can tell which of the two ids is
  // sent; it must be the publication's.
  statistics.transferId = "own-id";
  statistics.direction = 0;
  statistics.state = Plx::COMPLETED;
  statistics.avgTransferSpeed = 1000;
  statistics.transport = "TCP";
  statistics.targetAgent = "server.test";
  statistics.filesToTransfer = 3;
  statistics.filesTransferred = 2;
  statistics.filesSkipped = 1;
  statistics.filesInError = 0;
  // Too large for 32 bits, so a narrowed byte count would show up in the JSON.
  statistics.totalTransferredBytes = 5000000000ULL;
  statistics.totalTime = 4200;
  return statistics;
}

Plx::NetworkConnectionInfo network() {
  Plx::NetworkConnectionInfo info;
  // The publication carries its own host name, and the expected body holds that one and not this.
  info.hostName = "network-name";
  info.ipAddress = "192.0.2.7";
  info.macAddress = "00:11:22:33:44:55";
  info.processorArchitecture = "AMD64";
  info.osProductName = "Windows 10 Pro";
  info.osVersion = "6.3";
  return info;
}

class StatisticsPublicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The helper is registered as a global pointer to a fixture member, so TearDown must clear it
    // before the fixture is destroyed.
    Plx::setHttpHelper(&helper_);
    publication_.statistics = record();
    publication_.network = network();
    publication_.transferId = "js-7";
    publication_.hostName = "host.example.test";
    // The publication keeps a pointer to factory_. useFactory assigns into the same object, so the
    // pointer stays valid and the next publish uses the new URL and omit list.
    publication_.factory = &factory_;
    // A virtual clock that only the waits advance.
    publication_.timing.now = [this] { return now_; };
    // Each wait is recorded and moves the virtual clock at once, so retries over many seconds take
    // no real time. Returning false tells the publisher that the transfer was cancelled.
    publication_.timing.wait = [this](milliseconds duration) {
      waits_.push_back(duration);
      now_ += duration;
      return !cancelled_;
    };
    publication_.log = [this](bool verbose, const std::string& text) {
      // The level is folded into the text so that one string comparison checks both.
      lines_.push_back((verbose ? "verbose: " : "normal: ") + text);
    };
  }
  void TearDown() override { Plx::setHttpHelper(nullptr); }

  void useFactory(std::string url, std::vector<std::string> omit = {}) {
    factory_ = Plx::APIRequestFactory(std::move(url), std::move(omit));
  }
  std::string sentBody() const { return helper_.requests.at(0).body; }

  ScriptedHelper helper_;
  Plx::APIRequestFactory factory_{"https://stats.test/v1/transfers", {}};
  Plx::StatisticsPublication publication_;
  Clock::time_point now_{};
  bool cancelled_ = false;
  std::vector<milliseconds> waits_;
  std::vector<std::string> lines_;
};

TEST_F(StatisticsPublicationTest, TheRecordAndItsRequest) {
  Plx::publishStatistics(publication_);
  EXPECT_TRUE(lines_.empty());
  ASSERT_EQ(1u, helper_.requests.size());
  const Plx::HttpRequest& sent = helper_.requests[0];
  EXPECT_EQ("stats.test", sent.url.host);
  EXPECT_EQ("/v1/transfers", sent.url.path);
  // Members are written in ascending byte order, without spaces and with a final line feed.
  // Direction 0 becomes "UPLOAD" and transport "TCP" becomes "cvtcp".
  EXPECT_EQ(
      "{\"avgTransferSpeed\":1000,\"direction\":\"UPLOAD\",\"filesInError\":0,\"filesSkipped\":1,"
      "\"filesToTransfer\":3,\"filesTransferred\":2,\"hostIP\":\"192.0.2.7\",\"hostName\":\"host.example.test\","
      "\"macAddress\":\"00:11:22:33:44:55\",\"protocol\":\"cvtcp\",\"targetAgent\":\"server.test\","
      "\"totalTime\":4200,\"totalTransferredBytes\":5000000000,\"transferId\":\"js-7\","
      "\"transferStatus\":\"SUCCESS\",\"userAgent\":\"Transfer Library 1.0 (Windows 10 Pro AMD64 6.3)\","
      "\"version\":\"1.1\"}\n",
      sent.body);
  const Plx::HttpHeaders expected{{"accept", "application/json"},
                                  {"content-type", "application/json"},
                                  {"user-agent", "Transfer Library 1.0 (Windows 10 Pro AMD64 6.3)"}};
  EXPECT_EQ(expected, sent.headers);
  EXPECT_TRUE(sent.proxy.text.empty());

  // The helper's proxy goes into the request.
  helper_.proxyUrl = "http://127.0.0.1:3128";
  // The fixture's request list is not cleared, so this second publication is at index 1.
  Plx::publishStatistics(publication_);
  EXPECT_EQ(3128, helper_.requests.at(1).proxy.port);
}

TEST_F(StatisticsPublicationTest, KindsProtocolsAndHostMembers) {
  const struct {
    int32_t direction;
    const char* transport;
    int32_t state;
    const char* kind;
    const char* protocol;
    const char* status;
  } cases[] = {
      {0, "TCP", Plx::COMPLETED, "UPLOAD", "cvtcp", "SUCCESS"},
      {1, "UDP", Plx::CANCELED, "DOWNLOAD", "cvwan", "CANCELLED"},
      {1, "HTTP", Plx::FAILED, "DOWNLOAD", "http", "FAILED"},
      {0, "tcp", Plx::FAILURE, "UPLOAD", "cvwan", "FAILED"},
      {0, "", Plx::TRANSFERRING, "UPLOAD", "cvwan", "FAILED"},
  };
  // Transport names are matched with their case: "TCP" gives "cvtcp", but "tcp" and an empty name
  // fall back to "cvwan". A state other than completed or cancelled, even TRANSFERRING, is
  // reported as "FAILED".
  for (const auto& c : cases) {
    publication_.statistics.direction = c.direction;
    publication_.statistics.transport = c.transport;
    publication_.statistics.state = c.state;
    const auto generator = Plx::buildStatsGenerator(publication_);
    EXPECT_EQ(c.kind, generator->getMember("direction").asString()) << c.transport;
    EXPECT_EQ(c.protocol, generator->getMember("protocol").asString()) << c.transport;
    EXPECT_EQ(c.status, generator->getMember("transferStatus").asString()) << c.transport;
    EXPECT_EQ("js-7", generator->getMember("transferId").asString());
  }

  // Empty network information: no address members, the provider's host name, an unknown platform.
  publication_.network = Plx::NetworkConnectionInfo();
  publication_.hostName = "";
  const auto bare = Plx::buildStatsGenerator(publication_);
  EXPECT_TRUE(bare->getMember("hostIP").isNull());
  EXPECT_TRUE(bare->getMember("macAddress").isNull());
  // Unlike the two address members, an empty host name is kept as an empty string and not left
  // out.
  EXPECT_EQ("", bare->getMember("hostName").asString());
  EXPECT_EQ("Transfer Library 1.0 (unknown)", bare->getMember("userAgent").asString());
  // A platform description, when present, replaces the text otherwise joined from product name,
  // architecture and version, so "ignored" must not appear.
  publication_.network.platformDescription = "Plain OS";
  publication_.network.osProductName = "ignored";
  EXPECT_EQ("Transfer Library 1.0 (Plain OS)", Plx::buildStatsGenerator(publication_)->getMember("userAgent").asString());
}

TEST_F(StatisticsPublicationTest, OmittedMembers) {
  const struct {
    std::vector<std::string> omit;
    bool agentSent;
    std::vector<std::string> gone;
  } cases[] = {
      {{"userAgent"}, false, {"userAgent"}},
      {{"noSuchMember", "UserAgent"}, true, {}},
      {{"hostIP", "macAddress", "hostName"}, true, {"hostIP", "macAddress", "hostName"}},
  };
  // Omitting "userAgent" removes the body member and the request header together. "UserAgent"
  // differs in case and matches nothing, and an unknown name is no error.
  for (const auto& c : cases) {
    helper_.requests.clear();
    useFactory("https://stats.test/", c.omit);
    Plx::publishStatistics(publication_);
    ASSERT_EQ(1u, helper_.requests.size());
    EXPECT_EQ(c.agentSent, helper_.requests[0].headers.count("user-agent") == 1) << c.omit[0];
    for (const auto& name : c.gone) EXPECT_EQ(std::string::npos, sentBody().find("\"" + name + "\"")) << name;
    EXPECT_NE(std::string::npos, sentBody().find("\"version\":\"1.1\""));
  }
  // The removal is for good.
  Plx::TransferStatsGenerator generator;
  generator.setMember("a", "1");
  generator.omit = {"a"};
  // toJsonText takes the omitted names out of the stored members themselves, so the lookup after
  // it finds null.
  EXPECT_EQ("{}\n", generator.toJsonText());
  EXPECT_TRUE(generator.getMember("a").isNull());
  // Names are whole: one with a NUL inside removes itself, never the member named by its first part.
  const std::string embedded("b\0c", 3);
  Plx::TransferStatsGenerator exact;
  exact.setMember("b", "kept");
  exact.setMember(embedded, "gone");
  exact.omit = {embedded};
  EXPECT_EQ("{\"b\":\"kept\"}\n", exact.toJsonText());
}

TEST_F(StatisticsPublicationTest, FailuresAreOneLogLineAndRetriesFollowTheRule) {
  const struct {
    const char* name;
    std::string url;
    std::vector<uint16_t> statuses;
    bool noHelper;
    std::size_t requests;
    std::string line;
  } cases[] = {
      {"201", "https://stats.test/", {201}, false, 1, "verbose:  Scripted"},
      {"404", "https://stats.test/", {404}, false, 1, "verbose:  Scripted"},
      {"500 always", "https://stats.test/", {500}, false, 7, "verbose: Request failed, retry count exhausted "},
      {"408 then 200", "https://stats.test/", {408, 500, 200}, false, 3, ""},
      {"no helper", "https://stats.test/", {200}, true, 0, "verbose: HTTP Helper object not found"},
      {"not a URL", "stats", {200}, false, 0, "verbose: "},
      {"no endpoint", "", {200}, false, 0, "normal: Statistics publication is off: no statistics endpoint is set"},
  };
  // Just 200 is silent. 201 and 404 are logged but not retried, while 408 and 500 are. A lasting
  // 500 costs 7 requests: the first and 6 retries. Without a helper, a valid URL or an endpoint,
  // nothing is sent, and publishStatistics still must not throw.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    helper_.requests.clear();
    helper_.statuses = c.statuses;
    lines_.clear();
    waits_.clear();
    useFactory(c.url);
    Plx::setHttpHelper(c.noHelper ? nullptr : &helper_);
    EXPECT_NO_THROW(Plx::publishStatistics(publication_));
    EXPECT_EQ(c.requests, helper_.requests.size());
    if (c.line.empty()) {
      EXPECT_TRUE(lines_.empty());
    } else {
      ASSERT_EQ(1u, lines_.size());
      // The line is compared by its start, because some causes add further text after it, such as
      // the reason a URL was refused.
      EXPECT_EQ(0u, lines_[0].find(c.line)) << lines_[0];
    }
    // There is one wait between two requests and none after the last. The test for 0 keeps the
    // unsigned subtraction from wrapping when nothing was sent.
    EXPECT_EQ(c.requests > 0 ? c.requests - 1 : 0, waits_.size());
  }
  // The wait doubles from 1 second and is capped at 8 seconds: 1, 2, 4, 8, 8, 8, which is 31
  // seconds of virtual time for the 6 retries.
  EXPECT_EQ((std::vector<milliseconds>{milliseconds(1000), milliseconds(2000), milliseconds(4000), milliseconds(8000),
                                      milliseconds(8000), milliseconds(8000)}),
            [&] {
              helper_.requests.clear();
              helper_.statuses = {500};
              waits_.clear();
              useFactory("https://stats.test/");
              Plx::setHttpHelper(&helper_);
              Plx::publishStatistics(publication_);
              return waits_;
            }());
}

TEST_F(StatisticsPublicationTest, CancelAndTheBudgetShortenTheRetries) {
  helper_.statuses = {500};
  cancelled_ = true;
  Plx::publishStatistics(publication_);
  // The cancel shows in the result of the first wait, so one request has gone out and no second
  // one follows.
  EXPECT_EQ(1u, helper_.requests.size());
  ASSERT_EQ(1u, lines_.size());
  EXPECT_EQ("verbose: Request failed, transfer canceled ", lines_[0]);

  cancelled_ = false;
  helper_.requests.clear();
  lines_.clear();
  publication_.timing.budget = milliseconds(5000);  // room for the waits of 1 s and 2 s only
  Plx::publishStatistics(publication_);
  // After three requests the clock stands at 1 + 2 = 3 seconds. The next wait of 4 seconds would
  // end at 7, past the budget of 5, so the publisher gives up without waiting.
  EXPECT_EQ(3u, helper_.requests.size());
  EXPECT_EQ("verbose: Request failed, time budget exhausted ", lines_.at(0));
  // An attempt may not be given more time than the whole budget allows.
  for (const auto& request : helper_.requests) EXPECT_LE(request.timeout, milliseconds(5000));
}

// The publication through the HTTPS client against a local TLS stand-in of the statistics service.
class PublicationOverHttps : public StatisticsPublicationTest {
 protected:
  void SetUp() override {
    // The base set-up must run first: it registers the scripted helper, which the last line here
    // replaces with the HTTPS client.
    StatisticsPublicationTest::SetUp();
    ca_ = makeTestCertificate("Tessarin Test CA", nullptr, "", true);
    // The certificate is issued by the test CA and names localhost, which is the host in the URLs
    // below, so both the chain and the host name can be verified.
    server_ = makeTestCertificate("localhost", &ca_, "DNS:localhost");
    std::ofstream(folder_.file("anchor.pem")) << ca_.certificatePem;
    Plx::setWebApiSettings({folder_.file("anchor.pem"), "", {}});
    Plx::setHttpHelper(&https_);
  }
  void TearDown() override {
    // The settings name a file in this fixture's temporary folder, so they are reset before the
    // folder goes away. The base then clears the helper pointer, which refers to https_.
    Plx::setWebApiSettings({});
    StatisticsPublicationTest::TearDown();
  }
  ServerTls tls() const { return {server_.certificatePem, server_.keyPem, ""}; }

  TempFolder folder_;
  TestCertificate ca_;
  TestCertificate server_;
  Plx::CppHttpHelper https_;
};

TEST_F(PublicationOverHttps, RetryCountsAgainstTheService) {
  const struct {
    const char* answer;
    std::size_t requests;
    std::string line;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 1, ""},
      {"HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", 1, "verbose:  Created"},
      {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", 7,
       "verbose: Request failed, retry count exhausted "},
  };
  for (const auto& c : cases) {
    lines_.clear();
    // One answer is prepared per expected request, because each attempt opens a connection of its
    // own.
    std::vector<std::string> answers(c.requests, c.answer);
    LoopbackServer service(LoopbackServer::answers(answers), tls());
    // The port is known only once the service exists, so the factory is rebuilt for each case.
    useFactory("https://localhost:" + std::to_string(service.port()) + "/stats");
    Plx::publishStatistics(publication_);
    service.stop();
    EXPECT_EQ(c.requests, service.connectionCount()) << c.answer;
    // The whole list is compared, so an additional log line fails the test too.
    EXPECT_EQ(c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line}, lines_);
    const std::string sent = service.received(0);
    // Position 0 means that the request starts with exactly this text. Host comes first, then the
    // request's own headers in ascending order with lower-case names; Content-Length and
    // Connection are added after them.
    EXPECT_EQ(0u, sent.find("POST /stats HTTP/1.1\r\nHost: localhost:" + std::to_string(service.port()) +
                            "\r\naccept: application/json\r\ncontent-type: application/json\r\n"
                            "user-agent: Transfer Library 1.0 (Windows 10 Pro AMD64 6.3)\r\n"
                            "Content-Length: "))
        << sent;
    EXPECT_NE(std::string::npos, sent.find("\r\nConnection: close\r\n\r\n{\"avgTransferSpeed\":1000,"));
  }
}

TEST_F(PublicationOverHttps, ASilentServiceEndsWithinTheBudget) {
  // The server gets no TLS settings and its handler just waits, so the client's handshake is never
  // answered and each attempt must end by its own time limit.
  LoopbackServer silent([](LoopbackConnection& connection) { connection.waitForStop(); });
  useFactory("https://localhost:" + std::to_string(silent.port()) + "/stats");
  publication_.timing.now = nullptr;  // the real clock: the attempts' limits are real
  // The wait returns at once, so real time passes in the attempts alone.
  publication_.timing.wait = [](milliseconds) { return true; };
  publication_.timing.attemptLimit = milliseconds(150);
  publication_.timing.budget = milliseconds(400);
  const auto start = Clock::now();
  Plx::publishStatistics(publication_);
  // The limit is far above the 400 ms budget to allow for a slow machine, but low enough to catch
  // an attempt that ignores its timeout.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  // Three attempts of 150 ms would take 450 ms, more than the budget of 400, so a fourth
  // connection can't be opened.
  EXPECT_LE(silent.connectionCount(), 3u);
  ASSERT_EQ(1u, lines_.size());
  // The last transport error is appended to the reason, so the single log line also tells at which
  // stage the attempt failed.
  EXPECT_EQ(0u, lines_[0].find("verbose: Request failed, time budget exhausted Https start connect error: handshake: "))
      << lines_[0];
  EXPECT_NE(std::string::npos, lines_[0].find("timed out"));
}

}  // namespace
